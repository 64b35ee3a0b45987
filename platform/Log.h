#pragma once
// One line per event on standard error, prefixed with the program name and process id. The system has
// no log file; programs that need one redirect standard error.
#include <string_view>

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetLogProgramName(std::string_view name);
