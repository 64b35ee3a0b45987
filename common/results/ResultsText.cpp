/*
 * Formats printf-style arguments into a std::string sized to fit them.
 */
#include "common/results/ResultsText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace Results
{
std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs a copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}
} // namespace Results
