/*
 * Parses a request header in one pass and then checks it. The request line sets the kind, each
 * further line becomes a map entry under its lower-case name, and the required entries are tested
 * once the map is full. When Parse returns false the map may be partly filled, so the getters are
 * meaningful only after it returned true. SecretEquals stands apart and compares the credentials
 * for the request handler.
 */
#include "appserver/RequestHeader.h"

#include "platform/Text.h"

#include <algorithm>
#include <cctype>

namespace AppServer
{
namespace
{
// Identity values as the phones send them.
constexpr std::size_t kHardwareIdChars = 20; // ten bytes, two lowercase hex digits each
constexpr std::size_t kFirmwareChars = 7;

// The lambda takes unsigned char because tolower is undefined for negative values.
std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Tabs count as control characters and are rejected, while bytes from 0x80 up pass, so UTF-8
// values are accepted.
bool IsPrintable(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
}
} // namespace

const std::string& CRequestHeader::Get(std::string_view name) const
{
    // A static string lets an absent header be returned by reference without dangling.
    static const std::string empty;
    auto it = m_headers.find(name);
    return it == m_headers.end() ? empty : it->second;
}

bool CRequestHeader::Parse(std::string_view text, std::string& error)
{
    m_headers.clear();
    if (text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n")
    {
        error = "header not terminated";
        return false;
    }
    text.remove_suffix(2); // every line now ends with CR LF
    // With one CR LF removed from the end, the searches for a line end cannot fail, and the header
    // loop ends exactly when the text is used up.
    auto lineEnd = text.find("\r\n");
    std::string_view requestLine = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd + 2);

    // In the other form the fixed parts take 11 and 9 characters, so a length over 20 means the
    // target between them is not empty.
    if (requestLine == "APPCONFIG / HTTP/1.0")
        m_kind = ERequestKind::AppConfig;
    else if (requestLine.starts_with("APPCONNECT ") && requestLine.ends_with(" HTTP/1.0") &&
             requestLine.size() > 20 && IsPrintable(requestLine) &&
             requestLine.substr(11, requestLine.size() - 20).find(' ') == std::string_view::npos)
        m_kind = ERequestKind::AppConnect;
    else
    {
        error = "bad request line";
        return false;
    }

    while (!text.empty())
    {
        lineEnd = text.find("\r\n");
        std::string_view line = text.substr(0, lineEnd);
        text.remove_prefix(lineEnd + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || !IsPrintable(line))
        {
            error = "bad header line";
            return false;
        }
        std::string name = Lower(TrimSpacesAndTabs(line.substr(0, colon)));
        // Only the first colon splits the line, so values may contain colons. Names are already
        // lower case here, so X-HWID and x-hwid count as the same header.
        if (!m_headers.emplace(name, std::string(TrimSpacesAndTabs(line.substr(colon + 1)))).second)
        {
            error = "header " + name + " given twice";
            return false;
        }
    }

    // This tests presence only; an empty user name or password gets past it and is left to the
    // credential check.
    for (const char* required : {"x-username", "x-password", "x-hwid", "x-fwvers", "x-ittype"})
        if (!m_headers.contains(required))
        {
            error = std::string("missing ") + required;
            return false;
        }
    const std::string& hwid = HardwareId();
    // Uppercase digits are refused, not converted.
    if (hwid.size() != kHardwareIdChars ||
        !std::all_of(hwid.begin(), hwid.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    {
        error = "x-hwid is not 20 lowercase hex digits";
        return false;
    }
    if (Firmware().size() != kFirmwareChars)
    {
        error = "x-fwvers is not 7 characters";
        return false;
    }
    if (Get("x-ittype").empty())
    {
        error = "empty x-ittype";
        return false;
    }
    if (m_kind == ERequestKind::AppConnect && Application().empty())
    {
        error = "missing x-application";
        return false;
    }
    return true;
}

bool SecretEquals(std::string_view a, std::string_view b)
{
    // The loop alone would miss a longer b: "ab" and "abc" agree in both bytes compared, and only
    // the length sets diff.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    return diff == 0;
}
} // namespace AppServer
