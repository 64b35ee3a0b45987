#include "plugin/control/HttpResponse.h"

#include "platform/Log.h"

#include <algorithm>
#include <climits>

namespace ORVA
{
namespace
{
constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kContentLength = "Content-Length";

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
            // Adding digits stops once the value is past INT_MAX, so it stays far inside long
            // long, while the remaining digits are still passed over. 99999999999 stops at
            // 9999999999, which is enough to set overflow.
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
    // For "HTTP/1.1 200 OK" this takes HTTP/, 1 and the dot; the next two numbers are 1 and 200.
    // Only the status itself is checked for overflow, and 0 means that no usable status was found.
    if (!scan.Literal("HTTP/") || !scan.Number(value, overflow) || !scan.Literal("."))
        return 0;
    if (!scan.Number(value, overflow))
        return 0;
    scan.Spaces();
    if (!scan.Number(value, overflow) || overflow)
        return 0;
    return static_cast<int>(value);
}

// A result of 0 with valid true stands for a missing header or one without digits, and the
// response then has no body. Only a number outside int clears valid; a negative one is returned
// for the caller to refuse.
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

HttpReadResult ReadHttpHeader(DataReader& reader, HttpResponse& response)
{
    if (response.bHeaderDone)
        return HttpReadResult::Ok;
    std::string& header = response.header;
    for (;;)
    {
        if (header.size() >= kMaxResponseHeader)
        {
            const std::string error = HttpReadError(HttpReadResult::HeaderTooLong);
            LogLine("%s; closing the connection", error.c_str());
            reader.Fail(EReadFailure::OverBound, error);
            header.clear();
            return HttpReadResult::HeaderTooLong;
        }
        const std::span<const std::uint8_t> bytes = reader.Peek();
        if (bytes.empty())
        {
            if (reader.Waiting())
                return HttpReadResult::NeedMore; // what came so far stays in the header
            header.clear();
            return HttpReadResult::ReceiveFailed;
        }
        // Taken up to the terminator only: whatever follows the blank line belongs to the stream after it.
        const std::size_t before = header.size();
        const std::size_t take = std::min(bytes.size(), kMaxResponseHeader - before);
        header.append(reinterpret_cast<const char*>(bytes.data()), take);
        const std::size_t end = header.find(kTerminator, before < 3 ? 0 : before - 3);
        if (end != std::string::npos)
        {
            header.resize(end + kTerminator.size());
            reader.Consume(header.size() - before);
            break;
        }
        reader.Consume(take);
    }
    response.bHeaderDone = true;
    response.nStatus = ScanHttpStatus(header);
    return HttpReadResult::Ok;
}

HttpReadResult ReadHttpResponse(DataReader& reader, HttpResponse& response)
{
    if (!response.bHeaderDone)
    {
        const HttpReadResult result = ReadHttpHeader(reader, response);
        if (result != HttpReadResult::Ok || response.nStatus == 0)
            return result;
        bool valid = true;
        const int length = ScanContentLength(response.header, valid);
        if (!valid || length < 0 || length > kMaxContentLength)
        {
            const std::string error = HttpReadError(HttpReadResult::BadLength);
            LogLine("%s; closing the connection", error.c_str());
            reader.Fail(EReadFailure::OverBound, error);
            response.nStatus = 0;
            return HttpReadResult::BadLength;
        }
        response.nContentLength = length;
    }
    if (response.nStatus == 0)
        return HttpReadResult::Ok;
    // The body grows with what arrives, so a peer that announces 16 MiB and sends nothing costs
    // nothing, not the announced size.
    const auto total = static_cast<std::size_t>(response.nContentLength);
    while (response.body.size() < total)
    {
        const std::span<const std::uint8_t> bytes = reader.Peek();
        if (bytes.empty())
        {
            if (reader.Waiting())
                return HttpReadResult::NeedMore;
            response.body.clear();
            response.nStatus = 0;
            return HttpReadResult::ReceiveFailed;
        }
        const std::size_t n = std::min(bytes.size(), total - response.body.size());
        response.body.insert(response.body.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(n));
        reader.Consume(n);
    }
    return HttpReadResult::Ok;
}
} // namespace ORVA
