#pragma once
// The HTTP-like request a phone opens each connection with: "APPCONFIG / HTTP/1.0" on the control
// connection, "APPCONNECT <host:port> HTTP/1.0" on a screen connection, then the identity headers.
#include <map>
#include <string>
#include <string_view>

namespace AppServer
{
// A header larger than this is no phone's; the request is refused with 400.
inline constexpr std::size_t kMaxRequestHeader = 64 * 1024;

enum class ERequestKind
{
    AppConfig,
    AppConnect,
};

class CRequestHeader
{
public:
    // Parses the header text including its closing CR LF CR LF. False with a reason when it is not a
    // well-formed APPCONFIG or APPCONNECT request with every identity header.
    bool Parse(std::string_view text, std::string& error);

    ERequestKind Kind() const { return m_kind; }
    // Header values by lower-case name; empty when absent.
    const std::string& Get(std::string_view name) const;
    const std::string& UserName() const { return Get("x-username"); }
    const std::string& Password() const { return Get("x-password"); }
    const std::string& HardwareId() const { return Get("x-hwid"); }
    const std::string& Firmware() const { return Get("x-fwvers"); }
    const std::string& Application() const { return Get("x-application"); }

private:
    ERequestKind m_kind = ERequestKind::AppConfig;
    std::map<std::string, std::string, std::less<>> m_headers;
};

// Compares without an early exit, so the time taken tells nothing about where a guess went wrong.
bool SecretEquals(std::string_view a, std::string_view b);
} // namespace AppServer
