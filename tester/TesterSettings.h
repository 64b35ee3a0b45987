#pragma once
// Keys of the "Settings" section that the tester reads and writes, and the value forms they share.
#include <string>
#include <string_view>

namespace Tester
{

namespace TesterSettings
{
constexpr std::string_view kSection = "Settings";
constexpr std::string_view kServerIP = "ServerIP";
constexpr std::string_view kServerPort = "ServerPort";
constexpr std::string_view kNumberCopies = "NumberCopies";
constexpr std::string_view kDefaultApp = "DefaultApp";
constexpr std::string_view kUseLightClient = "UseLightClient";
constexpr std::string_view kSetType = "SetType";
constexpr std::string_view kFullScreen = "FullScreen";
constexpr std::string_view kOneTimeConnection = "OneTimeConnection";
constexpr std::string_view kSkin = "Skin";
// The user script every phone of Start runs (empty: none).
constexpr std::string_view kScript = "Script";
// Read by the phones only.
constexpr std::string_view kUserName = "UserName";
constexpr std::string_view kPassword = "Password";
constexpr std::string_view kCookieFile = "CookieFile";
constexpr std::string_view kFailoverServerIP = "FailoverServerIP";
constexpr std::string_view kFailoverServerPort = "FailoverServerPort";

// Every key of the section that the tester or the phones read: any other is a typo or a leftover.
constexpr std::string_view kKnownKeys[] = {
    kServerIP,         kServerPort,         kNumberCopies, kDefaultApp, kUseLightClient, kSetType,
    kFullScreen,       kOneTimeConnection,  kSkin,         kUserName,   kPassword,       kCookieFile,
    kFailoverServerIP, kFailoverServerPort, kScript};

// The settings a run's HTML report lists, headless or from the dialog.
constexpr std::string_view kReportedKeys[] = {kServerIP,   kServerPort,       kNumberCopies,
                                              kSetType,    kDefaultApp,       kUseLightClient,
                                              kFullScreen, kOneTimeConnection};

constexpr std::string_view kSettingsFileName = "settings.ini";
constexpr std::string_view kSkinFileName = "WinXP.Royale.cjstyles";
constexpr std::string_view kHelpFileName = "help.mht";

// The Copies field is four digits wide; more hosts than that is never one machine's load.
constexpr int kMaxCopies = 9999;
constexpr int kCopiesFieldDigits = 4;

// Only the exact text "true" counts as true.
inline bool IsTrue(std::string_view value)
{
    return value == "true";
}
inline std::string_view BoolText(bool value)
{
    return value ? "true" : "false";
}

// The value of the leading decimal digits; empty, signed or non-numeric text gives 0. Saturates at
// `limit` instead of overflowing.
inline int LeadingNumber(std::string_view text, int limit)
{
    long long value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > limit)
            return limit;
    }
    return static_cast<int>(value);
}

// The directory part of a path, with its trailing '/'; "./" for a bare file name.
inline std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}
} // namespace TesterSettings

} // namespace Tester
