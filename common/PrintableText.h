#pragma once
// Text that came from outside (a server's answer, a phone's slot, a host's log, a file) made safe to
// print and to store: valid UTF-8 only, so a JSON file reads back as written, and no control
// characters, so nothing a peer sends can move the cursor, recolour or retitle the terminal.
#include <cstddef>
#include <string>
#include <string_view>

// Invalid UTF-8 becomes U+FFFD and every control character a space. With `maxBytes`, the text is cut
// to at most that many bytes, on a character boundary, and "…" marks the cut.
std::string PrintableText(std::string_view text, std::size_t maxBytes = std::string::npos);
