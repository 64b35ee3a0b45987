#pragma once
// Text helpers shared by the summary and its outputs.
#include <string>
#include <string_view>

namespace Results
{
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text from a phone's slot, a host's log or a summary file comes from the server or the system: valid
// UTF-8 only (so the JSON reads back as written) and no control characters (no terminal escapes in
// the table).
std::string PrintableText(std::string_view text);
} // namespace Results
