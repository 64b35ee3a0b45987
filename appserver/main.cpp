// orva-appserver: the phones' peer for the demo, the tests and the benchmarks.
#include "appserver/AppServer.h"
#include "platform/Log.h"
#include "platform/Profile.h"

#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/resource.h>

using namespace AppServer;

namespace
{
// Thousands of phones, two sockets each: take every descriptor the system allows us.
void RaiseDescriptorLimit()
{
    // Raises the soft limit to the hard one, which needs no privilege. A failure is only logged,
    // and the server goes on with fewer descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            LogLine("cannot raise the descriptor limit to %llu",
                    static_cast<unsigned long long>(limit.rlim_max));
    }
}

// The plug-in's shipped defaults, next to this program.
bool ReadDefaultCredentials(SERVER_OPTIONS& options, std::string& error)
{
    std::error_code ec;
    // The link names the running executable, so the file is found from any working directory. If
    // it cannot be read, the current directory is used.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string path = (ec ? std::filesystem::path(".") : exe.parent_path()) / "orva-defaults.ini";
    CProfile profile(path);
    if (!profile.CanRead())
    {
        error = "no --user/--password given and " + path + " cannot be read";
        return false;
    }
    options.strUser = profile.GetProfileString("Settings", "UserName");
    options.strPassword = profile.GetProfileString("Settings", "Password");
    if (options.strUser.empty() || options.strPassword.empty())
    {
        error = "no --user/--password given and " + path + " lacks Settings UserName/Password";
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    SetLogProgramName("orva-appserver");
    SERVER_OPTIONS options;
    std::string error;
    switch (ParseCommandLine(argc, argv, options, error))
    {
    case EParseResult::Help:
        std::fputs(UsageText(), stdout);
        return 0;
    case EParseResult::Error:
        std::fprintf(stderr, "orva-appserver: %s\n", error.c_str());
        return 2;
    case EParseResult::Run:
        break;
    }
    // Testing the user alone is enough, because ParseCommandLine refuses one credential without
    // the other.
    if (!options.bUserGiven && !ReadDefaultCredentials(options, error))
    {
        std::fprintf(stderr, "orva-appserver: %s\n", error.c_str());
        return 2;
    }
    // Writing to a socket whose peer has gone would otherwise end the whole server; now the write
    // fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    // Screens and icons are drawn with Qt; the server never shows a window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps a reference to this count, so it must live as long as app. A count of 1 hides the
    // server's own options from Qt.
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);

    CAppCatalog catalog;
    if (options.strAppsFile.empty())
        catalog.LoadBuiltIn();
    else if (!catalog.Load(options.strAppsFile, error))
    {
        std::fprintf(stderr, "orva-appserver: %s\n", error.c_str());
        return 2;
    }
    CScenario scenario;
    if (!options.strScenarioFile.empty() && !scenario.Load(options.strScenarioFile, error))
    {
        std::fprintf(stderr, "orva-appserver: %s\n", error.c_str());
        return 2;
    }

    // catalog and scenario are moved from and must not be used below.
    CAppServer server(options, std::move(catalog), std::move(scenario));
    if (!server.Listen(error))
    {
        std::fprintf(stderr, "orva-appserver: %s\n", error.c_str());
        return 2;
    }
    // Port() instead of the option, so that port 0 is reported as the port really picked.
    std::printf("listening %s:%u\n", options.strListenHost.c_str(), server.Port());
    // Into a pipe stdout is block buffered; without the flush a process waiting for this line
    // would not see it while the server runs.
    std::fflush(stdout);
    server.Run();
    return 0;
}
