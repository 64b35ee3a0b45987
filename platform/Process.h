#pragma once
// Processes of the current user: start, find by image name, terminate; opening files and URLs; beep.
// Every function may be called from any thread.
#include "platform/Types.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{
// Starts `executable` with `arguments`; its standard output and error go to `logFile` (appended;
// /dev/null when empty), its standard input is /dev/null. The child is reaped by ReapChildren, so it
// never lingers as a zombie. -1 on failure.
pid_t SpawnProcess(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& logFile = {});
// Collects every child of this process that has ended; never blocks.
void ReapChildren();

// Live processes of the current user whose image name (the executable's file name) equals `imageName`
// without regard to case; zombies are never counted. nullopt when /proc cannot be read.
std::optional<std::vector<pid_t>> FindProcessesByImageName(std::string_view imageName);
// Terminates `pid` (SIGTERM, then SIGKILL after `graceMs`) if it still is a process of the current user
// with that image name; a pidfd guards against the id having been reused meanwhile.
bool TerminateProcessByName(pid_t pid, std::string_view imageName, int graceMs = 1000);

// Opens a file or URL with the desktop's opener (xdg-open), detached; false when none could start.
bool ShellOpen(const std::string& fileOrUrl);
} // namespace platform

// QApplication::beep() on the UI thread; from another thread it is posted there.
void MessageBeep(UINT type);
