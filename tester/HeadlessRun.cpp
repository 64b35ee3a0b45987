#include "tester/HeadlessRun.h"

#include "common/PrintableText.h"
#include "common/script/UserScript.h"

#include "common/results/MetricsServer.h"
#include "common/results/ResultsArea.h"
#include "common/results/RunHistory.h"
#include "common/results/Thresholds.h"
#include "common/results/outputs/CsvOutput.h"
#include "common/results/outputs/HtmlReport.h"
#include "common/results/outputs/JsonOutput.h"
#include "common/results/outputs/PrometheusOutput.h"
#include "common/results/outputs/TableOutput.h"
#include "platform/Log.h"
#include "platform/Profile.h"
#include "platform/Sync.h"
#include "tester/ClientProcesses.h"
#include "tester/ConnectRelease.h"
#include "tester/DeviceTypes.h"
#include "tester/LiveResults.h"
#include "tester/LiveWebPage.h"
#include "tester/Mosaic.h"
#include "tester/RunSettings.h"
#include "tester/TesterSettings.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace Tester
{

using namespace TesterSettings;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr const char* kConnectEventName = "ConnectToORVA";
constexpr const char* kRunGuardName = "ORVA Tester Dialog Run";
// A slow launch pace still notices Ctrl-C this soon.
constexpr auto kLaunchWaitSlice = std::chrono::milliseconds(100);
constexpr auto kCountingPeriod = std::chrono::milliseconds(100);
// How long the event stays set before the counting loop resets it.
constexpr auto kConnectPulse = std::chrono::milliseconds(1000);
constexpr auto kReportPeriod = std::chrono::seconds(1);
// How long Close All may take before the run gives up waiting for the count to reach 0.
constexpr auto kCloseAllWait = std::chrono::seconds(15);
// Phones named one by one when they did not get what was asked; the rest are counted.
constexpr int kPhonesExplained = 10;

// The first of SIGINT and SIGTERM that came; 0 before.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnSignal(int sig)
{
    if (g_signal == 0)
        g_signal = sig;
}

// A run's id: 128 random bits in hex, so merging can tell the same run given twice.
std::string NewRunId()
{
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i)
    {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
        id += word;
    }
    return id;
}

// The summary with the run's thresholds evaluated on it as it stands.
Results::CRunSummary WithThresholds(Results::CRunSummary summary, const std::vector<std::string>& exprs)
{
    for (const std::string& expr : exprs)
    {
        std::string error;
        if (const std::optional<Results::Threshold> threshold = Results::ParseThreshold(expr, error))
            summary.thresholds.push_back(Results::Evaluate(*threshold, summary));
    }
    return summary;
}

// The hosts' copy of the settings, when the file cannot be written: in a folder of this prefix, the
// tester's pid and a unique part, in the temporary folder.
constexpr std::string_view kRunSettingsPrefix = "orva-run-settings-";

// Removes the settings copies of testers of this user that died before removing theirs.
void RemoveStaleRunSettings(const std::filesystem::path& temp)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temp, error))
    {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kRunSettingsPrefix))
            continue;
        struct stat info = {};
        const pid_t creator = static_cast<pid_t>(std::atol(name.c_str() + kRunSettingsPrefix.size()));
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid() || creator <= 0 || ::kill(creator, 0) == 0 || errno != ESRCH)
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// Stricter than atoi, which would accept leading blanks, a sign or trailing text; an empty string
// gives false.
bool AllDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// What every host is given for the user script; paths made absolute, as a host may start elsewhere.
std::vector<std::string> UserScriptArguments(const TesterOptions& options)
{
    const auto absolute = [](const std::string& path) { return std::filesystem::absolute(path).string(); };
    std::vector<std::string> arguments = {"--script", absolute(options.strScript)};
    if (!options.strData.empty())
    {
        arguments.insert(arguments.end(), {"--data", absolute(options.strData), "--data-offset",
                                           std::to_string(options.nDataOffset)});
        if (options.bDataRandom)
            arguments.emplace_back("--data-random");
    }
    if (options.nIterations)
        arguments.insert(arguments.end(), {"--iterations", std::to_string(*options.nIterations)});
    return arguments;
}
} // namespace

CHeadlessRun::CHeadlessRun(const TesterOptions& options, CProfile& profile, CClientProcesses& processes)
    : m_options(options), m_profile(profile), m_processes(processes)
{
}

CHeadlessRun::~CHeadlessRun()
{
    std::error_code error;
    if (!m_strRunSettingsDir.empty())
        std::filesystem::remove_all(m_strRunSettingsDir, error);
}

bool CHeadlessRun::Interrupted() const
{
    return g_signal != 0;
}

// Flushed by hand, since stdout is block-buffered when it goes to a pipe or file and the lines
// would otherwise show up late.
void CHeadlessRun::Report(int count)
{
    std::printf("Launched: %d\n", count);
    m_nLastPrinted = count;
    ReportProgress();
    std::fflush(stdout);
}

void CHeadlessRun::ReportProgress()
{
    // Once a second on a fixed clock, however often the count changes: a late tick is taken with its
    // own time, and the next one is due on the clock again, not a second after the late one.
    const std::int64_t now = Results::MonotonicNs();
    if (now < m_nNextProgressNs || !m_pLive || !m_pLive->Refresh())
        return;
    constexpr std::int64_t kPeriodNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kReportPeriod).count();
    const std::int64_t due = m_nNextProgressNs == 0 ? now : m_nNextProgressNs;
    m_nNextProgressNs = due + kPeriodNs * (1 + (now - due) / kPeriodNs);
    const Results::MachineSample machine = SampleMachine(static_cast<double>(now - due) / 1e6);
    Results::CRunSummary soFar = m_pLive->Summary();
    soFar.machine = m_machineHealth.Summary();

    std::printf("%s\n", m_pLive->ProgressLine().c_str());
    if (m_pHistory)
        m_pHistory->AddRow(m_pLive->ElapsedSeconds(), soFar, m_pLive->UpdatesPerSecond(), machine);
    if (m_pMetrics)
        m_pMetrics->SetText(Results::PrometheusText(WithThresholds(soFar, m_options.thresholds)));
    if (m_pRunHistory)
    {
        Results::HistoryPoint point =
            Results::HistoryPoint::From(m_pLive->ElapsedSeconds(), soFar, m_pLive->UpdatesPerSecond());
        point.machine = machine;
        m_pRunHistory->Add(std::move(point));
    }
    if (m_pMosaic)
        m_pMosaic->Tick(*m_processes.GetResultsArea(), m_pLive->Hosts());
    UpdateWebPage(soFar, false);
}

void CHeadlessRun::UpdateWebPage(const Results::CRunSummary& summary, bool done)
{
    if (!m_pWeb)
        return;
    if (!m_pWebReport)
        m_pWebReport = MakeReport();
    m_pWeb->Update(*m_pWebReport, summary, m_options.thresholds, m_pLive->ElapsedSeconds(),
                   *m_processes.GetResultsArea(), m_pLive->Hosts(), done);
}

Results::MachineSample CHeadlessRun::SampleMachine(double tickLateMs)
{
    // The phones' loop lag over the second since the last tick: the window of the cumulative histogram.
    const Results::CHistogram& loopLag = m_pLive->Summary().phases[Results::Index(Results::Phase::LoopLag)];
    const double loopLagP99Ms = Results::WindowPercentileUs(loopLag, m_lastLoopLag, 0.99) / 1000.0;
    m_lastLoopLag = loopLag;
    const Results::MachineSample sample = m_machineSampler.Sample(tickLateMs, loopLagP99Ms);
    m_machineHealth.Add(sample);
    return sample;
}

std::string CHeadlessRun::MosaicPng() const
{
    return m_pMosaic ? m_pMosaic->LastPng().toStdString() : std::string();
}

std::string CHeadlessRun::HostSettingsPath() const
{
    // The file the hosts really read: the profile itself, or the temporary copy when the flags
    // could not be saved there. Code that needs the run's effective settings has to go through
    // this path and not through m_profile.
    return m_strRunSettingsFile.empty() ? m_profile.GetPath() : m_strRunSettingsFile;
}

bool CHeadlessRun::ApplySettings()
{
    std::vector<std::pair<std::string_view, std::string>> flags;
    if (m_options.strServer)
        flags.emplace_back(kServerIP, *m_options.strServer);
    if (m_options.strPort)
        flags.emplace_back(kServerPort, *m_options.strPort);
    if (m_options.nCopies)
        flags.emplace_back(kNumberCopies, std::to_string(*m_options.nCopies));
    if (m_options.nType)
        flags.emplace_back(kSetType, std::to_string(*m_options.nType));
    if (m_options.bLightClient)
        flags.emplace_back(kUseLightClient, BoolText(*m_options.bLightClient));
    if (m_options.strDefaultApp)
        flags.emplace_back(kDefaultApp, *m_options.strDefaultApp);
    if (m_options.bOneTimeConnection)
        flags.emplace_back(kOneTimeConnection, BoolText(*m_options.bOneTimeConnection));

    bool saved = true;
    for (const auto& [key, value] : flags)
        saved = !m_options.bNoSave && m_profile.WriteProfileString(kSection, key, value) && saved;
    if (saved)
        return true;

    // The flags hold for this run all the same: the hosts get a copy of the settings that has them,
    // in a folder of its own that goes with everything the settings' writer puts beside it.
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    RemoveStaleRunSettings(temp);
    std::string folder =
        (temp / (std::string(kRunSettingsPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(folder.data()))
    {
        LogLine("cannot save the run's settings to %s, nor to a copy for the hosts",
                m_profile.GetPath().c_str());
        return false;
    }
    m_strRunSettingsDir = folder;
    const std::string path = folder + "/" + std::string(kSettingsFileName);
    m_strRunSettingsFile = path;
    std::error_code error;
    if (m_profile.CanRead())
        std::filesystem::copy_file(m_profile.GetPath(), path,
                                   std::filesystem::copy_options::overwrite_existing, error);
    CProfile copy(path);
    for (const auto& [key, value] : flags)
    {
        if (!copy.WriteProfileString(kSection, key, value))
        {
            LogLine("cannot save the run's settings to %s, nor to a copy for the hosts",
                    m_profile.GetPath().c_str());
            return false;
        }
    }
    LogLine(m_options.bNoSave ? "--no-save: %s stays as it is; the hosts read %s"
                              : "cannot save the run's settings to %s; this run uses them all the same (the "
                                "hosts read %s)",
            m_profile.GetPath().c_str(), path.c_str());
    return true;
}

std::optional<std::string> CHeadlessRun::CheckSettings() const
{
    const CProfile hosts(HostSettingsPath());
    const std::string where = " in " + m_profile.GetPath();
    const std::string ip = hosts.GetProfileString(kSection, kServerIP);
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1)
        return "ServerIP \"" + ip + "\"" + where + " is not an IPv4 address (set it with --server A.B.C.D)";
    const std::string port = hosts.GetProfileString(kSection, kServerPort);
    if (!AllDigits(port) || port.size() > 5 || std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535)
        return "ServerPort \"" + port + "\"" + where +
               " is not a port from 1 to 65535 (set it with --port N)";
    const std::string type = hosts.GetProfileString(kSection, kSetType);
    if (!type.empty() &&
        (!AllDigits(type) || type.size() > 5 || !ORVA::FindDeviceModel(std::atoi(type.c_str()))))
        return "SetType \"" + type + "\"" + where + " is not a known code: " + DeviceModelList() +
               " (set it with --type)";
    const std::string app = hosts.GetProfileString(kSection, kDefaultApp);
    if (!app.empty() && (!AllDigits(app) || app.size() > 9))
        return "DefaultApp \"" + app + "\"" + where +
               " is not an application number (set it with --default-app N)";
    return std::nullopt;
}

bool CHeadlessRun::StartResults(int copies, std::string& error, int& exitCode)
{
    exitCode = kNotStarted;
    // Hosts of a tester that died would wait for Connect with this run's phones and be released by it.
    m_processes.CloseHostsOfAreas(Results::CResultsArea::RemoveStale());
    // A picture per phone only when a mosaic is drawn from them, a script region only when the phones
    // have a user: a plain run stays small.
    std::shared_ptr<Results::CResultsArea> area = Results::CResultsArea::Create(
        std::max(copies, 1),
        {m_options.strMosaicFile.empty() ? Results::Pictures::None : Results::Pictures::ForMosaic,
         m_options.strScript.empty() ? Results::ScriptRegions::None : Results::ScriptRegions::PerPhone});
    if (!area)
    {
        error = "cannot make the run's results area (see above)";
        return false;
    }
    m_processes.BeginRun(area);
    const CProfile hosts(HostSettingsPath());
    m_run.copies = copies;
    m_run.startedAtMs = Results::WallMs();
    m_run.server =
        hosts.GetProfileString(kSection, kServerIP) + ":" + hosts.GetProfileString(kSection, kServerPort);
    // As the hosts read it, so the summary names the type the phones were.
    m_run.type = hosts.GetProfileInt(kSection, kSetType, ORVA::kDefaultDeviceType);
    m_run.id = NewRunId();
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    m_run.name = m_options.strName.empty() ? std::string(name) : m_options.strName;
    m_nOriginNs = Results::MonotonicNs();
    m_pLive = std::make_unique<CLiveResults>(m_processes, m_run, m_nOriginNs);
    if (!m_options.strMosaicFile.empty())
        m_pMosaic = std::make_unique<CMosaicFile>(m_options.strMosaicFile);
    if (!m_options.strReportFile.empty() || !m_options.strWeb.empty())
        m_pRunHistory = std::make_unique<Results::CRunHistory>();
    if (!m_options.strWeb.empty())
    {
        m_pWeb = CLiveWebPage::Start(m_options.strWeb, m_options.bWebAnyAddress, error);
        if (!m_pWeb)
            return false;
        std::printf("Web page on http://%s:%d/\n",
                    m_options.strWeb.substr(0, m_options.strWeb.rfind(':')).c_str(), m_pWeb->GetPort());
        std::fflush(stdout);
    }
    if (!m_options.strMetrics.empty())
    {
        m_pMetrics =
            Results::CMetricsServer::Start(m_options.strMetrics, m_options.bMetricsAnyAddress, error);
        if (!m_pMetrics)
            return false;
        std::printf("Metrics on http://%s:%d/metrics\n",
                    m_options.strMetrics.substr(0, m_options.strMetrics.rfind(':')).c_str(),
                    m_pMetrics->GetPort());
        std::fflush(stdout);
    }
    // The last step that can fail, as it is the first to leave a file: a run that does not start
    // leaves none.
    if (!m_options.strCsvPrefix.empty())
    {
        m_pHistory = std::make_unique<Results::CHistoryCsv>(m_options.strCsvPrefix + "_history.csv");
        if (!m_pHistory->Open())
        {
            exitCode = kBadSettings;
            error = m_pHistory->Error();
            return false;
        }
    }
    return true;
}

CHeadlessRun::Stage CHeadlessRun::NextStage(Stage stage, Event event, ReleaseBy releaseBy)
{
    if (stage == Stage::Closing)
        return event == Event::Closed ? Stage::Done : Stage::Closing;
    if (stage == Stage::Done)
        return Stage::Done;
    switch (event)
    {
    case Event::Signal:
    case Event::ReleaseFailed:
        return Stage::Closing;
    case Event::TimeUp:
        return stage == Stage::Connected ? Stage::Closing : stage;
    case Event::Released:
        return stage == Stage::Connected ? stage : Stage::Connected;
    case Event::LaunchEnded:
        if (stage != Stage::Launching)
            return stage;
        return releaseBy == ReleaseBy::None ? Stage::Connected : Stage::WaitingForConnect;
    case Event::CopiesReady:
        return stage == Stage::WaitingForConnect && releaseBy == ReleaseBy::Direct ? Stage::Connected : stage;
    case Event::Tick:
    case Event::Closed:
        break;
    }
    return stage;
}

CHeadlessRun::ReleaseBy CHeadlessRun::HowConnectIsSet() const
{
    if (m_options.nReleaseAtUs)
        return ReleaseBy::Instant;
    if (m_options.barrier)
        return ReleaseBy::Barrier;
    return m_options.bConnect ? ReleaseBy::Direct : ReleaseBy::None;
}

int CHeadlessRun::SignalExitCode()
{
    switch (g_signal)
    {
    case SIGINT:
        return kInterrupted;
    case SIGTERM:
        return kTerminated;
    default:
        return 0;
    }
}

int CHeadlessRun::Run()
{
    bool alreadyRunning = false;
    std::unique_ptr<CNamedEvent> guard = CNamedEvent::Create(kRunGuardName, false, false, &alreadyRunning);
    if (alreadyRunning)
    {
        LogLine("another ORVA tester is running; this one ends");
        return kNotStarted;
    }
    if (!ApplySettings())
        return kBadSettings;
    if (const std::optional<std::string> wrong = CheckSettings())
    {
        LogLine("%s; nothing started", wrong->c_str());
        return kBadSettings;
    }
    if (const std::optional<std::string> wrong = CheckUserScript())
    {
        LogLine("%s; nothing started", wrong->c_str());
        return kBadSettings;
    }
    for (const std::string& line :
         DescribeRunSettings(CProfile(HostSettingsPath()), m_options, m_profile.GetPath()))
        LogLine("%s", line.c_str());
    m_processes.SetSettingsPath(HostSettingsPath());
    const CProfile hostSettings(HostSettingsPath());
    // The copies asked for on the command line hold whatever the settings file kept.
    m_nCopies = m_options.nCopies
                    ? *m_options.nCopies
                    : LeadingNumber(hostSettings.GetProfileString(kSection, kNumberCopies), kMaxCopies);
    if (m_nCopies <= 0)
    {
        LogLine("%s is 0 in %s: a run without phones would show nothing; nothing started (--copies N)",
                std::string(kNumberCopies).c_str(), HostSettingsPath().c_str());
        return Results::ToInt(Results::ExitCode::BadInput);
    }
    m_bPhonesWait = IsTrue(hostSettings.GetProfileString(kSection, kOneTimeConnection));
    // Before any client starts, so the clients find it with its manual reset. Without it the phones
    // would not wait for each other: the run would not be the one asked for.
    m_pConnectEvent = CNamedEvent::Create(kConnectEventName, true, false);
    if (!m_pConnectEvent)
    {
        LogLine("cannot create the connect event \"%s\" (see above); nothing started", kConnectEventName);
        return kNotStarted;
    }
    if (!m_options.strScript.empty())
    {
        m_pUsersStop = CNamedEvent::Create(ORVA::Script::kUsersStopEvent, true, false);
        if (!m_pUsersStop)
        {
            LogLine("cannot create the event \"%s\" (see above); nothing started",
                    ORVA::Script::kUsersStopEvent);
            return kNotStarted;
        }
        m_pUsersStop->ResetEvent(); // one a dead tester left set would stop the users at once
        m_processes.SetHostArguments(UserScriptArguments(m_options));
    }
    std::string error;
    if (int code = 0; !StartResults(m_nCopies, error, code))
    {
        LogLine("%s; nothing started", error.c_str());
        return code;
    }
    // A tester that died while Connect was set leaves it set for whoever opens the event next.
    m_pConnectEvent->ResetEvent();

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    m_pRelease = std::make_unique<CConnectRelease>();
    const ReleaseBy releaseBy = HowConnectIsSet();
    if (releaseBy == ReleaseBy::Instant)
    {
        LogLine("Connect is set at %s", Release::FormatInstant(*m_options.nReleaseAtUs).c_str());
        m_pRelease->StartAtInstant(*m_options.nReleaseAtUs, [this] { return MarkAndSetConnect(); });
    }
    m_processes.SetSnapshotCopies(m_options.nSnapshots);
    LogLine("starting %d copies of %s", m_nCopies, m_processes.GetHostPath().c_str());
    m_firstLaunch = Clock::now();
    m_nextLaunchReport = m_firstLaunch + kReportPeriod;

    for (Stage stage = Stage::Launching; stage != Stage::Done;)
    {
        const Event event = Observe(stage);
        const Stage next = NextStage(stage, event, releaseBy);
        Act(stage, event, next);
        stage = next;
    }
    return m_nExitCode;
}

std::int64_t CHeadlessRun::MarkAndSetConnect()
{
    // Stamped into the area before the event is set, since the first copies wake within
    // microseconds; the wall clock, so testers and the server can be set against each other.
    m_processes.MarkConnect();
    const Release::EpochMicros setAt = Release::WallClockNow();
    m_pConnectEvent->SetEvent();
    return setAt;
}

CHeadlessRun::Event CHeadlessRun::Observe(Stage stage)
{
    if (stage == Stage::Closing)
    {
        // Only the copies this run started after a signal: the user stops this run, not others'.
        m_nExitCode = Finish(m_nCopies, Interrupted());
        return Event::Closed;
    }
    if (Interrupted())
        return Event::Signal;
    if (const std::optional<CConnectRelease::Outcome> outcome = m_pRelease->Finished())
    {
        if (stage != Stage::Connected)
            return outcome->ending == CConnectRelease::Ending::Released ? Event::Released
                                                                        : Event::ReleaseFailed;
    }
    if (stage == Stage::Launching)
    {
        if (m_nLaunched >= m_nCopies || m_bLaunchStopped)
            return Event::LaunchEnded;
        LaunchNextCopy();
        return Event::Tick;
    }
    const Clock::time_point now = Clock::now();
    const std::optional<int> ready = CountAndReport();
    if (stage == Stage::WaitingForConnect)
    {
        if (ready && !m_bReadySeen)
        {
            const bool everyCopy = *ready >= m_nStarted && m_nStarted == m_nCopies;
            // An instant does not wait for copies that never come: only the whole count is told.
            const bool stalled = HowConnectIsSet() != ReleaseBy::Instant &&
                                 now - m_lastGrowth >= std::chrono::seconds(m_options.nConnectAfterSeconds);
            if (everyCopy || stalled)
            {
                m_bReadySeen = true;
                return Event::CopiesReady;
            }
        }
        if (m_pRelease->Started() && HowConnectIsSet() == ReleaseBy::Barrier && now >= m_nextBarrierReport)
        {
            std::printf("waiting at the barrier: %d of %d testers arrived\n", m_pRelease->Arrived(),
                        m_options.nTesters);
            std::fflush(stdout);
            m_nextBarrierReport = now + kReportPeriod;
        }
    }
    else if (m_connectResetAt && now >= *m_connectResetAt)
    {
        // Connect stays set for one pulse, as the dialog's button sets it.
        m_pConnectEvent->ResetEvent();
        m_connectResetAt.reset();
    }
    else if (!m_connectResetAt && now >= m_end)
        return Event::TimeUp;
    // Awake for the once-a-second tick on time, so its lateness is the machine's, not this wait's.
    const std::chrono::nanoseconds untilTick(m_nNextProgressNs - Results::MonotonicNs());
    std::this_thread::sleep_for(
        std::clamp<std::chrono::nanoseconds>(untilTick, std::chrono::nanoseconds(0), kCountingPeriod));
    return Event::Tick;
}

void CHeadlessRun::LaunchNextCopy()
{
    // Each launch at its time from the first, so the pace holds however long a launch takes.
    const Clock::time_point due = m_firstLaunch + m_options.pace.Due(m_nLaunched);
    if (Clock::now() < due)
    {
        // A slow launch pace still notices Ctrl-C and the release instant this soon.
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), kLaunchWaitSlice));
        return;
    }
    ++m_nLaunched;
    m_bLaunchStopped = !m_processes.LaunchCopy(m_nLaunched, m_nCopies, m_nStarted);
    if (Clock::now() >= m_nextLaunchReport)
    {
        std::printf("launching %d/%d\n", m_nLaunched, m_nCopies);
        ReportProgress();
        std::fflush(stdout);
        m_nextLaunchReport = Clock::now() + kReportPeriod;
    }
}

std::optional<int> CHeadlessRun::CountAndReport()
{
    const std::optional<int> count = m_processes.Count();
    if (!count)
    {
        std::printf("Error calculating\n");
        std::fflush(stdout);
        return std::nullopt;
    }
    if (*count != m_nLastPrinted)
        Report(*count);
    else
    {
        ReportProgress();
        std::fflush(stdout);
    }
    const int ready = CopiesReadyOf(*count);
    if (ready > m_nLastReady)
        m_lastGrowth = Clock::now();
    m_nLastReady = ready;
    return ready;
}

int CHeadlessRun::CopiesReadyOf(int running) const
{
    const std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    if (!m_bPhonesWait || !area)
        return running;
    // A phone that has not reached its wait yet would miss a Connect set now.
    int ready = 0;
    for (int i = 0; i < std::min(m_nStarted, area->GetSlotCount()); ++i)
    {
        const Results::PhoneSlot& slot = area->Slot(i);
        ready += slot.pid.load() != 0 &&
                 slot.state.load() != static_cast<std::uint32_t>(Results::PhoneState::Starting);
    }
    return ready;
}

void CHeadlessRun::Act(Stage from, Event event, Stage to)
{
    const Clock::time_point now = Clock::now();
    if (from == Stage::Launching && to != Stage::Launching)
    {
        if (m_nStarted < m_nCopies && event == Event::Released)
            LogLine("the release instant came while launching: %d of %d copies started, the rest are not "
                    "launched",
                    m_nStarted, m_nCopies);
        m_lastGrowth = now;
        m_end = now + std::chrono::seconds(m_options.nRunSeconds);
    }
    if (event == Event::CopiesReady)
    {
        const int ready = std::max(m_nLastReady, 0);
        if (HowConnectIsSet() == ReleaseBy::Instant)
            LogLine("every copy runs: Connect at %s",
                    Release::FormatInstant(*m_options.nReleaseAtUs).c_str());
        else
            SetConnectNow(ready);
    }
    if (event == Event::Released || event == Event::ReleaseFailed)
        ReleaseEnded(*m_pRelease, m_nCopies);
    if (to == Stage::Connected && from != Stage::Connected && event != Event::LaunchEnded)
    {
        m_connectResetAt = now + kConnectPulse;
        // The phones need their time after Connect as much as after the last launch.
        m_end = std::max(m_end, now + std::chrono::seconds(m_options.nRunSeconds));
    }
    if (to == Stage::Closing)
    {
        // A wait still going on (interrupted, or the run ended otherwise) must not set Connect later.
        m_pRelease->Stop();
        m_pConnectEvent->ResetEvent();
    }
}

void CHeadlessRun::SetConnectNow(int ready)
{
    if (ready >= m_nStarted && m_nStarted == m_nCopies)
        LogLine("every copy runs: connect");
    else
        LogLine("connect: %d of %d copies run, %d missing (the count has not grown for %d s)", ready,
                m_nCopies, m_nCopies - std::min(ready, m_nCopies), m_options.nConnectAfterSeconds);
    if (HowConnectIsSet() == ReleaseBy::Barrier)
    {
        LogLine("arriving at the barrier %s, one of %d testers (waiting %d s at most)",
                m_options.barrier->Describe().c_str(), m_options.nTesters, m_options.nBarrierTimeoutSeconds);
        m_pRelease->StartOnBarrier(*m_options.barrier, m_options.nTesters,
                                   std::chrono::seconds(m_options.nBarrierTimeoutSeconds),
                                   [this] { return MarkAndSetConnect(); });
        m_nextBarrierReport = Clock::now() + kReportPeriod;
        return;
    }
    ConnectWasSet(MarkAndSetConnect());
}

// Takes epoch microseconds and keeps them beside a millisecond value. The live results are given
// the updated run here, so fields of m_run that they should show must be filled before the call.
void CHeadlessRun::ConnectWasSet(std::int64_t setAtUs)
{
    m_run.connectAtUs = setAtUs;
    m_run.connectAtMs = setAtUs / 1000;
    m_pLive->Run() = m_run;
    std::printf("Connect set at %lld\n", static_cast<long long>(m_run.connectAtMs));
    std::fflush(stdout);
}

namespace
{
// The "could not run" status of a release together that failed.
Results::ExitCode ReleaseExitCode(const CConnectRelease::Outcome& outcome)
{
    using Results::ExitCode;
    using Failure = Release::CRedisBarrier::Failure;
    if (outcome.ending == CConnectRelease::Ending::TimedOut)
        return ExitCode::BarrierTimedOut;
    switch (outcome.failure)
    {
    case Failure::Unreachable:
        return ExitCode::RedisUnreachable;
    case Failure::LoginRefused:
        return ExitCode::RedisLoginRefused;
    case Failure::NameInUse:
        return ExitCode::RunNameInUse;
    case Failure::None:
    case Failure::Protocol:
        break;
    }
    return ExitCode::BarrierFailed;
}
} // namespace

bool CHeadlessRun::ReleaseEnded(const CConnectRelease& release, int copies)
{
    const CConnectRelease::Outcome outcome = *release.Finished();
    if (outcome.ending != CConnectRelease::Ending::Released)
    {
        if (outcome.ending == CConnectRelease::Ending::Stopped)
            return false;
        m_strReleaseError = outcome.error;
        m_releaseFailure = ReleaseExitCode(outcome);
        LogLine("%s; Connect is not set, closing the copies", outcome.error.c_str());
        return false;
    }
    m_run.releaseBy = m_options.barrier ? "barrier" : "instant";
    m_run.releaseAtMs = outcome.dueUs / 1000;
    m_run.releaseSkewUs = outcome.SkewUs();
    ConnectWasSet(outcome.setUs);
    if (m_options.barrier)
        LogLine("released by the barrier with %d testers: Connect set %lld us later", m_options.nTesters,
                static_cast<long long>(m_run.releaseSkewUs));
    else
        LogLine("released at %s: Connect set %lld us after it", Release::FormatInstant(outcome.dueUs).c_str(),
                static_cast<long long>(m_run.releaseSkewUs));
    if (const std::optional<int> running = m_processes.Count(); running && *running < copies)
        LogLine("released with %d of %d copies running: the others were not waited for", *running, copies);
    return true;
}

bool CHeadlessRun::ScreenAsked() const
{
    const CProfile hosts(HostSettingsPath());
    return LeadingNumber(hosts.GetProfileString(kSection, kDefaultApp), 999999999) != 0;
}

int CHeadlessRun::CountNotAsAsked(const std::vector<Results::PhoneRow>& rows, std::string& why) const
{
    using Results::PhoneState;
    const bool screenAsked = ScreenAsked();
    int notAsAsked = 0;
    for (const Results::PhoneRow& row : rows)
    {
        const bool listReceived = row.milestoneMs[Results::Index(Results::Milestone::ListReceived)] >= 0;
        const bool ok = !row.host.exited && (screenAsked ? row.state == PhoneState::Shown
                                                         : listReceived && row.state != PhoneState::Failed &&
                                                               row.state != PhoneState::Reconnecting &&
                                                               row.state != PhoneState::Ended);
        if (ok)
            continue;
        if (++notAsAsked > kPhonesExplained)
            continue;
        std::string line = "  phone " + std::to_string(row.host.index) + " (pid " +
                           std::to_string(row.host.pid) + "): " + std::string(Results::NameOf(row.state));
        if (row.host.exited)
            line += ", the host ended by itself with " +
                    CClientProcesses::EndText(row.host.exitCode, row.host.exitSignal) +
                    (row.host.lastError.empty() ? "" : ": " + row.host.lastError);
        else
        {
            // What the phone lacks at the end, then the last failure apart: a phone that reconnected
            // recovered from its failure, and that failure is not why it ends without a screen.
            line += ", " + Results::MissingAtEnd(row, screenAsked);
            if (row.lastFailure)
                line += "; last failure " + Results::PhaseNameOf(*row.lastFailure) + " " +
                        Results::CauseName(row.lastFailure->cause) + ": " + row.lastFailure->example +
                        (row.RecoveredFromLastFailure() ? " (connected again after it)" : "");
        }
        why += line + " (log " + row.host.logFile + ")\n";
    }
    if (notAsAsked > kPhonesExplained)
        why += "  and " + std::to_string(notAsAsked - kPhonesExplained) + " more (" +
               (m_options.strCsvPrefix.empty() ? std::string("--csv PREFIX lists every phone")
                                               : "see " + m_options.strCsvPrefix + "_phones.csv") +
               ")\n";
    return notAsAsked;
}

int CHeadlessRun::Finish(int copies, bool interrupted)
{
    if (m_pUsersStop && !interrupted)
        FinishIterations();
    // The phones' states as they were before Close All ends them.
    const std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    const std::vector<Results::HostInfo> hosts = m_processes.Hosts();
    m_run.endedAtMs = Results::WallMs();
    Results::CRunSummary summary = Results::CRunSummary::FromArea(*area, hosts, m_run);
    summary.machine = m_machineHealth.Summary();
    const std::vector<Results::PhoneRow> rows = Results::CRunSummary::PhoneRows(*area, hosts, m_nOriginNs);
    // The mosaic as the phones show it before Close All; a failure counts with the other files'.
    const bool mosaicWritten = !m_pMosaic || m_pMosaic->WriteNow(*area, hosts);
    if (m_pMosaic && mosaicWritten)
        LogLine("mosaic written to %s", m_pMosaic->Path().c_str());

    CloseAll(interrupted);

    Results::Outcome outcome;
    // Read after Close All: a signal that came while the copies closed decides the exit too.
    outcome.stopSignal = g_signal;
    summary = WithThresholds(std::move(summary), m_options.thresholds);
    for (const Results::ThresholdResult& threshold : summary.thresholds)
        outcome.thresholdFailed = outcome.thresholdFailed || !threshold.ok;
    std::string why;
    const int notAsAsked = CountNotAsAsked(rows, why);
    const int missing = copies - static_cast<int>(hosts.size());
    outcome.phonesMissing = notAsAsked > 0 || missing > 0 || !m_strReleaseError.empty();
    outcome.couldNotRun = m_releaseFailure;
    // The summary keeps the verdict on the phones; whether its own files were written is the run's.
    summary.exitCode = Results::ToInt(Results::Verdict(outcome));
    // The final figures, for the scrapes while the files are written and the linger after them.
    if (m_pMetrics)
        m_pMetrics->SetText(Results::PrometheusText(summary));
    const Clock::time_point lingerEnd = Clock::now() + std::chrono::seconds(m_options.nMetricsLingerSeconds);

    // The files first, so the verdict says whether they were written; then the verdict, first of
    // the lines that end the run.
    std::vector<std::string> notWritten;
    Results::Outputs files;
    if (!m_options.strSummaryFile.empty())
        files.push_back(std::make_unique<Results::CJsonOutput>(m_options.strSummaryFile));
    if (m_pRunHistory)
    {
        // The last point is the end of the run, so the charts end where the summary does.
        const double endSeconds = static_cast<double>(Results::MonotonicNs() - m_nOriginNs) / 1e9;
        m_pRunHistory->Add(endSeconds, summary, m_pLive->UpdatesPerSecond());
        m_pRunHistory->CloseWindow(endSeconds, summary); // the run's last, shorter window
        if (!m_options.strReportFile.empty())
            files.push_back(MakeReport());
    }
    UpdateWebPage(summary, true);
    if (!m_options.strCsvPrefix.empty())
        files.push_back(
            std::make_unique<Results::CPhonesCsvOutput>(m_options.strCsvPrefix + "_phones.csv", rows));
    if (!m_options.strCsvPrefix.empty() && !m_options.strScript.empty())
    {
        files.push_back(std::make_unique<Results::CSummaryCsvOutput>(m_options.strCsvPrefix + "_steps.csv",
                                                                     Results::StepsCsvText));
        files.push_back(std::make_unique<Results::CSummaryCsvOutput>(m_options.strCsvPrefix + "_checks.csv",
                                                                     Results::ChecksCsvText));
    }
    if (m_pHistory)
        files.push_back(std::move(m_pHistory));
    for (std::string& error : Results::WriteOutputs(files, summary))
        notWritten.push_back(std::move(error));
    if (!mosaicWritten)
        notWritten.insert(notWritten.begin(), m_pMosaic->Error());
    area->Unlink();
    outcome.outputFailed = !notWritten.empty();

    Results::VerdictFacts facts;
    facts.exitCode = Results::ToInt(Results::Verdict(outcome));
    facts.phonesAsAsked = static_cast<int>(rows.size()) - notAsAsked;
    facts.asked = ScreenAsked() ? "shown" : "with the application list";
    facts.copiesMissing = missing;
    facts.filesNotWritten = notWritten.size();
    std::printf("\n%s\n", Results::VerdictLine(summary, facts).c_str());
    Results::Outputs screen;
    screen.push_back(std::make_unique<Results::CTableOutput>(stdout));
    for (std::string& error : Results::WriteOutputs(screen, summary))
        notWritten.push_back(std::move(error));
    if (missing > 0)
        std::printf("%d of %d copies did not start\n", missing, copies);
    if (notAsAsked > 0)
        std::printf("%d of %d phones did not get what was asked:\n%s", notAsAsked,
                    static_cast<int>(rows.size()), why.c_str());
    if (!m_strReleaseError.empty())
        std::printf("Connect was never set: %s\n", m_strReleaseError.c_str());

    outcome.outputFailed = !notWritten.empty();
    const int exitCode = Results::ToInt(Results::Verdict(outcome));
    if (!notWritten.empty())
    {
        std::printf("%zu output file%s could not be written (an older file is kept):\n", notWritten.size(),
                    notWritten.size() == 1 ? "" : "s");
        for (const std::string& error : notWritten)
            std::printf("  %s\n", error.c_str());
    }
    std::printf("exit code %d\n", exitCode);
    std::fflush(stdout);
    LingerMetrics(lingerEnd);
    return exitCode;
}

void CHeadlessRun::LingerMetrics(Clock::time_point until)
{
    if (!m_pMetrics)
        return;
    if (Clock::now() < until && !Interrupted())
    {
        LogLine(
            "/metrics stays up %lld s more with the final figures (--metrics-linger)",
            static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(until - Clock::now()).count()));
        // A signal ends the wait: the figures were there to scrape since the end of the run.
        while (Clock::now() < until && !Interrupted())
            std::this_thread::sleep_for(std::min<Clock::duration>(kCountingPeriod, until - Clock::now()));
    }
    m_pMetrics.reset();
}

void CHeadlessRun::CloseAll(bool onlyThisRunsCopies)
{
    if (onlyThisRunsCopies)
    {
        LogLine("interrupted: closing the copies this run started");
        const platform::TerminateOutcome outcome = m_processes.TerminateStarted();
        m_processes.Count(); // reaps them
        if (outcome.stillRunning > 0)
            LogLine("%d copies this run started could not be closed", outcome.stillRunning);
        return;
    }
    if (m_options.dRampDownPerSecond)
        CloseAtRate(*m_options.dRampDownPerSecond);
    m_processes.TerminateAll();
    const Clock::time_point closeEnd = Clock::now() + kCloseAllWait;
    for (;;)
    {
        const std::optional<int> count = m_processes.Count();
        if (count && *count != m_nLastPrinted)
        {
            std::printf("Launched: %d\n", *count);
            std::fflush(stdout);
            m_nLastPrinted = *count;
        }
        // A signal now ends the wait, not the closing: the copies have been asked to end already.
        if ((count && *count == 0) || Clock::now() >= closeEnd || Interrupted())
            break;
        std::this_thread::sleep_for(kCountingPeriod);
    }
    if (m_nLastPrinted != 0)
        LogLine("after Close All %d copies still run", m_nLastPrinted);
}

std::optional<std::string> CHeadlessRun::CheckUserScript() const
{
    if (m_options.strScript.empty())
        return std::nullopt;
    if (std::optional<std::string> wrong = ORVA::Script::CUserScript::Check(m_options.strScript))
        return "the script " + m_options.strScript + " cannot run: " + PrintableText(*wrong, 400);
    if (!m_options.strData.empty())
    {
        std::string error;
        if (!ORVA::Script::CPhoneData::Load(m_options.strData, error))
            return "the script's data cannot be read: " + PrintableText(error, 400);
    }
    return std::nullopt;
}

void CHeadlessRun::FinishIterations()
{
    LogLine("the run's time is over: the phones finish their iteration (%d s at most)",
            m_options.nGracefulStopSeconds);
    m_pUsersStop->SetEvent();
    const Clock::time_point end = Clock::now() + std::chrono::seconds(m_options.nGracefulStopSeconds);
    while (Clock::now() < end && !Interrupted())
    {
        const std::optional<int> iterating = PhonesIterating();
        if (iterating && *iterating == 0)
            return;
        std::this_thread::sleep_for(kCountingPeriod);
    }
    if (const std::optional<int> iterating = PhonesIterating(); iterating && *iterating > 0)
        LogLine("%d phones had not finished their iteration after %d s", *iterating,
                m_options.nGracefulStopSeconds);
}

std::optional<int> CHeadlessRun::PhonesIterating() const
{
    const std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    if (!area || !area->HasScriptRegions())
        return std::nullopt;
    // Only phones whose host still runs: a host that ended leaves its flag raised.
    const std::vector<Results::HostInfo> hosts = m_processes.Hosts();
    int iterating = 0;
    for (int i = 0; i < std::min(area->GetSlotCount(), static_cast<int>(hosts.size())); ++i)
    {
        const Results::ScriptSlot* script = area->Script(i);
        if (!hosts[static_cast<std::size_t>(i)].exited &&
            script->running.load(std::memory_order_acquire) != 0)
            ++iterating;
    }
    return iterating;
}

void CHeadlessRun::CloseAtRate(double perSecond)
{
    LogLine("closing the copies at %g a second", perSecond);
    const Clock::time_point start = Clock::now();
    int asked = 0;
    while (!Interrupted())
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const int due = static_cast<int>(seconds * perSecond) + 1;
        if (due > asked)
        {
            const int closed = m_processes.TerminateNextStarted(due - asked);
            if (closed == 0)
                return;
            asked += closed;
        }
        CountAndReport();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::max(10, static_cast<int>(1000 / perSecond))));
    }
}

std::unique_ptr<Results::CHtmlReport> CHeadlessRun::MakeReport() const
{
    auto report = std::make_unique<Results::CHtmlReport>(m_options.strReportFile, *m_pRunHistory);
    const CProfile hosts(HostSettingsPath());
    for (std::string_view key : kReportedKeys)
        report->AddSetting(std::string(key), hosts.GetProfileString(kSection, key));
    report->AddSetting("settings file", HostSettingsPath());
    report->AddSetting("run after the last launch and Connect", std::to_string(m_options.nRunSeconds) + " s");
    if (m_options.bConnect)
        report->AddSetting("Connect after the count stops growing",
                           std::to_string(m_options.nConnectAfterSeconds) + " s");
    if (m_options.nReleaseAtUs)
        report->AddSetting("release at", Release::FormatInstant(*m_options.nReleaseAtUs));
    if (m_options.barrier)
        report->AddSetting("barrier", m_options.barrier->Describe() + ", " +
                                          std::to_string(m_options.nTesters) + " testers, " +
                                          std::to_string(m_options.nBarrierTimeoutSeconds) + " s at most");
    for (const std::string& threshold : m_options.thresholds)
        report->AddSetting("threshold", threshold);
    report->SetMosaicPng(MosaicPng());
    return report;
}

} // namespace Tester
