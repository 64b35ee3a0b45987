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
// Without the blanks around it: spaces, tabs, CR, FF and VT (a settings file's names and values).
inline std::string_view TrimBlanks(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r\f\v";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}
// Equal but for the case of ASCII letters (a settings file's section and key names).
inline bool EqualsNoCase(std::string_view a, std::string_view b)
{
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
// Characters outside Windows-1252 become '?'.
std::string ToAnsi(const QString& text);
