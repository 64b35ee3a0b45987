#include "host/Launcher.h"

#include "platform/Log.h"
#include "platform/Process.h"

#include <QLibraryInfo>
#include <QString>

#include <dlfcn.h>

#include <cstdlib>
#include <utility>

namespace Host
{

namespace
{
// The launcher's own reference to the plug-in, which a forked phone drops once it holds its own.
void* g_preloadedPlugin = nullptr;

// What every phone would otherwise load and parse by itself. Nothing here starts a thread or opens a
// connection: a fork copies only the calling thread, and a display connection cannot be shared.
void Preload(const std::string& exeDir, const char* pluginFile, bool headless)
{
    // The plug-in, relocated once (its recorder finds each phone's slot after the fork).
    g_preloadedPlugin = dlopen((exeDir + pluginFile).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (g_preloadedPlugin == nullptr)
        LogLine("cannot preload %s (each phone loads it itself): %s", pluginFile, dlerror());
    // Qt's platform plug-in, loaded again by each phone's application object: the same handle then.
    const QString platform =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) +
        (headless ? QStringLiteral("/platforms/libqoffscreen.so") : QStringLiteral("/platforms/libqxcb.so"));
    if (dlopen(platform.toLocal8Bit().constData(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
        LogLine("cannot preload %s: %s", qPrintable(platform), dlerror());
    // The font configuration (its XML files and caches), which Qt's font database otherwise reads in
    // every process; fontconfig is loaded with Qt's GUI library.
    using FcInitFunction = int (*)();
    if (auto fcInit = reinterpret_cast<FcInitFunction>(dlsym(RTLD_DEFAULT, "FcInit")); fcInit != nullptr)
        fcInit();
}

} // namespace

void ReleasePreloadedPlugin()
{
    if (g_preloadedPlugin != nullptr)
        dlclose(std::exchange(g_preloadedPlugin, nullptr));
}

void RunLauncher(const std::string& exeDir, const char* pluginFile, bool headless, int argc, char** argv)
{
    const int exitCode =
        platform::ServeLaunchRequests(argc, argv, RunPhone, [&] { Preload(exeDir, pluginFile, headless); });
    // Nothing of the launcher needs unwinding (its log lines are written as they come), and the
    // preloaded plug-in's objects must not outlive the platform's at exit: the launcher ends here.
    std::_Exit(exitCode);
}

} // namespace Host
