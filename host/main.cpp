// orva: the client host. Loads libi4700ORVA.so from its own folder and drives one emulated phone:
// ConfigInit, Init, SetEventSink, Connect, then the event loop; at the end Term, Release, unload.
#include "host/HostEventSink.h"
#include "host/HostLog.h"
#include "host/HostOptions.h"
#include "host/HostResults.h"
#include "host/HostWindow.h"
#include "host/PluginLibrary.h"

#include "common/results/ResultsArea.h"

#include "platform/App.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Profile.h"

#include <QApplication>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kPluginFile = "libi4700ORVA.so";
constexpr const char* kSettingsSection = "Settings";

// SIGTERM and SIGINT reach the event loop through this pipe: the handler only writes the number.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &number, 1);
    errno = saved;
}

bool InstallSignalPipe()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
           sigaction(Results::kBringForwardSignal, &action, nullptr) == 0;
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

// While Connect blocks the main thread (in the wait for the start event, the list or the screen) no
// event loop reads the signal pipe: this thread does, so SIGTERM and SIGINT still end the host.
class CConnectSignalWatch
{
public:
    explicit CConnectSignalWatch(std::function<void(int)> onSignal)
        : m_stop(::eventfd(0, EFD_CLOEXEC)), m_onSignal(std::move(onSignal))
    {
        if (m_stop >= 0)
            m_thread = std::thread([this] { Run(); });
    }
    // Stops watching; a signal still in the pipe is the event loop's.
    ~CConnectSignalWatch()
    {
        if (m_thread.joinable())
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_stop >= 0)
            ::close(m_stop);
    }

private:
    void Run()
    {
        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {m_stop, POLLIN, 0}};
        for (;;)
        {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            unsigned char number = 0;
            if ((fds[0].revents & POLLIN) != 0 && ::read(g_signalPipe[0], &number, 1) == 1)
                m_onSignal(number);
        }
    }

    int m_stop;
    std::function<void(int)> m_onSignal;
    std::thread m_thread;
};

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

int main(int argc, char** argv)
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
    if (!InstallSignalPipe())
    {
        LogLine("cannot install the signal handlers: %s", std::strerror(errno));
        return kExitUsage;
    }
    // A peer that closed its socket must give an error on the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Settings first: a host that cannot connect anywhere says so before it starts anything.
    const std::string exeDir = platform::GetExecutableDir();
    SetAppProfilePath(options.strSettings.empty() ? exeDir + "settings.ini" : options.strSettings);
    ServerAddress server;
    if (!ReadServer(GetAppProfile(), server, error))
    {
        LogLine("%s", error.c_str());
        return kExitSettings;
    }

    // Before the plug-in loads: its recorder finds the area through the environment.
    CHostResults results;
    if (!options.strResults.empty())
    {
        if (!results.Create(options.strResults, error))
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

    CPluginLibrary library;
    if (!library.Open(exeDir + kPluginFile, error))
    {
        LogLine("%s", error.c_str());
        results.Write(kExitPlugin);
        return kExitPlugin;
    }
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

    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app,
                     [&window]
                     {
                         unsigned char number = 0;
                         if (::read(g_signalPipe[0], &number, 1) != 1)
                             return;
                         if (number == Results::kBringForwardSignal)
                             return BringWindowsForward(window);
                         LogLine("ending on %s", SignalName(number));
                         QCoreApplication::exit(ExitCodeOf(number));
                     });

    LogLine("connecting to %s", server.strText.c_str());
    int opened = 0;
    {
        // The plug-in is in the middle of Connect: it cannot be unwound from here, so the process ends
        // at once, after the results are written.
        CConnectSignalWatch watch(
            [&results](int signal)
            {
                if (signal == Results::kBringForwardSignal)
                    return; // nothing can be raised while Connect holds the main thread
                LogLine("ending on %s while connecting", SignalName(signal));
                results.Write(ExitCodeOf(signal));
                LogLine("ended (exit code %d)", ExitCodeOf(signal));
                ::_exit(ExitCodeOf(signal));
            });
        opened = plugin->Connect(server.nAddress, server.nPort, window.GetWnd());
    }
    LogLine("Connect returned %d", opened);
    window.SetState(opened ? QStringLiteral("application shown") : QStringLiteral("no application screen"));

    const int exitCode = app.exec();
    // Before the plug-in goes: the summary shows the state the phone ended the run in.
    results.Write(exitCode);

    window.SetPosChangedHandler({});
    library.Term();
    plugin->Release(); // the host holds no reference of its own: this destroys the controller
    plugin = nullptr;
    library.Close();
    LogLine("ended (exit code %d)", exitCode);
    return exitCode;
}
