#pragma once
// One line per event on standard error, prefixed with the program name and process id. The system has
// no log file; programs that need one redirect standard error.
// Callable from any thread: a line is one write() of at most 4096 bytes (longer texts are cut), so
// lines never interleave; line breaks in the text become spaces. Never pass secrets (passwords): the
// log is not private.
#include <string_view>

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetLogProgramName(std::string_view name);
