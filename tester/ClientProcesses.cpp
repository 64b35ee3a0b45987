/*
 * Starts the client host processes, keeps a record of them, notices when they end and terminates
 * them. A host is started directly or through a launcher process that runs the same image and is
 * started on the first request. Launch fills two lists: m_hosts describes the hosts of the current
 * run, and m_started holds the pids not yet reaped, across runs. Terminate notes pids in
 * m_terminating first, so that Reap can tell an intended end from a host that ended by itself.
 * m_mutex guards this state and m_launcherMutex the launcher; where both are needed,
 * m_launcherMutex is taken first.
 */
#include "tester/ClientProcesses.h"

#include "common/PrintableText.h"

#include "common/results/ResultsArea.h"
#include "common/results/ResultsText.h"
#include "platform/Log.h"
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace Tester
{

namespace
{
// The fixed argument the client host expects from the tester.
constexpr const char* kHostArgument = "phone";
// Time the hosts have, all at once, to end after SIGTERM before the rest are killed: two thousand
// unwinding together on a busy machine need a few seconds.
constexpr int kTerminateGraceMs = 4000;
// How long the launcher may take to answer one request: it loads everything before its first.
constexpr int kLauncherAnswerMs = 10000;
// The end of a log that is searched for its last error line: a host that ran for hours wrote more.
constexpr std::streamoff kLogTailBytes = 16 * 1024;

// "/opt/orva/host" gives "host"; a path without a slash comes back unchanged.
std::string FileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Matches parts of words in either case, so "Failed to open" counts through "fail". The lambda
// takes unsigned char because std::tolower is undefined for negative char values.
bool ReadsAsError(std::string_view line)
{
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"error", "cannot", "fail", "refused", "abort", "denied", "fatal", "invalid"})
    {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}
} // namespace

// The image name is taken from the member because hostPath has already been moved from;
// m_strHostPath must therefore stay declared before m_strImageName in the class.
CClientProcesses::CClientProcesses(std::string hostPath, std::string settingsPath, bool headlessHosts,
                                   std::string logDir)
    : m_strHostPath(std::move(hostPath)), m_strImageName(FileNameOf(m_strHostPath)),
      m_bHeadlessHosts(headlessHosts), m_strLogDir(std::move(logDir)),
      m_strSettingsPath(std::move(settingsPath))
{
}

// Stops the launcher but makes no Terminate call: an owner that wants the hosts gone has to ask
// for that before.
CClientProcesses::~CClientProcesses()
{
    StopLauncher();
}

// The flag is set in a block of its own because StopLauncher locks m_mutex again, and a std::mutex
// must not be locked twice by one thread.
void CClientProcesses::SetForkLaunch(bool fork)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bForkLaunch = fork;
    }
    if (!fork)
        StopLauncher();
}

// Takes m_mutex alone, so a caller does not wait for a launch in progress, which holds
// m_launcherMutex until the launcher has answered.
pid_t CClientProcesses::GetLauncherPid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_launcherPid;
}

// A pid of 0 stands for "no launcher": FindHosts then leaves nothing out of its list.
void CClientProcesses::StopLauncher()
{
    std::lock_guard<std::mutex> launcherLock(m_launcherMutex);
    m_launcher.Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_launcherPid = 0;
}

// Holds m_launcherMutex from start to answer, so requests reach the launcher one at a time.
// Returns -1 with the reason in `error` when the launcher itself cannot be started.
pid_t CClientProcesses::LaunchForked(const std::string& logFile, const std::vector<std::string>& environment,
                                     const std::vector<std::string>& arguments, std::string& error)
{
    std::lock_guard<std::mutex> launcherLock(m_launcherMutex);
    if (!m_launcher.IsRunning())
    {
        platform::SpawnOptions options;
        options.logFile = m_strLogDir + m_strImageName + "-launcher.log";
        std::ofstream truncate(options.logFile, std::ios::trunc);
        options.ownProcessGroup = true;
        // The barrier's password is the tester's alone: a phone never talks to Redis.
        options.withheld = {"ORVA_REDIS_PASSWORD", "REDISCLI_AUTH"};
        std::vector<std::string> launcherArguments = {"--launcher"};
        if (m_bHeadlessHosts)
            launcherArguments.emplace_back("--headless");
        if (!m_launcher.Start(m_strHostPath, launcherArguments, options, error))
            return -1;
        LogLine("client host launcher started (pid %d)", static_cast<int>(m_launcher.GetPid()));
    }
    {
        // Published before the request goes out: a count on another thread must already leave the
        // launcher out, as it has the hosts' image name.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_launcherPid = m_launcher.GetPid();
    }
    const pid_t pid = m_launcher.Launch(logFile, environment, arguments, kLauncherAnswerMs, error);
    // A launcher that did not survive the request is forgotten here. Launch reads the 0 as the
    // sign that further requests are pointless.
    if (!m_launcher.IsRunning())
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_launcherPid = 0;
    }
    return pid;
}

// Searches the system by image name, so hosts started by another tester are found too. Nothing is
// returned when the processes could not be listed, which is not the same as an empty list.
std::optional<std::vector<pid_t>> CClientProcesses::FindHosts() const
{
    std::optional<std::vector<pid_t>> pids = platform::FindProcessesByImageName(m_strImageName);
    if (const pid_t launcher = GetLauncherPid(); pids && launcher > 0)
        std::erase(*pids, launcher);
    return pids;
}

// Launch copies the path under the lock, so a change applies from the next launch on.
void CClientProcesses::SetSettingsPath(std::string path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strSettingsPath = std::move(path);
}

void CClientProcesses::SetTesterRect(std::string rect)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strTesterRect = std::move(rect);
}

// These are placed after the tester's own options and before the fixed last argument.
void CClientProcesses::SetHostArguments(std::vector<std::string> arguments)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostArguments = std::move(arguments);
}

// Clearing m_hosts restarts the phone numbers at 1. m_started is left alone, so hosts of an
// earlier run can still be terminated.
void CClientProcesses::BeginRun(std::shared_ptr<Results::CResultsArea> area)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pArea = std::move(area);
    m_hosts.clear();
}

// Hands out a shared pointer, so the area stays alive for the caller even if BeginRun replaces it
// meanwhile.
std::shared_ptr<Results::CResultsArea> CClientProcesses::GetResultsArea() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pArea;
}

// Does nothing while no results area is set.
void CClientProcesses::MarkConnect()
{
    const std::shared_ptr<Results::CResultsArea> area = GetResultsArea();
    if (!area)
        return;
    // Wall clock first: a phone reads the monotonic stamp as soon as it wakes.
    area->Header().connectWallMs.store(Results::WallMs());
    area->Header().connectMonoNs.store(Results::MonotonicNs());
}

// The directory is joined without a separator, so m_strLogDir has to end in a slash: "logs/" and
// image "host" give "logs/host-3.log" for index 3.
std::string CClientProcesses::LogFileFor(int index) const
{
    return m_strLogDir + m_strImageName + "-" + std::to_string(index) + ".log";
}

// With n = 2, launches 1 and 2 are given a snapshot file and launch 3 is not.
void CClientProcesses::SetSnapshotCopies(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nSnapshotCopies = n;
}

std::string CClientProcesses::SnapshotFileFor(int index) const
{
    return m_strLogDir + m_strImageName + "-" + std::to_string(index) + ".png";
}

// Returns whether the caller should go on launching, not whether this copy started: a single
// failed start returns true and leaves `started` as it was. The reason for stopping comes from the
// state that Launch has just recorded.
bool CClientProcesses::LaunchCopy(int number, int copies, int& started)
{
    if (Launch() > 0)
    {
        ++started;
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bLauncherFailed)
    {
        // Every further request would fail the same way: the run stops here, and says why.
        LogLine("stopped launching: %s; %d of %d copies started (ORVATest --no-fork-launch starts each "
                "host by itself)",
                m_strLastLaunchError.c_str(), started, copies);
        return false;
    }
    // With a limit of N, failures 1 to N - 1 in a row let the run go on and the Nth stops it. A
    // successful start sets the count back to 0.
    if (m_nConsecutiveFailures < kMaxConsecutiveLaunchFailures)
    {
        LogLine("client host %d of %d did not start", number, copies);
        return true;
    }
    LogLine("stopped launching after %d failed starts in a row (%s): %d of %d copies started",
            kMaxConsecutiveLaunchFailures, m_strLastLaunchError.c_str(), started, copies);
    return false;
}

// Works in three steps: copy the settings under the lock, start the process without it, then
// record the outcome under it again. A slow start thus does not hold up threads that count or list
// hosts.
pid_t CClientProcesses::Launch()
{
    int index = 0;
    int phone = 0;
    bool snapshot = false;
    std::string settingsPath;
    std::string areaName;
    std::string testerRect;
    std::vector<std::string> hostArguments;
    bool forkLaunch = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hostArguments = m_hostArguments;
        forkLaunch = m_bForkLaunch;
        // `index` counts launches and names the log and snapshot; `phone` is the place in this run
        // and names the slot in the results area. Exited hosts stay in m_hosts, so a phone number
        // is not given out twice in a run.
        index = ++m_nLaunches;
        phone = static_cast<int>(m_hosts.size()) + 1;
        snapshot = index <= m_nSnapshotCopies;
        settingsPath = m_strSettingsPath;
        testerRect = m_strTesterRect;
        // A phone beyond the last slot is started without an area: with 100 slots, phone 101 gets
        // neither variable.
        if (m_pArea && phone <= m_pArea->GetSlotCount())
            areaName = m_pArea->GetName();
    }
    std::error_code error;
    // The error code overload does not throw; a directory that could not be made shows when the
    // log is opened below.
    std::filesystem::create_directories(m_strLogDir, error);
    platform::SpawnOptions options;
    options.logFile = LogFileFor(index);
    options.ownProcessGroup = true;
    {
        // Each run's log starts empty: the same numbers are used again by the next run.
        std::ofstream truncate(options.logFile, std::ios::trunc);
        if (!truncate)
        {
            LogLine("cannot create the host log %s; the host's output is dropped", options.logFile.c_str());
            options.logFile.clear();
        }
    }
    if (!areaName.empty())
    {
        // This assignment replaces the whole list, so the tester rectangle must be appended after
        // it.
        options.environment = {std::string(Results::kAreaVariable) + "=" + areaName,
                               std::string(Results::kPhoneVariable) + "=" + std::to_string(phone)};
    }
    if (!testerRect.empty())
        options.environment.push_back(std::string(Results::kTesterRectVariable) + "=" + testerRect);
    // The barrier's password is the tester's alone: a phone never talks to Redis.
    options.withheld = {"ORVA_REDIS_PASSWORD", "REDISCLI_AUTH"};
    std::vector<std::string> arguments = {"--settings", settingsPath};
    if (m_bHeadlessHosts)
        arguments.emplace_back("--headless");
    if (snapshot)
    {
        arguments.emplace_back("--snapshot");
        arguments.emplace_back(SnapshotFileFor(index));
    }
    arguments.insert(arguments.end(), hostArguments.begin(), hostArguments.end());
    arguments.emplace_back(kHostArgument);
    std::string launchError;
    pid_t pid = -1;
    // The withheld variables are not passed along here, because the launcher was itself started
    // without them.
    if (forkLaunch)
        pid = LaunchForked(options.logFile, options.environment, arguments, launchError);
    else
    {
        pid = platform::SpawnProcess(m_strHostPath, arguments, options);
        // errno is read straight after the spawn, before another call can overwrite it. After a
        // successful start the text is not used.
        launchError = std::strerror(errno);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    // Tells a lost launcher from a single refused request: in the second case the launcher still
    // has its pid, and LaunchCopy may try again.
    m_bLauncherFailed = forkLaunch && pid <= 0 && m_launcherPid == 0;
    if (pid <= 0)
    {
        ++m_nConsecutiveFailures;
        m_strLastLaunchError = launchError;
        // The launch number stays taken by nobody: the next host gets the next slot and log.
        --m_nLaunches;
        return -1;
    }
    m_nConsecutiveFailures = 0;
    m_started.push_back(pid);
    Results::HostInfo host;
    host.index = phone;
    host.pid = pid;
    host.logFile = options.logFile;
    m_hosts.push_back(std::move(host));
    return pid;
}

// Collects the children that have ended. Those in m_terminating are dropped without a word; an end
// nobody asked for is marked on its host entry and logged with the last error from its log.
void CClientProcesses::Reap()
{
    const std::vector<platform::ChildExit> ended = platform::ReapChildren();
    for (const platform::ChildExit& exit : ended)
    {
        std::string logFile;
        int index = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::erase(m_started, exit.pid);
            // An intended end stops here, so the host's entry is not marked as exited.
            if (std::erase(m_terminating, exit.pid) > 0)
                continue;
            const auto host = std::find_if(m_hosts.begin(), m_hosts.end(),
                                           [&](const Results::HostInfo& h) { return h.pid == exit.pid; });
            // BeginRun may have cleared the entry: a host of an earlier run ends without a report.
            if (host == m_hosts.end())
                continue;
            host->exited = true;
            host->exitCode = exit.exitCode;
            host->exitSignal = exit.signal;
            logFile = host->logFile;
            index = host->index;
        }
        // The log is read outside the lock: the counting thread should not wait on a disk.
        std::string lastError = LastErrorLine(logFile);
        LogLine("client host %d (pid %d) ended by itself with %s%s%s", index, static_cast<int>(exit.pid),
                EndText(exit.exitCode, exit.signal).c_str(), lastError.empty() ? "" : ": ",
                lastError.c_str());
        // m_hosts may have changed while the log was read, so the entry is searched for again
        // instead of keeping the iterator from the first lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Results::HostInfo& host : m_hosts)
        {
            if (host.pid == exit.pid)
                host.lastError = std::move(lastError);
        }
    }
}

// No value means that the processes could not be listed; callers must not take it for zero hosts.
std::optional<int> CClientProcesses::Count()
{
    Reap();
    const std::optional<std::vector<pid_t>> pids = FindHosts();
    if (!pids)
        return std::nullopt;
    return static_cast<int>(pids->size());
}

// Returns a copy that includes the hosts of this run that have already exited, with their end
// filled in by the Reap just before.
std::vector<Results::HostInfo> CClientProcesses::Hosts()
{
    Reap();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hosts;
}

// The pids are noted before any signal is sent; otherwise a Reap on another thread could report a
// host as ended by itself. The lock is not held during the wait, which has a grace time of 4000
// ms.
platform::TerminateOutcome CClientProcesses::Terminate(const std::vector<pid_t>& pids)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_terminating.insert(m_terminating.end(), pids.begin(), pids.end());
    }
    const platform::TerminateOutcome outcome =
        platform::TerminateProcessesByName(pids, m_strImageName, kTerminateGraceMs);
    Reap();
    return outcome;
}

platform::TerminateOutcome CClientProcesses::TerminateAll()
{
    // Listed before the launcher is stopped, while its pid is still known and can be left out.
    const std::optional<std::vector<pid_t>> pids = FindHosts();
    // Nothing is left behind: the next launch starts a launcher again.
    StopLauncher();
    if (!pids)
        return {};
    return Terminate(*pids);
}

// Ends just the hosts this object started, unlike TerminateAll, which goes by image name. The list
// is copied because Terminate takes m_mutex itself.
platform::TerminateOutcome CClientProcesses::TerminateStarted()
{
    std::vector<pid_t> started;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        started = m_started;
    }
    return Terminate(started);
}

// Picks the oldest hosts not yet being terminated: with 11, 12 and 13 started, 11 already on its
// way out and count 2, it ends 12 and 13. The result is the number picked, even if one of them is
// still running afterwards.
int CClientProcesses::TerminateNextStarted(int count)
{
    std::vector<pid_t> next;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const pid_t pid : m_started)
        {
            if (static_cast<int>(next.size()) >= count)
                break;
            if (std::find(m_terminating.begin(), m_terminating.end(), pid) == m_terminating.end())
                next.push_back(pid);
        }
    }
    if (!next.empty())
        Terminate(next);
    return static_cast<int>(next.size());
}

// Recognises leftovers by the area name in their environment. A host without that variable, or
// with an area not in the list, is left running.
int CClientProcesses::CloseHostsOfAreas(const std::vector<std::string>& areas)
{
    if (areas.empty())
        return 0;
    const std::optional<std::vector<pid_t>> pids = FindHosts();
    if (!pids)
        return 0;
    std::vector<pid_t> leftovers;
    for (const pid_t pid : *pids)
    {
        const std::optional<std::string> area = platform::EnvironmentVariableOf(pid, Results::kAreaVariable);
        if (area && std::find(areas.begin(), areas.end(), *area) != areas.end())
            leftovers.push_back(pid);
    }
    if (leftovers.empty())
        return 0;
    const platform::TerminateOutcome outcome = Terminate(leftovers);
    LogLine("closed %d copies left running by a tester that ended without closing them", outcome.ended);
    if (outcome.stillRunning > 0)
        LogLine("%d copies left running by a tester that ended could not be closed", outcome.stillRunning);
    return outcome.ended;
}

// A signal takes precedence: exit code 0 with signal 9 gives "signal 9", and the exit code is
// named only when the signal is 0.
std::string CClientProcesses::EndText(int exitCode, int signal)
{
    return signal != 0 ? "signal " + std::to_string(signal) : "exit code " + std::to_string(exitCode);
}

// Returns the last line that reads as an error, or the last non-empty line if none does. A missing
// or empty log gives an empty text.
std::string CClientProcesses::LastErrorLine(const std::string& logFile)
{
    if (logFile.empty())
        return {};
    std::ifstream in(logFile, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A log of 20,000 bytes is read from offset 3,616, so the first line may be cut; one shorter
    // than the tail is read from 0.
    in.seekg(std::max<std::streamoff>(0, size - kLogTailBytes));
    std::string line;
    std::string lastLine;
    std::string lastError;
    while (std::getline(in, line))
    {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        // The error line is copied before `line` is moved from below; std::getline then fills it
        // afresh.
        if (ReadsAsError(line))
            lastError = line;
        lastLine = std::move(line);
    }
    // Written by a host that took it from a server: shown only in the form the summary keeps.
    return PrintableText(lastError.empty() ? lastLine : lastError);
}

} // namespace Tester
