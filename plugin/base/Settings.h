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

namespace ORVA
{
inline constexpr const char* kSettingsSection = "Settings";

// The model of a device type code, its height as FullScreen makes it; codes outside the table get
// kOtherDeviceModel with their code.
DeviceModel GetDeviceModel(int deviceType, bool fullScreen = false);

// Settings, each read afresh from the application profile.
int ReadSetType();                // SetType, default 3815
bool ReadFullScreen();            // FullScreen == "true" exactly
unsigned ReadDefaultApp();        // DefaultApp, default 0
bool ReadUseLightClient();        // UseLightClient == "true"
bool ReadOneTimeConnection();     // OneTimeConnection == "true"
// UserName, or the defaults file next to the plug-in; nullopt (logged) when a file could not be read.
std::optional<std::string> GetUserName();
std::optional<std::string> GetPassword(); // Password, likewise; never logged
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

// Makes the ten identity bytes from two draws of the process-wide generator (seeded with the tick count
// by the controller). MakeHardwareId(r1, r2) is the pure form, for tests.
std::array<BYTE, 10> MakeHardwareId(int r1, int r2);
void CreateHardwareId(); // seeds, draws r1 then r2, stores the result
} // namespace ORVA
