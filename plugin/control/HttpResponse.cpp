#include "plugin/control/HttpResponse.h"

#include "platform/Log.h"
#include "plugin/control/ConnectionManager.h"

#include <algorithm>
#include <climits>

namespace ORVA
{
namespace
{
constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kContentLength = "Content-Length";
// Body bytes asked for per receive: the buffer never runs far ahead of what the peer has sent.
constexpr std::size_t kHttpBodyChunk = 64 * 1024;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A small scanf of the text at `pos`, without locale: each directive advances `pos` or fails.
class CScanner
{
public:
    CScanner(std::string_view text, std::size_t pos = 0) : m_text(text), m_pos(pos) {}
    bool Literal(std::string_view literal)
    {
        if (m_text.substr(m_pos, literal.size()) != literal)
            return false;
        m_pos += literal.size();
        return true;
    }
    void Spaces()
    {
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos]))
            ++m_pos;
    }
    // %d: white space, one sign, at least one digit. `overflow` is set when the number does not fit.
    bool Number(long long& value, bool& overflow)
    {
        Spaces();
        bool negative = false;
        if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            negative = m_text[m_pos++] == '-';
        const std::size_t first = m_pos;
        long long magnitude = 0;
        overflow = false;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
        {
            if (magnitude <= INT_MAX)
                magnitude = magnitude * 10 + (m_text[m_pos] - '0');
            ++m_pos;
        }
        if (m_pos == first)
            return false;
        value = negative ? -magnitude : magnitude;
        overflow = value > INT_MAX || value < INT_MIN;
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_pos;
};

ReceiveExact ManagerReceive(SOCKET_ENTRY* entry)
{
    return [entry](std::span<BYTE> bytes)
    {
        CConnectionManager* manager = GetConnectionManager();
        return manager != nullptr &&
               manager->Receive(entry, bytes.data(), static_cast<unsigned>(bytes.size()));
    };
}
} // namespace

std::string HttpReadError(HttpReadResult result)
{
    switch (result)
    {
    case HttpReadResult::HeaderTooLong:
        return "response header exceeds " + std::to_string(kMaxResponseHeader) + " bytes without its end";
    case HttpReadResult::BadLength:
        return "response Content-Length is out of range (0 to " + std::to_string(kMaxContentLength) + ")";
    default:
        return {};
    }
}

int ScanHttpStatus(std::string_view header)
{
    CScanner scan(header);
    long long value = 0;
    bool overflow = false;
    if (!scan.Literal("HTTP/") || !scan.Number(value, overflow) || !scan.Literal("."))
        return 0;
    if (!scan.Number(value, overflow))
        return 0;
    scan.Spaces();
    if (!scan.Number(value, overflow) || overflow)
        return 0;
    return static_cast<int>(value);
}

int ScanContentLength(std::string_view header, bool& valid)
{
    valid = true;
    const std::size_t at = header.find(kContentLength);
    if (at == std::string_view::npos)
        return 0;
    CScanner scan(header, at);
    long long value = 0;
    bool overflow = false;
    if (!scan.Literal(kContentLength) || !scan.Literal(":"))
        return 0;
    scan.Spaces();
    if (!scan.Number(value, overflow))
        return 0;
    if (overflow)
    {
        valid = false;
        return 0;
    }
    return static_cast<int>(value);
}

HttpReadResult ReadHttpHeader(const ReceiveExact& receive, HttpResponse& response)
{
    response = HttpResponse{};
    // One byte per receive: whatever follows the blank line belongs to the stream after it.
    for (;;)
    {
        if (response.header.size() >= kMaxResponseHeader)
        {
            LogLine("%s; closing the connection", HttpReadError(HttpReadResult::HeaderTooLong).c_str());
            response.header.clear();
            return HttpReadResult::HeaderTooLong;
        }
        BYTE byte = 0;
        if (!receive(std::span<BYTE>(&byte, 1)))
        {
            response.header.clear();
            return HttpReadResult::ReceiveFailed;
        }
        response.header.push_back(static_cast<char>(byte));
        if (response.header.ends_with(kTerminator))
            break;
    }
    response.nStatus = ScanHttpStatus(response.header);
    return HttpReadResult::Ok;
}

HttpReadResult ReadHttpResponse(const ReceiveExact& receive, HttpResponse& response)
{
    const HttpReadResult result = ReadHttpHeader(receive, response);
    if (result != HttpReadResult::Ok || response.nStatus == 0)
        return result;
    bool valid = true;
    const int length = ScanContentLength(response.header, valid);
    if (!valid || length < 0 || length > kMaxContentLength)
    {
        LogLine("%s; closing the connection", HttpReadError(HttpReadResult::BadLength).c_str());
        response.nStatus = 0;
        return HttpReadResult::BadLength;
    }
    response.nContentLength = length;
    // The body grows with what arrives, so a peer that announces 16 MiB and sends nothing costs one
    // chunk, not the announced size.
    const auto total = static_cast<std::size_t>(length);
    while (response.body.size() < total)
    {
        const std::size_t have = response.body.size();
        const std::size_t chunk = std::min(kHttpBodyChunk, total - have);
        response.body.resize(have + chunk);
        if (!receive(std::span<BYTE>(response.body.data() + have, chunk)))
        {
            response.body.clear();
            response.nStatus = 0;
            return HttpReadResult::ReceiveFailed;
        }
    }
    return HttpReadResult::Ok;
}

HttpReadResult ReadHttpHeader(SOCKET_ENTRY* entry, HttpResponse& response)
{
    return ReadHttpHeader(ManagerReceive(entry), response);
}

HttpReadResult ReadHttpResponse(SOCKET_ENTRY* entry, HttpResponse& response)
{
    return ReadHttpResponse(ManagerReceive(entry), response);
}
} // namespace ORVA
