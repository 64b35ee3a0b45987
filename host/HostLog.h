#pragma once
// The host's log: every line carries the time and the phone's index, and Qt's own messages become
// log lines too, except the offscreen platform's warnings that say nothing about the phone.
#include <string_view>

namespace Host
{

// SetLogPhone with `phoneIndex` (Results::PhoneFromEnvironment: 0 when started by hand), and Qt's messages
// routed through LogLine. Before QApplication.
void InstallHostLog(int phoneIndex);
// Whether a Qt message is one of the offscreen platform's warnings that every headless host gets.
bool IsOffscreenNoise(std::string_view message);

} // namespace Host
