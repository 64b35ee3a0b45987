#pragma once
// One phone asked of `orva --launcher` (host/Launcher.h): a datagram of NUL-terminated strings, the
// log file first, then the environment entries ("NAME=value") the phone gets on top of the
// launcher's, an empty string, then the phone's arguments. The answer is one int32: the phone's pid,
// or minus the errno of what failed. Shared by the launcher and the tester side (SpawnThroughLauncher).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{

// The descriptor the launcher reads its requests from.
inline constexpr int kLauncherRequestFd = 3;
// A variable the tester gives the launcher to make room in the environment its processes show
// (/proc/PID/environ): each one writes its own there.
inline constexpr const char* kLauncherRoomVariable = "ORVA_LAUNCHER_ROOM";
inline constexpr std::size_t kLauncherRoomBytes = 4096;
// A request is at most this long (arguments and environment of one phone).
inline constexpr std::size_t kMaxLaunchRequestBytes = 64 * 1024;

struct LaunchRequest
{
    std::string logFile;
    std::vector<std::string> environment;
    std::vector<std::string> arguments;
};

inline std::string EncodeLaunchRequest(const LaunchRequest& request)
{
    std::string bytes;
    const auto add = [&bytes](std::string_view text)
    {
        bytes.append(text);
        bytes.push_back('\0');
    };
    add(request.logFile);
    for (const std::string& entry : request.environment)
        add(entry);
    add("");
    for (const std::string& argument : request.arguments)
        add(argument);
    return bytes;
}

// False when the bytes are not a request (no terminator, an entry without '=').
inline bool DecodeLaunchRequest(std::string_view bytes, LaunchRequest& request)
{
    if (bytes.empty() || bytes.back() != '\0')
        return false;
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < bytes.size();)
    {
        const std::size_t end = bytes.find('\0', at);
        parts.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    std::size_t i = 0;
    request = {};
    request.logFile = parts[i++];
    for (; i < parts.size() && !parts[i].empty(); ++i)
    {
        if (parts[i].find('=') == std::string_view::npos || parts[i].front() == '=')
            return false;
        request.environment.emplace_back(parts[i]);
    }
    if (i == parts.size())
        return false; // no end of the environment
    for (++i; i < parts.size(); ++i)
        request.arguments.emplace_back(parts[i]);
    return true;
}

} // namespace platform
