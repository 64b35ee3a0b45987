#include "appserver/Scenario.h"

#include "plugin/base/ByteOrder.h"
#include "plugin/base/ControlWire.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace AppServer
{
using namespace ORVA;

namespace
{
constexpr std::size_t kCookieTextMax = 255; // name and value lengths are single bytes
// payload=HEX: as large as either side reads.
constexpr std::size_t kRawPayloadMax = kMaxControlMessageLength;

// Takes decimal, or hex after 0x. from_chars stops at the first character it cannot use, so the
// end check is what rejects 12ab; it accepts no sign or leading blank here, and reports an
// overflow in ec. On false, value may still have been changed.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value)
{
    if (text.empty())
        return false;
    int base = 10;
    // from_chars does not accept the prefix itself, so it is cut off here. A bare 0x is too short
    // for this branch and then fails as decimal, because the x is left over.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        text.remove_prefix(2);
        base = 16;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

bool ParseAddress(std::string_view text, std::uint8_t (&bytes)[4])
{
    for (int i = 0; i < 4; ++i)
    {
        auto dot = text.find('.');
        // The last part takes all that remains, so a fifth number, as in 1.2.3.4.5, leaves a dot
        // in it and fails.
        std::string_view part = i < 3 ? text.substr(0, dot) : text;
        if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3)
            return false;
        std::uint64_t v = 0;
        // Refusing a leading zero also shuts out the hex form ParseUnsigned would take, such as
        // 0x1; a lone 0 passes.
        if (!ParseUnsigned(part, 255, v) || (part[0] == '0' && part.size() > 1))
            return false;
        bytes[i] = static_cast<std::uint8_t>(v);
        if (i < 3)
            text.remove_prefix(dot + 1);
    }
    return true;
}

bool ParseHex(std::string_view text, std::vector<std::uint8_t>& out)
{
    // Checked before anything is stored, so the loop can read in pairs and out stays within the
    // limit. Empty text passes and gives an empty payload.
    if (text.size() % 2 != 0 || text.size() / 2 > kRawPayloadMax)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        std::uint8_t v = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc() || end != text.data() + i + 2)
            return false;
        out.push_back(v);
    }
    return true;
}

// Splits "a b=c d=\"e f\"" into tokens; a double-quoted value may hold blanks.
bool Tokenize(std::string_view line, std::vector<std::string>& tokens, std::string& error)
{
    std::size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size())
            break;
        // Quotes may open anywhere in a token and are dropped, their content being appended as it
        // stands: name="a b"c becomes the one token name=a bc. There is no escape, so a value
        // cannot contain a double quote.
        std::string token;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        {
            if (line[i] == '"')
            {
                auto close = line.find('"', i + 1);
                if (close == std::string_view::npos)
                {
                    error = "unterminated quote";
                    return false;
                }
                token.append(line.substr(i + 1, close - i - 1));
                i = close + 1;
            }
            else
                token.push_back(line[i++]);
        }
        tokens.push_back(std::move(token));
    }
    return true;
}
} // namespace

std::vector<std::uint8_t> SCENARIO_COMMAND::Encode() const
{
    CONTROL_MESSAGE_HEADER header;
    header.nLength = nLength ? *nLength : static_cast<std::uint32_t>(payload.size());
    header.nType = nType;
    std::vector<std::uint8_t> out(kControlHeaderSize + payload.size());
    header.ToWire(out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + kControlHeaderSize);
    return out;
}

bool CScenario::ParseLine(std::string_view line, SCENARIO_COMMAND& command, std::string& error)
{
    std::vector<std::string> tokens;
    if (!Tokenize(line, tokens, error))
        return false;
    if (tokens.size() < 2)
    {
        error = "expected DELAY_MS TYPE [field=value ...]";
        return false;
    }
    std::uint64_t v = 0;
    if (!ParseUnsigned(tokens[0], 24ull * 3600 * 1000, v))
    {
        error = "bad delay '" + tokens[0] + "' (milliseconds, at most one day)";
        return false;
    }
    command = {};
    command.nDelayMs = static_cast<std::uint32_t>(v);
    if (!ParseUnsigned(tokens[1], 0xFFFFFFFFu, v))
    {
        error = "bad type '" + tokens[1] + "'";
        return false;
    }
    command.nType = static_cast<std::uint32_t>(v);

    std::map<std::string, std::string, std::less<>> fields;
    for (std::size_t i = 2; i < tokens.size(); ++i)
    {
        auto eq = tokens[i].find('=');
        if (eq == std::string::npos || eq == 0)
        {
            error = "expected field=value, got '" + tokens[i] + "'";
            return false;
        }
        if (!fields.emplace(tokens[i].substr(0, eq), tokens[i].substr(eq + 1)).second)
        {
            error = "field '" + tokens[i].substr(0, eq) + "' given twice";
            return false;
        }
    }

    auto take = [&](std::string_view name) -> std::optional<std::string>
    {
        auto it = fields.find(name);
        if (it == fields.end())
            return std::nullopt;
        std::string value = it->second;
        fields.erase(it);
        return value;
    };
    auto takeNumber = [&](std::string_view name, std::uint64_t max, std::uint64_t& out) -> bool
    {
        auto value = take(name);
        if (!value)
        {
            out = 0;
            return true;
        }
        if (ParseUnsigned(*value, max, out))
            return true;
        error = "bad " + std::string(name) + " '" + *value + "' (0 to " + std::to_string(max) + ")";
        return false;
    };
    auto takeAddress = [&](std::uint8_t(&bytes)[4]) -> bool
    {
        auto value = take("address");
        if (!value)
        {
            bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
            return true;
        }
        if (ParseAddress(*value, bytes))
            return true;
        error = "bad address '" + *value + "' (A.B.C.D)";
        return false;
    };

    if (auto length = take("length"))
    {
        if (!ParseUnsigned(*length, 0xFFFFFFFFu, v))
        {
            error = "bad length '" + *length + "'";
            return false;
        }
        command.nLength = static_cast<std::uint32_t>(v);
    }

    if (auto hex = take("payload"))
    {
        if (!ParseHex(*hex, command.payload))
        {
            error = "bad payload (an even number of hex digits, at most 64 KiB)";
            return false;
        }
    }
    else
    {
        auto& p = command.payload;
        switch (command.nType)
        {
        case kControlTypeDial:
        {
            std::string number = take("number").value_or("");
            if (number.size() > kDialNumberSize)
            {
                error = "number longer than " + std::to_string(kDialNumberSize) + " bytes";
                return false;
            }
            p.assign(kDialNumberSize, 0);
            std::copy(number.begin(), number.end(), p.begin());
            break;
        }
        case kControlTypeStreamParameters:
        {
            std::uint64_t route = 0, coding = 0, option = 0, local = 0, remote = 0;
            std::uint8_t address[4];
            if (!takeNumber("route", 255, route) || !takeNumber("coding", 255, coding) ||
                !takeNumber("option", 255, option) || !takeNumber("local", 65535, local) ||
                !takeNumber("remote", 65535, remote) || !takeAddress(address))
                return false;
            p.assign(kStreamParametersSize, 0);
            p[kStreamRouteOffset] = static_cast<std::uint8_t>(route);
            p[kStreamCodingOffset] = static_cast<std::uint8_t>(coding);
            p[kStreamOptionOffset] = static_cast<std::uint8_t>(option);
            WriteBE16(p, kStreamLocalPortOffset, static_cast<std::uint16_t>(local));
            WriteBE16(p, kStreamRemotePortOffset, static_cast<std::uint16_t>(remote));
            std::copy(std::begin(address), std::end(address), p.begin() + kStreamRemoteAddressOffset);
            break;
        }
        case kControlTypeDelayedStart:
        {
            std::uint64_t seconds = 0;
            if (!takeNumber("seconds", 0xFFFFFFFFu, seconds))
                return false;
            p.assign(kDelayedStartSize, 0);
            WriteBE32(p, 0, static_cast<std::uint32_t>(seconds));
            break;
        }
        case kControlTypeCookie:
        {
            std::uint64_t flags = 0, kind = 0;
            if (!takeNumber("flags", 255, flags) || !takeNumber("kind", 255, kind))
                return false;
            std::string name = take("name").value_or("");
            std::string value = take("value").value_or("");
            if (name.size() > kCookieTextMax || value.size() > kCookieTextMax)
            {
                error = "cookie name or value longer than 255 bytes";
                return false;
            }
            p = {static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(kind),
                 static_cast<std::uint8_t>(name.size()), static_cast<std::uint8_t>(value.size())};
            p.insert(p.end(), name.begin(), name.end());
            p.insert(p.end(), value.begin(), value.end());
            break;
        }
        case kControlTypeFailoverServer:
        {
            std::uint64_t port = 0;
            std::uint8_t address[4];
            if (!takeAddress(address) || !takeNumber("port", 65535, port))
                return false;
            p.assign(kFailoverServerSize, 0);
            std::copy(std::begin(address), std::end(address), p.begin());
            WriteBE16(p, kFailoverPortOffset, static_cast<std::uint16_t>(port));
            break;
        }
        default:
            break;
        }
    }
    if (!fields.empty())
    {
        error = "unknown field '" + fields.begin()->first + "' for type " + std::to_string(command.nType);
        return false;
    }
    return true;
}

// The old commands go first, so after a failure the list holds just the commands ahead of the bad
// line.
bool CScenario::Parse(std::string_view text, std::string& error)
{
    m_commands.clear();
    int lineNumber = 0;
    while (!text.empty())
    {
        ++lineNumber;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline has to empty the text here: npos + 1 wraps to 0, which
        // would remove nothing and loop forever.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // A '#' outside quotes starts a comment at the beginning of a line or after whitespace only:
        // dial numbers carry '#' (number=12#A).
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i)
        {
            if (line[i] == '"')
                quoted = !quoted;
            else if (line[i] == '#' && !quoted && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            {
                line = line.substr(0, i);
                break;
            }
        }
        // Blank and comment-only lines are skipped after they were counted, so the numbers in
        // messages match the file. The carriage return is in the set for files with CRLF line
        // ends.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            continue;
        SCENARIO_COMMAND command;
        std::string why;
        if (!ParseLine(line, command, why))
        {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        }
        m_commands.push_back(std::move(command));
    }
    return true;
}

bool CScenario::Load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!Parse(text.str(), error))
    {
        error = path + ": " + error;
        return false;
    }
    return true;
}
} // namespace AppServer
