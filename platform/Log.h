#pragma once
// One line per event on standard error, prefixed with the program name and process id. The system has
// no log file; programs that need one redirect standard error. A phone's host also puts the wall-clock
// time and the phone's index in front (SetLogPhone), so the logs of many phones read side by side.
// Callable from any thread: a line is one write() of at most 4096 bytes (longer texts are cut), so
// lines never interleave; line breaks in the text become spaces. Never pass secrets (passwords): the
// log is not private.
#include <string_view>

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetLogProgramName(std::string_view name);
// From now on every line starts with the local wall-clock time to the millisecond and, for an index
// above 0, "phone N": "2026-01-31 14:05:09.042 phone 7 orva[4242]: text". A negative index turns
// both off again.
void SetLogPhone(int index);
