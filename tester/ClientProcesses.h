#pragma once
// The client hosts the tester drives: starting one, counting the running ones by image name and
// terminating them. Only processes of the current user are ever counted or terminated, and a process
// is terminated by its id with a guard against the id having been reused.
//
// By default a host is forked by the host's own launcher (`orva --launcher`, started with the first
// launch and ended by TerminateAll or the destructor), which has loaded what every phone needs once;
// the host is then handed over to us and is our child all the same. SetForkLaunch(false) starts each
// host from its executable instead. The launcher is never counted or closed as a host.
//
// Every host starts in a process group of its own (a Ctrl-C in the tester's terminal is the tester's
// to handle) and stays a child that this object reaps: it keeps one HostInfo per launch, with how a
// host ended when it ended by itself and the last error line of its log.
//
// Thread-safe: Launch runs on the UI thread, Count on the counting thread, TerminateAll on close-all
// threads, all at once; m_mutex guards the hosts and the run's results area.
#include "common/results/RunSummary.h"
#include "platform/Process.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Results
{
class CResultsArea;
}

namespace Tester
{

class CClientProcesses
{
public:
    // `hostPath`: the client host executable (its file name is the image name counted);
    // `settingsPath`: the settings file every host is given; `headlessHosts`: hosts start without
    // windows; `logDir`: where each host's output goes, one file per host.
    CClientProcesses(std::string hostPath, std::string settingsPath, bool headlessHosts, std::string logDir);
    ~CClientProcesses();

    const std::string& GetImageName() const { return m_strImageName; }
    const std::string& GetHostPath() const { return m_strHostPath; }
    // The settings file given to the hosts started from now on.
    void SetSettingsPath(std::string path);
    // The tester dialog's frame on the screen, "x,y,w,h", told to the hosts started from now on so
    // their windows stay off it; empty: no dialog (headless).
    void SetTesterRect(std::string rect);
    // Whether hosts are forked by the launcher (the default) or each started from the executable.
    void SetForkLaunch(bool fork);
    // The launcher's pid while it runs; 0 when none does.
    pid_t GetLauncherPid() const;
    // Arguments every host started from now on is given after the tester's own (the user script's).
    void SetHostArguments(std::vector<std::string> arguments);

    // Starts a run of results: the hosts launched from now on record into `area`, host K of the run
    // into slot K - 1 (a host beyond the area's slots records for itself only). The HostInfo list
    // starts again with the run.
    void BeginRun(std::shared_ptr<Results::CResultsArea> area);
    std::shared_ptr<Results::CResultsArea> GetResultsArea() const;
    // Stamps the moment Connect is set into the run's area: called just before the event is set.
    void MarkConnect();

    // Starts one host with the fixed argument it expects; -1 when it could not start (errno says why).
    pid_t Launch();
    // Consecutive failed launches after which a launching loop stops: under a process limit every
    // further attempt fails the same way.
    static constexpr int kMaxConsecutiveLaunchFailures = 10;
    // One step of a launching loop: launches copy `number` of `copies`, counting it in `started`;
    // a failed start is logged, and false (stop launching) comes with one message once the starts
    // have failed kMaxConsecutiveLaunchFailures times in a row.
    bool LaunchCopy(int number, int copies, int& started);

    // Reaps ended hosts, then counts the live processes of this user with the image name; nullopt when
    // the process table cannot be read.
    std::optional<int> Count();
    // Terminates every live process of this user with the image name: how many ended, and how many
    // could not be closed.
    platform::TerminateOutcome TerminateAll();
    // Terminates only the hosts this object started.
    platform::TerminateOutcome TerminateStarted();
    // Terminates the next `count` hosts this object started that have not been asked to end yet, in
    // launch order (a ramp-down); how many it asked, 0 when none is left.
    int TerminateNextStarted(int count);
    // Terminates the hosts that were given one of the results areas `areas` (the names of areas whose
    // tester has died), so that a new run's Connect never releases them; says how many, and returns
    // how many ended.
    int CloseHostsOfAreas(const std::vector<std::string>& areas);
    // The run's hosts in launch order, indexed like the area's slots; reaps first.
    std::vector<Results::HostInfo> Hosts();
    // Where the host started as number `index` (from 1) writes its output.
    std::string LogFileFor(int index) const;
    // The hosts started as numbers 1 to n save their screen to SnapshotFileFor(index).
    void SetSnapshotCopies(int n);
    std::string SnapshotFileFor(int index) const;

    // How a host ended, for people: "exit code 3", "signal 9".
    static std::string EndText(int exitCode, int signal);
    // The last line of a host's log that reads as an error (else its last line); empty for none.
    static std::string LastErrorLine(const std::string& logFile);

private:
    platform::TerminateOutcome Terminate(const std::vector<pid_t>& pids);
    // The live processes of this user with the image name, the launcher left out.
    std::optional<std::vector<pid_t>> FindHosts() const;
    // Starts a host through the launcher (started first when none runs); -1 with `error` set.
    pid_t LaunchForked(const std::string& logFile, const std::vector<std::string>& environment,
                       const std::vector<std::string>& arguments, std::string& error);
    void StopLauncher();
    void Reap();

    const std::string m_strHostPath;
    const std::string m_strImageName;
    const bool m_bHeadlessHosts;
    const std::string m_strLogDir;

    mutable std::mutex m_mutex;
    std::string m_strSettingsPath;                  // guarded by m_mutex
    std::string m_strTesterRect;                    // guarded by m_mutex
    std::vector<std::string> m_hostArguments;       // guarded by m_mutex
    std::vector<pid_t> m_started;                   // guarded by m_mutex
    std::vector<pid_t> m_terminating;               // guarded by m_mutex: hosts we asked to end
    std::vector<Results::HostInfo> m_hosts;         // guarded by m_mutex: the current run's
    std::shared_ptr<Results::CResultsArea> m_pArea; // guarded by m_mutex
    int m_nLaunches = 0;                            // guarded by m_mutex
    int m_nSnapshotCopies = 0;                      // guarded by m_mutex
    int m_nConsecutiveFailures = 0;                 // guarded by m_mutex
    std::string m_strLastLaunchError;               // guarded by m_mutex
    bool m_bForkLaunch = true;                      // guarded by m_mutex
    bool m_bLauncherFailed = false;                 // guarded by m_mutex: the last launch lost the launcher

    mutable std::mutex m_launcherMutex;    // taken alone, never with m_mutex
    platform::CProcessLauncher m_launcher; // guarded by m_launcherMutex
    pid_t m_launcherPid = 0;               // guarded by m_mutex: m_launcher's, for the counts
};

} // namespace Tester
