#pragma once
// Text helpers shared by the summary and its outputs. Outside text goes through PrintableText
// (common/PrintableText.h) before it is kept or printed.
#include "common/PrintableText.h"

#include <string>
#include <string_view>

namespace Results
{
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
} // namespace Results
