// A stand-in for the client host in the tester's process tests: it takes the host's command line,
// waits for the connect signal when the settings ask for one-time connection, and then runs until it
// is terminated (at most two minutes, so a lost stand-in ends by itself). Each step is one line on
// standard output, which the tester sends to the host's log file. In the run's results it plays a
// phone that receives its application list as soon as it may connect.
#include "common/results/PhoneRecorder.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "platform/Sync.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace
{
constexpr int kConnectWaitMs = 60000;
constexpr time_t kLifetimeSeconds = 120;

void Say(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}
int StandInMain(int argc, char** argv);
} // namespace

// Started as the host's launcher, it forks one stand-in per request, as the host does.
int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--launcher")
        return platform::ServeLaunchRequests(argc, argv, StandInMain, {});
    return StandInMain(argc, argv);
}

namespace
{
int StandInMain(int argc, char** argv)
{
    // Blocked before anything else, so a SIGTERM that comes early is still waited for below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    std::string settings;
    bool headless = false;
    bool phone = false;
    std::string snapshot;
    std::string user; // what the host's user would be: --script FILE or --record FILE
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "--settings" && i + 1 < argc)
            settings = argv[++i];
        else if (arg == "--headless")
            headless = true;
        else if (arg == "phone")
            phone = true;
        else if (arg == "--snapshot" && i + 1 < argc)
            snapshot = argv[++i];
        else if ((arg == "--script" || arg == "--record") && i + 1 < argc)
            user += std::string(arg.substr(2)) + "=" + argv[++i] + "\n";
    }
    std::printf("started settings=%s headless=%d phone=%d\n", settings.c_str(), headless ? 1 : 0,
                phone ? 1 : 0);
    if (!snapshot.empty())
        std::printf("snapshot=%s\n", snapshot.c_str());
    std::printf("%s", user.c_str());
    std::fflush(stdout);
    Results::CPhoneRecorder& recorder = Results::CPhoneRecorder::Get();
    std::printf("results slot=%d server=%s\n", recorder.PhoneIndex(),
                settings.empty() ? "" : CProfile(settings).GetProfileString("Settings", "ServerIP").c_str());
    if (const char* rect = std::getenv(Results::kTesterRectVariable))
        std::printf("tester-rect=%s\n", rect);
    std::fflush(stdout);
    // A test changes what phone K does by leaving "stand-in-end-K" beside the settings: "kill" ends it
    // by SIGKILL, a number is its exit code (both after saying the file's second line, or a line of
    // its own, as its last error); "hold" makes it outlive the first SIGTERM; "gate" keeps it from
    // reaching its wait for Connect until "stand-in-go-K" is there too.
    const std::string folder = settings.substr(0, settings.rfind('/') + 1);
    const std::string index = std::to_string(recorder.PhoneIndex());
    bool hold = false;
    if (std::FILE* end = std::fopen((folder + "stand-in-end-" + index).c_str(), "r"))
    {
        char how[16] = {};
        char said[256] = {};
        const bool read = std::fgets(how, sizeof how, end) != nullptr;
        const bool sayIt = std::fgets(said, sizeof said, end) != nullptr;
        std::fclose(end);
        const std::string_view word(how);
        hold = word.starts_with("hold");
        if (word.starts_with("gate"))
        {
            for (int i = 0; i < kConnectWaitMs / 10; ++i)
            {
                if (std::FILE* go = std::fopen((folder + "stand-in-go-" + index).c_str(), "r"))
                {
                    std::fclose(go);
                    break;
                }
                const timespec pause = {0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        else if (!hold)
        {
            std::fputs(sayIt ? said : "error: the test ends this stand-in early\n", stdout);
            std::fflush(stdout);
            if (read && word.starts_with("kill"))
                std::raise(SIGKILL);
            return std::atoi(how);
        }
    }

    if (!settings.empty() && CProfile(settings).GetProfileString("Settings", "OneTimeConnection") == "true")
    {
        recorder.SetState(Results::PhoneState::Waiting);
        std::unique_ptr<CNamedEvent> connect = CNamedEvent::Open("ConnectToORVA");
        if (!connect)
            Say("no connect event");
        else
        {
            Say("waiting for connect");
            const bool released = connect->Wait(kConnectWaitMs);
            if (released)
                recorder.Released();
            Say(released ? "released" : "not released");
        }
    }
    recorder.Mark(Results::Milestone::ListReceived);
    recorder.SetState(Results::PhoneState::Idle);
    Say("running");

    timespec lifetime = {kLifetimeSeconds, 0};
    int sig = sigtimedwait(&stop, nullptr, &lifetime);
    if (sig > 0 && hold)
    {
        std::printf("holding on after signal %d\n", sig);
        std::fflush(stdout);
        sig = sigtimedwait(&stop, nullptr, &lifetime);
    }
    if (sig > 0)
        std::printf("terminated by signal %d\n", sig);
    else
        Say("lifetime over");
    return 0;
}
} // namespace
