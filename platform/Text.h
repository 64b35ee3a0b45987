#pragma once
// 8-bit text on every wire and in every file is the Windows ANSI code page 1252; windows show it
// decoded. The conversion uses an explicit table: the C library's locale is process-wide and is never
// changed, because the worker thread formats and scans numbers while the UI thread runs.
#include <QString>

#include <string>
#include <string_view>

QString FromAnsi(std::string_view bytes);
// Without the spaces and tabs around it (a header value, a typed expression).
inline std::string_view TrimSpacesAndTabs(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}
// Characters outside Windows-1252 become '?'.
std::string ToAnsi(const QString& text);
