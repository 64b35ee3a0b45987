#pragma once
// Process-wide facts every program and the plug-in share: headless mode, the directory of the running
// executable, and what the host was told to answer in place of a person.
#include <optional>
#include <string>

namespace platform
{
// Call before the Qt application object exists: picks Qt's offscreen platform when there is no display
// (neither DISPLAY nor WAYLAND_DISPLAY) or when `forceHeadless` is set, and records the choice.
void SelectQtPlatform(bool forceHeadless);
bool IsHeadless();
void SetHeadless(bool headless);

// The directory of the running executable (of the process, not of a loaded library), with a trailing '/'.
std::string GetExecutableDir();

// What a headless modal chooser answers: a position in its list, or nullopt for cancel.
void SetHeadlessChoice(std::optional<int> position);
std::optional<int> GetHeadlessChoice();

// Where the session window saves its picture (empty: nowhere).
void SetSnapshotPath(std::string path);
const std::string& GetSnapshotPath();
} // namespace platform
