#include "platform/Process.h"

#include "platform/LaunchRequest.h"
#include "platform/Log.h"
#include "platform/internal/UniqueFd.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace
{
// Children started by SpawnProcess; only these are ever reaped, so a child that some other part of the
// program waits for is left alone.
std::mutex g_childrenMutex;
std::set<pid_t> g_children;

// How long TerminateProcessByName waits for a killed process to be gone, so that a count taken right
// after it no longer sees the process.
constexpr int kKillWaitMs = 2000;

// Straight system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int pidfd, int sig)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

using platform::internal::CFd;

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    // /proc status and stat files are a few kilobytes at most.
    while (in && text.size() < 64 * 1024)
    {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return text;
}

bool IsOurUser(pid_t pid)
{
    std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nUid:");
    if (at == std::string::npos)
        return false;
    const char* p = status.c_str() + at + 5;
    while (*p == ' ' || *p == '\t')
        ++p;
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(p, &end, 10);
    return end != p && errno == 0 && uid == static_cast<unsigned long>(::getuid());
}

// The state letter follows the command name, which is in parentheses and may itself hold ')'.
bool IsZombieOrGone(pid_t pid)
{
    std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return true;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// The executable's file name; the 15-character command name when the link cannot be read.
bool ImageNameMatches(pid_t pid, std::string_view imageName)
{
    std::string base = "/proc/" + std::to_string(pid);
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0)
    {
        std::string_view path(target, static_cast<size_t>(n));
        // A rebuilt executable still runs as the old, deleted file.
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
            path.remove_suffix(kDeleted.size());
        size_t slash = path.rfind('/');
        if (slash != std::string_view::npos)
            path.remove_prefix(slash + 1);
        return EqualsNoCase(path, imageName);
    }
    std::string comm = ReadSmallFile(base + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    // The kernel keeps only the first 15 characters of the command name.
    constexpr size_t kCommLength = 15;
    return !comm.empty() && EqualsNoCase(comm, imageName.substr(0, std::min(imageName.size(), kCommLength)));
}

bool IsLiveProcessOfOursNamed(pid_t pid, std::string_view imageName)
{
    return IsOurUser(pid) && !IsZombieOrGone(pid) && ImageNameMatches(pid, imageName);
}

std::vector<char*> MakeArgv(const std::string& executable, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Our environment less `withheld`, with `extra` ("NAME=value") set on top; the strings live in
// `storage`.
std::vector<char*> MakeEnvironment(const std::vector<std::string>& extra,
                                   const std::vector<std::string>& withheld,
                                   std::vector<std::string>& storage)
{
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    storage = extra;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        const std::string_view entry = *e;
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const std::string& x) { return nameOf(x) == nameOf(entry); }) ||
                              std::find(withheld.begin(), withheld.end(), nameOf(entry)) != withheld.end();
        if (!replaced)
            storage.emplace_back(entry);
    }
    std::vector<char*> envp;
    envp.reserve(storage.size() + 1);
    for (std::string& entry : storage)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    return envp;
}

// Starts a child with standard input from /dev/null and output appended to the log file; the child
// gets a clean signal state and none of our descriptors.
pid_t Spawn(const std::string& executable, const std::vector<std::string>& arguments,
            const platform::SpawnOptions& options)
{
    const std::string& logFile = options.logFile;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0)
    {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    const std::string out = logFile.empty() ? std::string("/dev/null") : logFile;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (options.passedFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.passedFd, platform::kLauncherRequestFd);
    posix_spawn_file_actions_addclosefrom_np(&actions,
                                             options.passedFd >= 0 ? platform::kLauncherRequestFd + 1 : 3);

    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownProcessGroup)
    {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv = MakeArgv(executable, arguments);
    std::vector<std::string> environmentStorage;
    char** envp = environ;
    std::vector<char*> environment;
    if (!options.environment.empty() || !options.withheld.empty())
    {
        environment = MakeEnvironment(options.environment, options.withheld, environmentStorage);
        envp = environment.data();
    }
    pid_t pid = -1;
    int rc = executable.find('/') == std::string::npos
                 ? posix_spawnp(&pid, executable.c_str(), &actions, &attr, argv.data(), envp)
                 : posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        LogLine("cannot start %s: %s", executable.c_str(), std::strerror(rc));
        errno = rc;
        return -1;
    }
    return pid;
}

bool WaitReadable(int fd, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p = {fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}
} // namespace

namespace platform
{
pid_t SpawnProcess(const std::string& executable, const std::vector<std::string>& arguments,
                   const SpawnOptions& options)
{
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    pid_t pid = Spawn(executable, arguments, options);
    if (pid > 0)
        g_children.insert(pid);
    return pid;
}

std::vector<ChildExit> ReapChildren()
{
    std::vector<ChildExit> ended;
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    for (auto it = g_children.begin(); it != g_children.end();)
    {
        int status = 0;
        pid_t rc = ::waitpid(*it, &status, WNOHANG);
        if (rc == *it)
        {
            ChildExit exit{*it};
            if (WIFEXITED(status))
                exit.exitCode = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                exit.signal = WTERMSIG(status);
            ended.push_back(exit);
            it = g_children.erase(it);
        }
        else if (rc < 0 && errno == ECHILD)
            it = g_children.erase(it);
        else
            ++it;
    }
    return ended;
}

std::optional<std::vector<pid_t>> FindProcessesByImageName(std::string_view imageName)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return std::nullopt;
    std::vector<pid_t> found;
    while (dirent* entry = ::readdir(dir))
    {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        char* end = nullptr;
        long value = std::strtol(name, &end, 10);
        if (*end != '\0' || value <= 0 || value > 0x3fffffff)
            continue;
        pid_t pid = static_cast<pid_t>(value);
        if (IsLiveProcessOfOursNamed(pid, imageName))
            found.push_back(pid);
    }
    ::closedir(dir);
    return found;
}

std::optional<std::string> EnvironmentVariableOf(pid_t pid, std::string_view name)
{
    if (pid <= 0 || !IsOurUser(pid))
        return std::nullopt;
    const std::string environment = ReadSmallFile("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < environment.size();)
    {
        std::size_t end = environment.find('\0', at);
        if (end == std::string::npos)
            end = environment.size();
        const std::string_view entry(environment.data() + at, end - at);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

bool TerminateProcessByName(pid_t pid, std::string_view imageName, int graceMs)
{
    if (pid <= 0)
        return false;
    // The pidfd pins this very process: should the id be reused after the checks, the signal goes
    // nowhere instead of to a stranger.
    CFd pidfd(PidfdOpen(pid));
    if (pidfd.Get() < 0)
        return false;
    if (!IsLiveProcessOfOursNamed(pid, imageName))
        return false;
    if (PidfdSendSignal(pidfd.Get(), SIGTERM) != 0)
        return false;
    if (WaitReadable(pidfd.Get(), graceMs))
        return true;
    if (PidfdSendSignal(pidfd.Get(), SIGKILL) != 0)
        return errno == ESRCH; // it ended on its own just now
    WaitReadable(pidfd.Get(), kKillWaitMs);
    return true;
}

namespace
{
// How often a wait for many processes to end looks again: no descriptor is held per process.
constexpr auto kEndPollPeriod = std::chrono::milliseconds(10);

// A child of ours that has not been reaped keeps its pid, and only ReapChildren reaps, under
// g_childrenMutex: while that lock is held, a pid in g_children can be signalled by number.
bool IsUnreapedChild(pid_t pid)
{
    return g_children.count(pid) != 0;
}

// True once the child has ended (it may wait as a zombie until ReapChildren collects it) or has been
// reaped already.
bool ChildHasEnded(pid_t pid)
{
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

// Sends `sig` to each of `pids` that is our own child not reaped yet, by its pid, or that still is a
// live process of ours named `imageName`, through a pidfd of its own opened and closed around the
// check and the signal, so a few descriptors at a time are all it needs. The pids that got it are kept in
// `signalled`; those that could not be checked for want of a descriptor are counted in `unreachable`.
void SignalEach(const std::vector<pid_t>& pids, std::string_view imageName, int sig,
                std::vector<pid_t>& signalled, int& unreachable)
{
    std::vector<pid_t> others;
    {
        std::lock_guard<std::mutex> lock(g_childrenMutex);
        for (const pid_t pid : pids)
        {
            if (pid <= 0)
                continue;
            // Our own child cannot have become anybody else: no check, and no descriptor, needed.
            if (!IsUnreapedChild(pid))
                others.push_back(pid);
            else if (::kill(pid, sig) == 0)
                signalled.push_back(pid);
        }
    }
    for (const pid_t pid : others)
    {
        // The pidfd pins this very process: should the id be reused after the check, the signal goes
        // nowhere instead of to a stranger.
        CFd pidfd(PidfdOpen(pid));
        if (pidfd.Get() < 0)
        {
            if (errno == EMFILE || errno == ENFILE)
                ++unreachable;
            continue;
        }
        if (IsLiveProcessOfOursNamed(pid, imageName) && PidfdSendSignal(pidfd.Get(), sig) == 0)
            signalled.push_back(pid);
    }
}

// Waits until each of `pids` has ended or `deadline` has passed; returns those still running.
std::vector<pid_t> WaitForEnds(std::vector<pid_t> pids, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(g_childrenMutex);
            std::erase_if(pids, [](pid_t pid)
                          { return IsUnreapedChild(pid) ? ChildHasEnded(pid) : IsZombieOrGone(pid); });
        }
        if (pids.empty() || std::chrono::steady_clock::now() >= deadline)
            return pids;
        std::this_thread::sleep_for(kEndPollPeriod);
    }
}
} // namespace

TerminateOutcome TerminateProcessesByName(const std::vector<pid_t>& pids, std::string_view imageName,
                                          int graceMs)
{
    std::vector<pid_t> terminated;
    int unreachable = 0;
    SignalEach(pids, imageName, SIGTERM, terminated, unreachable);
    // One deadline for all: every host unwinds at the same time, not one after another.
    const auto now = std::chrono::steady_clock::now();
    const std::vector<pid_t> running =
        WaitForEnds(terminated, now + std::chrono::milliseconds(std::max(graceMs, 0)));
    int notKilled = 0;
    std::size_t leftAfterKill = 0;
    if (!running.empty())
    {
        std::vector<pid_t> killed;
        SignalEach(running, imageName, SIGKILL, killed, notKilled);
        leftAfterKill =
            WaitForEnds(killed, std::chrono::steady_clock::now() + std::chrono::milliseconds(kKillWaitMs))
                .size();
    }
    TerminateOutcome outcome;
    outcome.stillRunning = unreachable + notKilled + static_cast<int>(leftAfterKill);
    outcome.ended = static_cast<int>(terminated.size() - leftAfterKill) - notKilled;
    return outcome;
}

CProcessLauncher::~CProcessLauncher()
{
    Stop();
}

bool CProcessLauncher::Start(const std::string& executable, const std::vector<std::string>& arguments,
                             const SpawnOptions& options, std::string& error)
{
    Stop();
    // The processes the launcher forks are handed over to us when their middle process ends.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    {
        error = std::string("cannot adopt the launcher's processes: ") + std::strerror(errno);
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    {
        error = std::string("cannot make the launcher's socket: ") + std::strerror(errno);
        return false;
    }
    CFd theirs(pair[1]);
    SpawnOptions withSocket = options;
    withSocket.passedFd = theirs.Get();
    withSocket.environment.push_back(std::string(kLauncherRoomVariable) + "=" +
                                     std::string(kLauncherRoomBytes, '.'));
    const pid_t pid = SpawnProcess(executable, arguments, withSocket);
    if (pid <= 0)
    {
        error = "cannot start " + executable + ": " + std::strerror(errno);
        ::close(pair[0]);
        return false;
    }
    m_pid = pid;
    m_fd = pair[0];
    return true;
}

pid_t CProcessLauncher::Launch(const std::string& logFile, const std::vector<std::string>& environment,
                               const std::vector<std::string>& arguments, int timeoutMs, std::string& error)
{
    if (m_fd < 0)
    {
        error = "the launcher is not running";
        return -1;
    }
    const std::string request = EncodeLaunchRequest({logFile, environment, arguments});
    if (request.size() > kMaxLaunchRequestBytes)
    {
        error = "the command line and environment are too long for the launcher";
        return -1;
    }
    const std::string launcher = "the launcher (pid " + std::to_string(m_pid) + ")";
    std::int32_t answer = 0;
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        error = launcher + " cannot be asked: " + std::strerror(errno);
    else if (!WaitReadable(m_fd, timeoutMs))
        error = launcher + " gave no answer in " + std::to_string(timeoutMs) + " ms";
    else if (const ssize_t n = ::recv(m_fd, &answer, sizeof answer, 0); n != sizeof answer)
        error = launcher + (n == 0 ? " has ended" : " gave no answer");
    else if (answer <= 0)
    {
        // Said as a start of our own that failed would say it: the launcher itself is fine.
        error = std::strerror(-answer);
        errno = -answer;
        return -1;
    }
    else
    {
        // Its middle process has ended before the answer came: the process is our child already.
        std::lock_guard<std::mutex> lock(g_childrenMutex);
        g_children.insert(static_cast<pid_t>(answer));
        return static_cast<pid_t>(answer);
    }
    Stop();
    errno = ECHILD;
    return -1;
}

void CProcessLauncher::Stop(int graceMs)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_pid <= 0)
        return;
    const pid_t pid = std::exchange(m_pid, 0);
    std::lock_guard<std::mutex> lock(g_childrenMutex);
    if (!IsUnreapedChild(pid))
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(graceMs, 0));
    while (!ChildHasEnded(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kEndPollPeriod);
    if (!ChildHasEnded(pid))
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    g_children.erase(pid);
}

bool RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return true;
    const rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        return true;
    LogLine("cannot raise the descriptor limit to %llu: %s", static_cast<unsigned long long>(wanted),
            std::strerror(errno));
    return false;
}

bool ShellOpen(const std::string& fileOrUrl)
{
    if (fileOrUrl.empty())
        return false;
    // xdg-open knows no "--", so a relative name that looks like an option is made a path.
    std::string target = fileOrUrl.front() == '-' ? "./" + fileOrUrl : fileOrUrl;
    pid_t pid = Spawn("xdg-open", {target}, platform::SpawnOptions{});
    if (pid <= 0)
        return false;
    // xdg-open may outlive us or hang; a detached waiter reaps it whenever it ends.
    std::thread(
        [pid]
        {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        })
        .detach();
    return true;
}
} // namespace platform

namespace
{
void SetEnvironment(const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries)
    {
        const std::size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
}

// The forked process: its own descriptors, signal state, process group and environment, then `run`
// with its arguments. Never returns.
// Rewrites the environment the process was started with (the launcher's), which /proc/PID/environ
// reads from our memory, with our own, whole entries as far as they fit (the tester gives the launcher
// room, kLauncherRoomVariable): so whoever reads it there (the tester looking for the hosts of a run)
// finds ours. Every entry is copied out of that memory first.
void ShowOwnEnvironment()
{
    ::unsetenv(platform::kLauncherRoomVariable);
    const std::string stat = ReadSmallFile("/proc/self/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return;
    // After ") ": field 3 (the state) on; env_start and env_end are fields 50 and 51.
    std::vector<std::string_view> fields;
    for (std::size_t at = close + 2; at < stat.size();)
    {
        const std::size_t end = std::min(stat.find(' ', at), stat.size());
        fields.push_back(std::string_view(stat).substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 49)
        return;
    const auto begin =
        static_cast<std::uintptr_t>(std::strtoull(std::string(fields[47]).c_str(), nullptr, 10));
    const auto end = static_cast<std::uintptr_t>(std::strtoull(std::string(fields[48]).c_str(), nullptr, 10));
    if (begin == 0 || end <= begin)
        return;
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        entries.emplace_back(*e);
    ::clearenv();
    for (const std::string& entry : entries)
    {
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && equals > 0)
            ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    char* const area = reinterpret_cast<char*>(begin);
    const std::size_t size = end - begin;
    std::size_t used = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        const std::size_t length = std::strlen(*e) + 1;
        if (used + length > size)
            break;
        std::memcpy(area + used, *e, length);
        used += length;
    }
    std::memset(area + used, 0, size - used);
}

// The launcher's own arguments, which the process list shows for every process forked from it.
struct LauncherArguments
{
    int argc = 0;
    char** argv = nullptr;
};

// Overwrites the launcher's arguments in this process's memory (what /proc/PID/cmdline reads) with
// the last of its own (the fixed argument a host gets), so it does not read as the launcher.
void ShowOwnArguments(const LauncherArguments& launcher, const std::vector<std::string>& arguments)
{
    if (launcher.argc < 2)
        return;
    char* begin = launcher.argv[1];
    char* end = launcher.argv[launcher.argc - 1] + std::strlen(launcher.argv[launcher.argc - 1]) + 1;
    std::memset(begin, 0, static_cast<std::size_t>(end - begin));
    if (!arguments.empty() && arguments.back().size() < static_cast<std::size_t>(end - begin))
        std::memcpy(begin, arguments.back().c_str(), arguments.back().size());
}

[[noreturn]] void BecomeLaunched(const platform::LaunchRequest& request, const LauncherArguments& launcher,
                                 platform::LaunchedMain run)
{
    ::close(platform::kLauncherRequestFd);
    ::setpgid(0, 0); // a terminal's Ctrl-C is the tester's to handle, as for a process it starts itself
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD})
        ::signal(signal, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(request.logFile.empty() ? "/dev/null" : request.logFile.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
        std::_Exit(1);
    ::close(in);
    ::close(out);
    SetEnvironment(request.environment);
    ShowOwnEnvironment();

    // argv[0] is copied before the launcher's arguments are overwritten.
    const std::string argv0 = launcher.argv[0];
    ShowOwnArguments(launcher, request.arguments);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const std::string& argument : request.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::exit(run(static_cast<int>(argv.size() - 1), argv.data()));
}

// Forks through a middle process that ends at once, so the new process is adopted by the tester (a
// child subreaper); its pid, or minus errno.
std::int32_t ForkLaunched(const platform::LaunchRequest& request, const LauncherArguments& launcher,
                          platform::LaunchedMain run)
{
    int handOver[2];
    if (::pipe2(handOver, O_CLOEXEC) != 0)
        return -errno;
    const pid_t middle = ::fork();
    if (middle < 0)
    {
        const int error = errno;
        ::close(handOver[0]);
        ::close(handOver[1]);
        return -error;
    }
    if (middle == 0)
    {
        ::close(handOver[0]);
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(handOver[1]);
            BecomeLaunched(request, launcher, run);
        }
        const std::int32_t answer = child > 0 ? child : -errno;
        [[maybe_unused]] const ssize_t n = ::write(handOver[1], &answer, sizeof answer);
        std::_Exit(0);
    }
    ::close(handOver[1]);
    std::int32_t answer = -EPIPE;
    while (::read(handOver[0], &answer, sizeof answer) < 0 && errno == EINTR)
    {
    }
    ::close(handOver[0]);
    // Reaped before the answer goes: by then the new process has a parent of the tester's.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR)
    {
    }
    return answer;
}
} // namespace

namespace platform
{
int ServeLaunchRequests(int argc, char** argv, LaunchedMain run, const std::function<void()>& prepare)
{
    const pid_t tester = ::getppid();
    // A tester that dies without closing its end still ends us.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != tester || ::fcntl(kLauncherRequestFd, F_GETFD) < 0)
    {
        LogLine("a launcher is started by the tester, with its requests on descriptor %d",
                kLauncherRequestFd);
        return 1;
    }
    if (prepare)
        prepare();
    LogLine("launcher ready: one process forked per request");
    std::vector<char> buffer(kMaxLaunchRequestBytes);
    for (;;)
    {
        const ssize_t n = ::recv(kLauncherRequestFd, buffer.data(), buffer.size(), 0);
        if (n == 0)
            return 0; // the tester closed its end
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            LogLine("launcher: cannot read a request: %s", std::strerror(errno));
            return 1;
        }
        LaunchRequest request;
        std::int32_t answer = -EINVAL;
        if (DecodeLaunchRequest(std::string_view(buffer.data(), static_cast<std::size_t>(n)), request))
            answer = ForkLaunched(request, {argc, argv}, run);
        else
            LogLine("launcher: a request that is not one (%zd bytes) refused", n);
        if (::send(kLauncherRequestFd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer)
        {
            LogLine("launcher: cannot answer the tester: %s", std::strerror(errno));
            return 1;
        }
    }
}
} // namespace platform

void MessageBeep(UINT)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app))
        return; // no widgets application, nothing to beep with
    if (QThread::currentThread() == app->thread())
        QApplication::beep();
    else
        QMetaObject::invokeMethod(
            app, [] { QApplication::beep(); }, Qt::QueuedConnection);
}
