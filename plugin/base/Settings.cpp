#include "plugin/base/Settings.h"

#include "platform/App.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Profile.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace ORVA
{
namespace
{
constexpr const char* kDefaultsFileName = "orva-defaults.ini";
constexpr const char* kDefaultCookieFile = "/flash0/cookies";
// An INI value never holds a line break, so this default tells a missing key from an empty one.
constexpr const char* kMissing = "\n";

std::atomic<int> g_nDeviceType{kDefaultDeviceType};

std::mutex g_idLock; // the identity bytes: written by the UI thread, read by the worker
std::array<BYTE, 10> g_hardwareId{};

std::mutex g_defaultsLock;
std::string g_strDefaultsOverride; // guarded by g_defaultsLock
// The defaults file does not change while the phone runs: each key is looked up in it once per
// process (a thousand phones released together would otherwise read it for every request). A lookup
// that failed is not kept, so the next request tries again.
struct DefaultsValue
{
    EProfileLookup result;
    std::string value;
};
std::map<std::string, DefaultsValue, std::less<>> g_defaultsRead; // guarded by g_defaultsLock

std::string DirectoryOfThisModule()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&DirectoryOfThisModule), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    std::error_code error;
    const auto path = std::filesystem::canonical(info.dli_fname, error);
    if (error)
        return {};
    return path.parent_path().string() + "/";
}

std::string DefaultsFilePath()
{
    {
        std::lock_guard<std::mutex> guard(g_defaultsLock);
        if (!g_strDefaultsOverride.empty())
            return g_strDefaultsOverride;
    }
    std::error_code error;
    const std::string nextToModule = DirectoryOfThisModule() + kDefaultsFileName;
    if (std::filesystem::is_regular_file(nextToModule, error))
        return nextToModule;
    return platform::GetExecutableDir() + kDefaultsFileName;
}

// The profile's value, else the defaults file's; the value itself is never logged. nullopt (with a log
// line) when a file that exists could not be read: an unread key is not an absent one.
std::optional<std::string> ReadSecretSetting(const char* key)
{
    std::string value;
    std::string error;
    const CProfile& profile = GetAppProfile();
    switch (profile.LookUpProfileString(kSettingsSection, key, value, error))
    {
    case EProfileLookup::Found:
        return value;
    case EProfileLookup::Failed:
        LogLine("settings: cannot read %s from %s: %s", key, profile.GetPath().c_str(), error.c_str());
        return std::nullopt;
    case EProfileLookup::Missing:
        break;
    }
    const std::string path = DefaultsFilePath();
    EProfileLookup found = EProfileLookup::Failed;
    {
        std::lock_guard<std::mutex> guard(g_defaultsLock);
        if (const auto it = g_defaultsRead.find(key); it != g_defaultsRead.end())
        {
            found = it->second.result;
            value = it->second.value;
        }
    }
    if (found == EProfileLookup::Failed)
    {
        found = CProfile(path).LookUpProfileString(kSettingsSection, key, value, error);
        if (found != EProfileLookup::Failed)
        {
            std::lock_guard<std::mutex> guard(g_defaultsLock);
            g_defaultsRead.insert_or_assign(key, DefaultsValue{found, value});
        }
    }
    switch (found)
    {
    case EProfileLookup::Found:
        return value;
    case EProfileLookup::Failed:
        LogLine("settings: cannot read %s from %s: %s", key, path.c_str(), error.c_str());
        return std::nullopt;
    case EProfileLookup::Missing:
        break;
    }
    LogLine("settings: %s is neither in the profile nor in %s", key, path.c_str());
    return std::string();
}

bool ReadSwitch(const char* key)
{
    // Only the exact text "true" is on.
    return GetAppProfile().GetProfileString(kSettingsSection, key, "false") == "true";
}
} // namespace

DeviceModel GetDeviceModel(int deviceType, bool fullScreen)
{
    const DeviceModel* row = FindDeviceModel(deviceType);
    DeviceModel model = row ? *row : kOtherDeviceModel;
    model.nCode = deviceType;
    if (fullScreen && model.nFullScreenHeight != 0)
        model.nHeight = model.nFullScreenHeight;
    return model;
}

int ReadSetType()
{
    return GetAppProfile().GetProfileInt(kSettingsSection, "SetType", kDefaultDeviceType);
}
bool ReadFullScreen()
{
    return ReadSwitch("FullScreen");
}
unsigned ReadDefaultApp()
{
    return static_cast<unsigned>(GetAppProfile().GetProfileInt(kSettingsSection, "DefaultApp", 0));
}
bool ReadUseLightClient()
{
    return ReadSwitch("UseLightClient");
}
bool ReadOneTimeConnection()
{
    return ReadSwitch("OneTimeConnection");
}
namespace
{
std::mutex g_identityLock;
IdentityOverride g_identity; // g_identityLock: written on the UI thread, read by the worker's requests
} // namespace

void SetIdentityOverride(IdentityOverride identity)
{
    std::lock_guard<std::mutex> guard(g_identityLock);
    g_identity = std::move(identity);
}

IdentityOverride GetIdentityOverride()
{
    std::lock_guard<std::mutex> guard(g_identityLock);
    return g_identity;
}

std::optional<std::string> GetUserName()
{
    if (std::optional<std::string> own = GetIdentityOverride().user)
        return own;
    return ReadSecretSetting("UserName");
}
std::optional<std::string> GetPassword()
{
    if (std::optional<std::string> own = GetIdentityOverride().password)
        return own;
    return ReadSecretSetting("Password");
}
std::string ReadCookieFilePath()
{
    return GetAppProfile().GetProfileString(kSettingsSection, "CookieFile", kDefaultCookieFile);
}
void SetDefaultsFilePath(std::string path)
{
    std::lock_guard<std::mutex> guard(g_defaultsLock);
    g_strDefaultsOverride = std::move(path);
    g_defaultsRead.clear();
}

void WriteFailoverServer(const std::array<BYTE, 4>& addressBytes, std::uint32_t port)
{
    BYTE portBytes[sizeof(port)];
    std::memcpy(portBytes, &port, sizeof(port)); // the machine's byte order, as the host reads it
    CProfile& profile = GetAppProfile();
    profile.WriteProfileBinary(kSettingsSection, "FailoverServerIP", addressBytes);
    profile.WriteProfileBinary(kSettingsSection, "FailoverServerPort", portBytes);
}

bool GetFirmwareCode(char (&code)[7])
{
    const int deviceType = ReadSetType();
    SetDeviceTypeCode(deviceType);
    std::memcpy(code, GetDeviceModel(deviceType).pszFirmware, sizeof(code));
    return true;
}

bool GetHardwareId(BYTE (&id)[10])
{
    std::lock_guard<std::mutex> guard(g_idLock);
    std::memcpy(id, g_hardwareId.data(), sizeof(id));
    return true;
}

bool GetDeviceTypeNumber(BYTE& number)
{
    number = 2;
    return true;
}

int GetDeviceTypeCode()
{
    return g_nDeviceType.load();
}

void SetDeviceTypeCode(int code)
{
    g_nDeviceType.store(code);
}

std::array<BYTE, 10> MakeHardwareId(int r1, int r2)
{
    // Unsigned arithmetic wraps by definition; the result is then taken as signed, as the phone does.
    const std::uint32_t sum = static_cast<std::uint32_t>(r1) * static_cast<std::uint32_t>(r2) + 1250000000u;
    const auto value = static_cast<std::int32_t>(sum);
    char text[16] = {};
    std::snprintf(text, sizeof(text), "09%d", static_cast<int>(value));
    std::array<BYTE, 10> id{};
    std::memcpy(id.data(), text, 9); // the text is always longer than nine characters: it is cut
    id[9] = 0;
    return id;
}

namespace
{
constexpr std::uint64_t kLargestDraw = 32767;

// A pair r1, r2 whose product lies in [1000 * thousands, 1000 * thousands + 999]: its identity is
// "09" and the digits of 1 250 000 + thousands. Every thousands up to 897 483 has one, with r1 found
// within a few hundred tries up from the least that keeps r2 in range.
std::pair<int, int> DrawsForThousands(std::uint64_t thousands)
{
    const std::uint64_t low = 1000 * thousands;
    for (std::uint64_t r1 = std::max<std::uint64_t>(1, (low + kLargestDraw - 1) / kLargestDraw);
         r1 <= kLargestDraw; ++r1)
    {
        const std::uint64_t r2 = (low + r1 - 1) / r1;
        if (r2 <= kLargestDraw && r1 * r2 <= low + 999)
            return {static_cast<int>(r1), static_cast<int>(r2)};
    }
    return {0, 0}; // not reached for thousands below kRunIdentities (the tests walk them all)
}

std::uint64_t g_nControllers = 0; // controllers made in this process so far; UI thread only
} // namespace

std::pair<int, int> RunIdentityDraws(const RunPlace& place, std::uint64_t controller)
{
    const std::uint64_t start = place.runKey % kRunIdentities;
    const std::uint64_t step = 1 + (place.runKey / kRunIdentities) % (kRunIdentities - 1);
    const std::uint64_t index = static_cast<std::uint64_t>(std::max(place.slot, 0)) +
                                controller * static_cast<std::uint64_t>(std::max(place.slotCount, 1));
    return DrawsForThousands((start + (index % kRunIdentities) * step) % kRunIdentities);
}

void CreateHardwareId(const std::optional<RunPlace>& place)
{
    int r1 = 0;
    int r2 = 0;
    if (place)
    {
        std::tie(r1, r2) = RunIdentityDraws(*place, g_nControllers);
    }
    else
    {
        // Once per process: a later controller draws on, as from the C library's generator.
        if (g_nControllers == 0)
            SeedRandom(static_cast<std::uint32_t>(UniqueRandom64()));
        r1 = NextRandom();
        r2 = NextRandom();
    }
    ++g_nControllers;
    const std::array<BYTE, 10> id = MakeHardwareId(r1, r2);
    std::lock_guard<std::mutex> guard(g_idLock);
    g_hardwareId = id;
}
} // namespace ORVA
