/*
 * Keeps process-wide answers behind free functions: whether to run without a GUI, where the
 * executable lives, and two stored settings. The headless flag is an atomic set by
 * SelectQtPlatform or SetHeadless, or else decided from the environment by the first IsHeadless
 * call. The two settings share one mutex.
 */
#include "platform/App.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace
{
// -1: not decided yet (decided from the environment on first use); 0: GUI; 1: headless.
std::atomic<int> g_headless{-1};

std::mutex g_mutex;
std::optional<int> g_headlessChoice; // guarded by g_mutex
std::string g_snapshotPath;          // guarded by g_mutex

bool NoDisplay()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0');
}

bool HeadlessFromEnvironment()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform == "offscreen" || platform == "minimal")
        return true;
    // A platform named explicitly, such as "xcb", counts as GUI here; the display variables matter
    // only when no name is given.
    return platform.isEmpty() && NoDisplay();
}
} // namespace

namespace platform
{
void SelectQtPlatform(bool forceHeadless)
{
    if (forceHeadless || NoDisplay())
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        g_headless = 1;
        return;
    }
    g_headless = HeadlessFromEnvironment() ? 1 : 0;
}

bool IsHeadless()
{
    int value = g_headless.load();
    if (value < 0)
    {
        int decided = HeadlessFromEnvironment() ? 1 : 0;
        // The exchange succeeds only while the flag is still -1, so a value stored meanwhile by
        // another thread wins, and the reload returns it.
        g_headless.compare_exchange_strong(value, decided);
        return g_headless.load() == 1;
    }
    return value == 1;
}

void SetHeadless(bool headless)
{
    g_headless = headless ? 1 : 0;
}

std::string GetExecutableDir()
{
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
    // treated as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size())
        return "./";
    path.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "./";
    // The slash is kept: "/opt/app/tool" becomes "/opt/app/".
    path.resize(slash + 1);
    return path;
}

void SetHeadlessChoice(std::optional<int> position)
{
    std::lock_guard lock(g_mutex);
    g_headlessChoice = position;
}

std::optional<int> GetHeadlessChoice()
{
    std::lock_guard lock(g_mutex);
    return g_headlessChoice;
}

void SetSnapshotPath(std::string path)
{
    std::lock_guard lock(g_mutex);
    g_snapshotPath = std::move(path);
}

const std::string& GetSnapshotPath()
{
    // A reference is the header's contract; the path is set once at start, before anyone reads it.
    std::lock_guard lock(g_mutex);
    return g_snapshotPath;
}
} // namespace platform
