#include "tester/HeadlessRun.h"

#include "platform/Log.h"
#include "platform/Profile.h"
#include "platform/Sync.h"
#include "tester/ClientProcesses.h"
#include "tester/TesterSettings.h"

#include <csignal>
#include <cstdio>
#include <ctime>

#include <atomic>
#include <chrono>
#include <thread>

using namespace TesterSettings;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr const char* kConnectEventName = "ConnectToORVA";
constexpr const char* kRunGuardName = "ORVA Tester Dialog Run";
constexpr auto kLaunchPause = std::chrono::milliseconds(100);
constexpr auto kCountingPeriod = std::chrono::milliseconds(100);
constexpr auto kConnectPulse = std::chrono::milliseconds(1000);
constexpr auto kReportPeriod = std::chrono::seconds(1);
// How long Close All may take before the run gives up waiting for the count to reach 0.
constexpr auto kCloseAllWait = std::chrono::seconds(15);
constexpr int kInterruptedStatus = 130;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int)
{
    g_interrupted = 1;
}
} // namespace

CHeadlessRun::CHeadlessRun(const TesterOptions& options, CProfile& profile, CClientProcesses& processes)
    : m_options(options), m_profile(profile), m_processes(processes)
{
}

bool CHeadlessRun::Interrupted() const
{
    return g_interrupted != 0;
}

void CHeadlessRun::Report(int count)
{
    std::printf("Launched: %d\n", count);
    std::fflush(stdout);
    m_nLastPrinted = count;
}

void CHeadlessRun::ApplySettings()
{
    auto write = [this](std::string_view key, std::string_view value)
    {
        if (!m_profile.WriteProfileString(kSection, key, value))
            LogLine("cannot write %.*s to %s", static_cast<int>(key.size()), key.data(),
                    m_profile.GetPath().c_str());
    };
    if (m_options.strServer)
        write(kServerIP, *m_options.strServer);
    if (m_options.strPort)
        write(kServerPort, *m_options.strPort);
    if (m_options.nCopies)
        write(kNumberCopies, std::to_string(*m_options.nCopies));
    if (m_options.nType)
        write(kSetType, std::to_string(*m_options.nType));
    if (m_options.bLightClient)
        write(kUseLightClient, BoolText(*m_options.bLightClient));
    if (m_options.strDefaultApp)
        write(kDefaultApp, *m_options.strDefaultApp);
    if (m_options.bOneTimeConnection)
        write(kOneTimeConnection, BoolText(*m_options.bOneTimeConnection));
}

int CHeadlessRun::Run()
{
    bool alreadyRunning = false;
    std::unique_ptr<CNamedEvent> guard = CNamedEvent::Create(kRunGuardName, false, false, &alreadyRunning);
    if (alreadyRunning)
    {
        LogLine("another ORVA tester is running; this one ends");
        return 1;
    }
    // Before any client starts, so the clients find it with its manual reset.
    std::unique_ptr<CNamedEvent> connectEvent = CNamedEvent::Create(kConnectEventName, true, false);
    if (!connectEvent)
        LogLine("cannot create the connect event \"%s\"", kConnectEventName);

    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ApplySettings();
    m_processes.SetSnapshotCopies(m_options.nSnapshots);
    const int copies = LeadingNumber(m_profile.GetProfileString(kSection, kNumberCopies), kMaxCopies);
    LogLine("starting %d copies of %s", copies, m_processes.GetHostPath().c_str());
    for (int i = 0; i < copies && !Interrupted(); ++i)
    {
        if (m_processes.Launch() < 0)
            LogLine("client host %d of %d did not start", i + 1, copies);
        std::this_thread::sleep_for(kLaunchPause);
    }

    bool reached = false;
    bool connected = false;
    Clock::time_point connectResetAt{};
    Clock::time_point nextReport = Clock::now();
    const Clock::time_point end = Clock::now() + std::chrono::seconds(m_options.nRunSeconds);
    while (!Interrupted())
    {
        const Clock::time_point now = Clock::now();
        const std::optional<int> count = m_processes.Count();
        if (!count)
            std::printf("Error calculating\n");
        else
        {
            if (*count != m_nLastPrinted || now >= nextReport)
            {
                Report(*count);
                nextReport = now + kReportPeriod;
            }
            reached = reached || *count >= copies;
            if (m_options.bConnect && !connected && *count >= copies && connectEvent)
            {
                LogLine("every copy runs: connect");
                // Wall-clock time, so a benchmark can set it against the server's times; taken
                // before the event is set, since the first copies answer within microseconds.
                timespec setAt{};
                clock_gettime(CLOCK_REALTIME, &setAt);
                connectEvent->SetEvent();
                std::printf("Connect set at %lld\n",
                            static_cast<long long>(setAt.tv_sec) * 1000 + setAt.tv_nsec / 1000000);
                std::fflush(stdout);
                connectResetAt = now + kConnectPulse;
                connected = true;
            }
        }
        if (connected && connectEvent && connectResetAt != Clock::time_point{} && now >= connectResetAt)
        {
            connectEvent->ResetEvent();
            connectResetAt = {};
        }
        if (now >= end && (connectResetAt == Clock::time_point{}))
            break;
        std::this_thread::sleep_for(kCountingPeriod);
    }
    if (connectEvent)
        connectEvent->ResetEvent();

    if (Interrupted())
    {
        LogLine("interrupted: closing the copies this run started");
        m_processes.TerminateStarted();
        m_processes.Count(); // reaps them
        return kInterruptedStatus;
    }

    // Close All.
    m_processes.TerminateAll();
    const Clock::time_point closeEnd = Clock::now() + kCloseAllWait;
    for (;;)
    {
        const std::optional<int> count = m_processes.Count();
        if (count && *count != m_nLastPrinted)
            Report(*count);
        if ((count && *count == 0) || Clock::now() >= closeEnd || Interrupted())
            break;
        std::this_thread::sleep_for(kCountingPeriod);
    }
    if (m_nLastPrinted != 0)
        LogLine("after Close All %d copies still run", m_nLastPrinted);
    return reached ? 0 : 1;
}
