#pragma once
// Where a program keeps its settings file and the phones' logs: its own folder while that is writable
// (a build tree, a copy unpacked by hand), else the user's folders of the XDG base directories, so an
// installed package (its folder root's) still saves settings and keeps every log.
#include <string>

namespace platform
{
// Whether this process may create files in `dir`.
bool IsWritableDir(const std::string& dir);

// $XDG_CONFIG_HOME/orva/ (~/.config/orva/ when unset or relative) and $XDG_STATE_HOME/orva/
// (~/.local/state/orva/), with a trailing '/'; not created here.
std::string UserConfigDir();
std::string UserStateDir();

// `fileName` in `programDir` when that is writable; else in UserConfigDir(), which is created (0700),
// starting as a copy of the program folder's file when there is one and the user has none yet.
std::string DefaultSettingsFile(const std::string& programDir, const std::string& fileName);

// "logs/" beside `settingsFile` when that folder is writable; else UserStateDir() + "logs/".
std::string DefaultLogDir(const std::string& settingsFile);
} // namespace platform
