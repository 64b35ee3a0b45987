#pragma once
// The plug-in's settings (section "Settings" of the host's profile) and the identity the phone presents
// to the application server. Every setting the plug-in reads or writes is named here.
#include "platform/Types.h"
#include "plugin/base/DeviceModels.h"

#include <QSize>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ORVA
{
inline constexpr const char* kSettingsSection = "Settings";

// The model of a device type code, its height as FullScreen makes it; codes outside the table get
// kOtherDeviceModel with their code.
DeviceModel GetDeviceModel(int deviceType, bool fullScreen = false);

// Settings, each read afresh from the application profile.
int ReadSetType();            // SetType, default 3815
bool ReadFullScreen();        // FullScreen == "true" exactly
unsigned ReadDefaultApp();    // DefaultApp, default 0
bool ReadUseLightClient();    // UseLightClient == "true"
bool ReadOneTimeConnection(); // OneTimeConnection == "true"
// UserName, or the defaults file next to the plug-in; nullopt (logged) when a file could not be read.
std::optional<std::string> GetUserName();
std::optional<std::string> GetPassword(); // Password, likewise; never logged
// A phone's own identity from its row of the user script's data (the columns user, password and
// hwid): each one set replaces the setting, or the generated hardware id (as its x-hwid text), in
// every request from then on. Called on the UI thread before Connect sends anything.
struct IdentityOverride
{
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> hardwareId;
};
void SetIdentityOverride(IdentityOverride identity);
IdentityOverride GetIdentityOverride();
// The cookie file: CookieFile, default "/flash0/cookies" (tests point it elsewhere).
std::string ReadCookieFilePath();
// The defaults file holding the built-in user name and password: orva-defaults.ini next to the loaded
// plug-in, else next to the executable. Tests may name another file; empty restores the search.
void SetDefaultsFilePath(std::string path);
// Writes FailoverServerIP (the four address bytes as received) and FailoverServerPort (32-bit, host
// order). Failures are not reported.
void WriteFailoverServer(const std::array<BYTE, 4>& addressBytes, std::uint32_t port);

// Identity. The request builders call GetFirmwareCode, GetHardwareId and GetDeviceTypeNumber in this
// order for every request; GetFirmwareCode reads SetType and stores it as the device type code.
bool GetFirmwareCode(char (&code)[7]);
bool GetHardwareId(BYTE (&id)[10]);
bool GetDeviceTypeNumber(BYTE& number);
int GetDeviceTypeCode();          // the last SetType read; 3815 before the first read
void SetDeviceTypeCode(int code); // for tests and the firmware-code read

// Where a phone stands among the phones of its tester's run: the run's key, drawn at random by the
// tester and the same for all of them, its slot (launch number - 1) and the run's number of slots.
struct RunPlace
{
    std::uint64_t runKey = 0;
    int slot = 0;
    int slotCount = 1;
};

// The ten identity bytes, "09" followed by r1 * r2 + 1 250 000 000 as signed 32-bit decimal, cut to
// seven characters, and a zero byte; r1 and r2 in 0 to 32767. The pure form, for tests.
std::array<BYTE, 10> MakeHardwareId(int r1, int r2);
// How many phones of one run present identities all different: the seven-character identities below
// the wrap that a run walks through (a prime, so any step visits each before the first comes again).
inline constexpr std::uint64_t kRunIdentities = 897473;
// r1 and r2 of the identity of the `controller`-th controller (0 first) at `place`: the run walks the
// identities from a start and by a step its key sets, slot by slot and, for later controllers, run
// by run of slots, so no two of the run's first kRunIdentities agree.
std::pair<int, int> RunIdentityDraws(const RunPlace& place, std::uint64_t controller);
// Makes and stores the identity of a new controller: from its place when the phone has one in a run
// (each controller of the process a new one), else from two draws of the process-wide generator seeded
// with a value no other process has, never with the tick count alone that phones started in the same
// millisecond share.
void CreateHardwareId(const std::optional<RunPlace>& place);
} // namespace ORVA
