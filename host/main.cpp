// orva: the client host. Loads libi4700ORVA.so from its own folder and drives one emulated phone:
// ConfigInit, Init, SetEventSink, Connect, then the event loop; at the end Term, Release, unload.
#include "host/HostEventSink.h"
#include "host/HostLog.h"
#include "host/HostOptions.h"
#include "host/HostResults.h"
#include "host/HostWindow.h"
#include "host/Launcher.h"
#include "host/PluginLibrary.h"

#include "common/results/ResultsArea.h"

#include "platform/App.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Profile.h"
#include "platform/StopSignal.h"
#include "platform/UserFolders.h"

#include <QApplication>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

using namespace Host;

namespace
{
constexpr const char* kPluginFile = "libi4700ORVA.so";
constexpr const char* kSettingsSection = "Settings";

// The tester's mosaic asks for this phone with a signal of its own; the handler only counts it into
// this eventfd, which the event loop reads (a request that comes while Connect holds the main thread
// is served once Connect has returned).
int g_bringForwardFd = -1;

void OnBringForwardSignal(int)
{
    const int saved = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_bringForwardFd, &one, sizeof one);
    errno = saved;
}

bool InstallBringForwardHandler()
{
    g_bringForwardFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_bringForwardFd < 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnBringForwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(Results::kBringForwardSignal, &action, nullptr) == 0;
}

// The tester's mosaic asks for this phone: every window of the process (the host's own first, then
// the plug-in's session window above it) comes forward, as far as the window system lets a process
// raise its own windows.
void BringWindowsForward(QWidget& hostWindow)
{
    LogLine("bringing the windows forward (asked by the tester)");
    std::vector<QWidget*> windows{&hostWindow};
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (widget != &hostWindow && widget->isVisible() && widget->isWindow())
            windows.push_back(widget);
    }
    for (QWidget* window : windows)
    {
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
    }
}

int ExitCodeOf(int signal)
{
    return signal == SIGINT ? kExitSigInt : kExitSigTerm;
}

const char* SignalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

struct ServerAddress
{
    std::uint32_t nAddress = 0; // host byte order
    int nPort = 0;
    std::string strText;
};

bool ReadServer(const CProfile& profile, ServerAddress& server, std::string& error)
{
    if (!profile.CanRead())
    {
        error = "cannot read the settings file " + profile.GetPath();
        return false;
    }
    const std::string ip = profile.GetProfileString(kSettingsSection, "ServerIP");
    in_addr addr{};
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &addr) != 1)
    {
        error = "the settings file " + profile.GetPath() + " has no usable \"ServerIP\" in section \"" +
                kSettingsSection + "\" (found \"" + ip + "\")";
        return false;
    }
    const int port = profile.GetProfileInt(kSettingsSection, "ServerPort", -1);
    if (port < 1 || port > 65535)
    {
        error = "the settings file " + profile.GetPath() + " has no usable \"ServerPort\" in section \"" +
                kSettingsSection + "\" (1 to 65535)";
        return false;
    }
    server.nAddress = ntohl(addr.s_addr);
    server.nPort = port;
    server.strText = ip + ":" + std::to_string(port);
    return true;
}
} // namespace

int Host::RunPhone(int argc, char** argv)
{
    SetLogProgramName("orva");
    InstallHostLog(Results::PhoneFromEnvironment());
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(argc, argv, options, error))
    {
        std::fprintf(stderr, "orva: %s (see orva --help)\n", error.c_str());
        return kExitUsage;
    }
    if (options.bHelp)
    {
        std::fputs(HostUsage(), stdout);
        return kExitWindowClosed;
    }
    if (options.bLauncher)
        RunLauncher(platform::GetExecutableDir(), kPluginFile, options.bHeadless, argc, argv);
    // SIGTERM and SIGINT end the host through its clean path in every state: the plug-in's waits in
    // Connect end on them, and the event loop watches the same stop descriptor.
    if (!platform::InstallStopSignalHandlers() || !InstallBringForwardHandler())
    {
        LogLine("cannot install the signal handlers: %s", std::strerror(errno));
        return kExitUsage;
    }
    // A peer that closed its socket must give an error on the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Settings first: a host that cannot connect anywhere says so before it starts anything.
    const std::string exeDir = platform::GetExecutableDir();
    SetAppProfilePath(options.strSettings.empty() ? platform::DefaultSettingsFile(exeDir, "settings.ini")
                                                  : options.strSettings);
    ServerAddress server;
    if (!ReadServer(GetAppProfile(), server, error))
    {
        LogLine("%s", error.c_str());
        return kExitSettings;
    }

    if (!CheckRecordPath(options, error))
    {
        LogLine("%s", error.c_str());
        return kExitRecord;
    }

    // Before the plug-in loads: its recorder finds the area through the environment.
    CHostResults results;
    if (!options.strResults.empty())
    {
        if (!results.Create(options.strResults, !options.strScript.empty(), error))
        {
            LogLine("%s", error.c_str());
            return kExitResults;
        }
        SetLogPhone(1);
        results.SetRun(server.strText, GetAppProfile().GetProfileInt(kSettingsSection, "SetType", 3815));
    }

    // The application object exists before the plug-in is loaded: a message box at load needs it.
    platform::SelectQtPlatform(options.bHeadless);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false); // only the host's own window ends the host
    if (options.nAnswer)
        platform::SetScriptedMessageBoxAnswer(*options.nAnswer);
    if (options.bChooseSet)
        platform::SetHeadlessChoice(options.nChoice);
    if (!options.strSnapshot.empty())
        platform::SetSnapshotPath(options.strSnapshot);

    CHostWindow window;
    window.SetServer(QString::fromStdString(server.strText));
    // With one-time connection, Connect blocks until the tester's Connect: the window says so, and is
    // painted before, since nothing repaints it while Connect waits.
    const bool waitsForConnect =
        GetAppProfile().GetProfileString(kSettingsSection, "OneTimeConnection") == "true";
    window.SetState(waitsForConnect ? QString::fromLatin1(kWaitingForConnect) : QStringLiteral("connecting"));
    window.PlaceFromEnvironment();
    window.ShowPainted();

    ExportScriptOptions(options);
    CPluginLibrary library;
    if (!library.Open(exeDir + kPluginFile, error))
    {
        LogLine("%s", error.c_str());
        results.Write(kExitPlugin);
        return kExitPlugin;
    }
    ReleasePreloadedPlugin();
    library.ConfigInit(nullptr);
    C4700Plugin* plugin = nullptr;
    library.Init(&plugin);
    if (plugin == nullptr)
    {
        LogLine("%s gave no plug-in object", kPluginFile);
        library.Term();
        results.Write(kExitPlugin);
        return kExitPlugin;
    }
    LogLine("loaded %s: %s — %s", kPluginFile, qPrintable(plugin->GetName()),
            qPrintable(plugin->GetDescription()));

    CHostEventSink sink(options.refusedCodes);
    sink.SetShowEvent([&window](const QString& line) { window.AddEvent(line); });
    plugin->SetEventSink(&sink);
    window.SetPosChangedHandler(
        [plugin](HWND hWnd, int state, const QRect& frame) {
            plugin->OnHostWindowPosChanged(hWnd, state, frame.x(), frame.y(), frame.width(), frame.height());
        });

    // The descriptor stays readable once stopped: the notifier fires once and is then switched off.
    QSocketNotifier stopNotifier(platform::StopSignalFd(), QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app,
                     [&stopNotifier]
                     {
                         stopNotifier.setEnabled(false);
                         const int signal = platform::StopSignal();
                         LogLine("ending on %s", SignalName(signal));
                         QCoreApplication::exit(ExitCodeOf(signal));
                     });

    QSocketNotifier bringForwardNotifier(g_bringForwardFd, QSocketNotifier::Read);
    QObject::connect(&bringForwardNotifier, &QSocketNotifier::activated, &app,
                     [&window]
                     {
                         std::uint64_t count = 0;
                         if (::read(g_bringForwardFd, &count, sizeof count) == sizeof count)
                             BringWindowsForward(window);
                     });

    LogLine("connecting to %s", server.strText.c_str());
    const int opened = plugin->Connect(server.nAddress, server.nPort, window.GetWnd());
    LogLine("Connect returned %d", opened);
    int exitCode = 0;
    if (platform::IsStopRequested())
    {
        // Connect's waits ended on the signal: no event loop, the same unwinding as after one.
        stopNotifier.setEnabled(false);
        exitCode = ExitCodeOf(platform::StopSignal());
        LogLine("ending on %s while connecting", SignalName(platform::StopSignal()));
    }
    else
    {
        window.SetState(opened ? QStringLiteral("application shown")
                               : QStringLiteral("no application screen"));
        exitCode = app.exec();
    }
    // Before the plug-in goes: the summary shows the state the phone ended the run in.
    results.Write(exitCode);

    window.SetPosChangedHandler({});
    LogLine("Term, Release and unload");
    library.Term();
    plugin->Release(); // the host holds no reference of its own: this destroys the controller
    plugin = nullptr;
    library.Close();
    LogLine("ended (exit code %d)", exitCode);
    return exitCode;
}

int main(int argc, char** argv)
{
    return RunPhone(argc, argv);
}
