#pragma once
// The client hosts the tester drives: starting one, counting the running ones by image name and
// terminating them. Only processes of the current user are ever counted or terminated, and a process
// is terminated by its id with a guard against the id having been reused.
// Thread-safe: Launch runs on the UI thread, Count on the counting thread, TerminateAll on close-all
// threads, all at once; m_mutex guards the list of started hosts.
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CClientProcesses
{
public:
    // `hostPath`: the client host executable (its file name is the image name counted);
    // `settingsPath`: the settings file every host is given; `headlessHosts`: hosts start without
    // windows; `logDir`: where each host's output goes, one file per host.
    CClientProcesses(std::string hostPath, std::string settingsPath, bool headlessHosts, std::string logDir);

    const std::string& GetImageName() const { return m_strImageName; }
    const std::string& GetHostPath() const { return m_strHostPath; }

    // Starts one host with the fixed argument it expects; -1 when it could not start.
    pid_t Launch();
    // Reaps ended hosts, then counts the live processes of this user with the image name; nullopt when
    // the process table cannot be read.
    std::optional<int> Count() const;
    // Terminates every live process of this user with the image name; returns how many ended.
    int TerminateAll();
    // Terminates only the hosts this object started.
    int TerminateStarted();
    // Where the host started as number `index` (from 1) writes its output.
    std::string LogFileFor(int index) const;
    // The hosts started as numbers 1 to n save their screen to SnapshotFileFor(index).
    void SetSnapshotCopies(int n);
    std::string SnapshotFileFor(int index) const;

private:
    int Terminate(const std::vector<pid_t>& pids);

    const std::string m_strHostPath;
    const std::string m_strImageName;
    const std::string m_strSettingsPath;
    const bool m_bHeadlessHosts;
    const std::string m_strLogDir;

    mutable std::mutex m_mutex;
    std::vector<pid_t> m_started; // guarded by m_mutex
    int m_nLaunches = 0;          // guarded by m_mutex
    int m_nSnapshotCopies = 0;    // guarded by m_mutex
};
