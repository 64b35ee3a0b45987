#pragma once
// Processes of the current user: start, find by image name, terminate; opening files and URLs; beep.
// Every function may be called from any thread.
#include "platform/Types.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{
struct SpawnOptions
{
    // Standard output and error, appended; /dev/null when empty.
    std::string logFile;
    // "NAME=value" entries set in the child's environment on top of ours (replacing equal names).
    std::vector<std::string> environment;
    // Names of our variables the child does not get (the tester's own secrets, say).
    std::vector<std::string> withheld;
    // The child leads a process group of its own, so a terminal's Ctrl-C for us never reaches it; it
    // stays our child all the same.
    bool ownProcessGroup = false;
    // A descriptor of ours the child gets as its descriptor 3 (-1: none).
    int passedFd = -1;
};

// Starts `executable` with `arguments`; its standard input is /dev/null. The child is reaped by
// ReapChildren, so it never lingers as a zombie. -1 on failure, with errno set to the cause.
pid_t SpawnProcess(const std::string& executable, const std::vector<std::string>& arguments,
                   const SpawnOptions& options = {});

struct ChildExit
{
    pid_t pid = 0;
    int exitCode = -1; // when it exited
    int signal = 0;    // when a signal ended it
};
// Collects every child started by SpawnProcess that has ended and says how each one ended; never blocks.
std::vector<ChildExit> ReapChildren();

// Live processes of the current user whose image name (the executable's file name) equals `imageName`
// without regard to case; zombies are never counted. nullopt when /proc cannot be read.
std::optional<std::vector<pid_t>> FindProcessesByImageName(std::string_view imageName);
// The value of `name` in the environment `pid` was started with; nullopt when it has none or the
// process is not ours to read.
std::optional<std::string> EnvironmentVariableOf(pid_t pid, std::string_view name);
// Terminates `pid` (SIGTERM, then SIGKILL after `graceMs`) if it still is a process of the current user
// with that image name; a pidfd guards against the id having been reused meanwhile.
bool TerminateProcessByName(pid_t pid, std::string_view imageName, int graceMs = 1000);
// The same for many at once: SIGTERM to all of them, one deadline `graceMs` away for all, then SIGKILL
// to those still running. Our own children that are not reaped yet are signalled by their pid (they
// keep it until reaped, and only ReapChildren reaps them), with no descriptor at all; any other process
// only while it still is ours with that image name, through a pidfd held around its check and signal:
// however many there are, two descriptors at a time are all it needs.
struct TerminateOutcome
{
    int ended = 0;        // of those that were running
    int stillRunning = 0; // survived SIGKILL, or could not be signalled safely (no descriptor left)
};
TerminateOutcome TerminateProcessesByName(const std::vector<pid_t>& pids, std::string_view imageName,
                                          int graceMs);

// A launcher of processes: a program started once (`orva --launcher`) that forks each process asked
// of it from its own, already initialised state. We become a child subreaper when it starts, and each
// process it forks is handed over to us, so it is our child like one SpawnProcess started: reaped by
// ReapChildren, signalled by its pid. Requests and answers go over a socket pair (LaunchRequest.h),
// one request at a time. Stop (or the destructor) closes our end, which ends the launcher.
class CProcessLauncher
{
public:
    CProcessLauncher() = default;
    ~CProcessLauncher();
    CProcessLauncher(const CProcessLauncher&) = delete;
    CProcessLauncher& operator=(const CProcessLauncher&) = delete;

    // Starts the launcher; false with `error` set when it could not start.
    bool Start(const std::string& executable, const std::vector<std::string>& arguments,
               const SpawnOptions& options, std::string& error);
    // The launcher's pid while it runs (it answers requests); 0 otherwise.
    pid_t GetPid() const { return m_pid; }
    bool IsRunning() const { return m_pid > 0; }
    // Asks for one process: its output appended to `logFile`, `environment` set on top of the
    // launcher's, `arguments` its command line. Its pid, or -1 with `error` set; a launcher that
    // ended or gave no answer within `timeoutMs` is stopped, and says so in `error`.
    pid_t Launch(const std::string& logFile, const std::vector<std::string>& environment,
                 const std::vector<std::string>& arguments, int timeoutMs, std::string& error);
    // Closes our end and waits up to `graceMs` for the launcher to end, then kills it; it is reaped.
    void Stop(int graceMs = 2000);

private:
    pid_t m_pid = 0;
    int m_fd = -1;
};

// The launcher's side (in the program started as one): `prepare` loads what every process shares,
// then one process is forked per request on descriptor 3 and handed over to the tester; each runs
// `run` with the request's arguments (argv[0] the launcher's) and exits with what it returns; the
// process list shows it with the request's last argument, not the launcher's. Returns when
// the tester closes its end (0) or on an error (1); never in a forked process. Call it from a single
// thread, before anything has started another: a fork keeps only the calling thread.
using LaunchedMain = int (*)(int argc, char** argv);
int ServeLaunchRequests(int argc, char** argv, LaunchedMain run, const std::function<void()>& prepare);

// Raises this process's soft limit of open descriptors to its hard limit; false (with a log line)
// when that was refused.
bool RaiseDescriptorLimit();

// Opens a file or URL with the desktop's opener (xdg-open), detached; false when none could start.
bool ShellOpen(const std::string& fileOrUrl);
} // namespace platform

// QApplication::beep() on the UI thread; from another thread it is posted there.
void MessageBeep(UINT type);
