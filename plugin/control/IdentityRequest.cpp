#include "plugin/control/IdentityRequest.h"

#include "platform/Types.h"
#include "plugin/base/Settings.h"

#include <algorithm>

namespace ORVA
{
namespace
{
bool IsHeaderSafe(std::string_view value)
{
    // Tab (0x09) is the one control character let through. The unsigned cast matters where char is
    // signed: a byte such as 0xE9 would otherwise be negative, count as below 0x20 and be refused.
    return std::none_of(value.begin(), value.end(),
                        [](char c)
                        {
                            const auto u = static_cast<unsigned char>(c);
                            return (u < 0x20 && c != '\t') || u == 0x7F;
                        });
}

void AppendHeader(std::string& request, std::string_view name, std::string_view value)
{
    request.append(name).append(": ").append(value).append("\r\n");
}
} // namespace

std::optional<std::string> BuildIdentityRequest(std::string_view requestLine, const HeaderList& extraHeaders,
                                                std::string* why)
{
    char firmware[7];
    BYTE hardwareId[10];
    BYTE typeNumber = 0;
    GetFirmwareCode(firmware);
    GetHardwareId(hardwareId);
    GetDeviceTypeNumber(typeNumber);
    const std::optional<std::string> userRead = GetUserName();
    const std::optional<std::string> passwordRead = GetPassword();
    if (!userRead || !passwordRead)
    {
        // Empty credentials would only earn a 403; the settings' read error is already logged.
        if (why)
            *why = "the user name or password could not be read";
        return std::nullopt;
    }
    const std::string& user = *userRead;
    const std::string& password = *passwordRead;
    const std::string_view firmwareText(firmware, sizeof firmware); // seven characters, no terminating zero

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hardwareText;
    for (const BYTE byte : hardwareId)
    {
        hardwareText += kHex[byte >> 4];
        hardwareText += kHex[byte & 0x0F];
    }
    if (std::optional<std::string> own = GetIdentityOverride().hardwareId)
        hardwareText = std::move(*own); // the phone's row of the script's data names its own
    const std::string typeText(1, static_cast<char>('0' + typeNumber));

    HeaderList headers = {{"x-username", user},
                          {"x-password", password},
                          {"x-hwid", hardwareText},
                          {"x-fwvers", firmwareText},
                          {"x-ittype", typeText}};
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    if (!std::all_of(headers.begin(), headers.end(), [](const auto& h) { return IsHeaderSafe(h.second); }))
    {
        if (why)
            *why = "a header value holds a control character";
        return std::nullopt;
    }

    std::string request(requestLine);
    request += "\r\n";
    for (const auto& [name, value] : headers)
        AppendHeader(request, name, value);
    request += "\r\n";
    return request;
}
} // namespace ORVA
