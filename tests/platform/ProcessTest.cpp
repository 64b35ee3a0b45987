#include "platform/Process.h"
#include "platform/LaunchRequest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{
namespace fs = std::filesystem;

bool IsAlive(pid_t pid)
{
    // Signal 0 is not delivered, it only checks that the id exists; a zombie therefore counts as
    // alive here.
    return kill(pid, 0) == 0;
}

// Blocks until the child has ended, without reaping it.
bool WaitEndedNotReaped(pid_t pid)
{
    siginfo_t info = {};
    // WNOWAIT leaves the zombie in place, so that ReapChildren or waitpid can still collect it
    // afterwards. A wait broken off by a signal is tried again.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Puts pids in one order, so that lists can be compared whatever order a search returns.
std::vector<pid_t> Sorted(std::vector<pid_t> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Reads a signal mask line ("SigIgn:") of /proc/<pid>/status.
unsigned long long SignalMask(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The value is hexadecimal, with bit n - 1 standing for signal n: SIGTERM is 15, so ignoring
    // only that gives 4000. A process that is gone has no such file and yields 0, the same as an
    // empty mask.
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(field.size()), nullptr, 16);
    return 0;
}

// Lowers the soft descriptor limit while it lives so that only `free` more descriptors can be opened.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(int free)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        std::vector<int> open;
        if (DIR* dir = opendir("/proc/self/fd"))
        {
            const int own = dirfd(dir);
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                    open.push_back(std::atoi(entry->d_name));
            closedir(dir);
        }
        std::sort(open.begin(), open.end());
        // The limit bounds descriptor numbers: it ends after the `free`-th unused one.
        int limit = 0;
        for (int left = free; left > 0 || std::binary_search(open.begin(), open.end(), limit); ++limit)
            left -= std::binary_search(open.begin(), open.end(), limit) ? 0 : 1;
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(limit);
        m_bSet = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorLimit() { Restore(); }
    void Restore()
    {
        if (m_bSet)
            setrlimit(RLIMIT_NOFILE, &m_saved);
        m_bSet = false;
    }
    bool IsSet() const { return m_bSet; }

private:
    rlimit m_saved{};
    bool m_bSet = false;
};

// Copies the sleeper under a name of its own, so nothing else on the machine shares its image name.
class ProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orva-process-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // At most 15 characters, all the kernel keeps of a command name: a process that is ending
        // may be known by that alone, and a longer name would match other test processes' sleepers.
        m_name = "OrvaSl" + std::to_string(getpid());
        m_exe = m_dir / m_name;
        fs::copy_file(fs::path(ORVA_TEST_DIR) / "SleeperChild", m_exe);
        fs::permissions(m_exe, fs::perms::owner_all);
    }
    void TearDown() override
    {
        for (pid_t pid : m_started)
            kill(pid, SIGKILL);
        for (pid_t pid : m_started)
            waitpid(pid, nullptr, 0);
        platform::ReapChildren();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    pid_t Start(std::vector<std::string> args, const std::string& log = {})
    {
        platform::SpawnOptions options;
        options.logFile = log;
        pid_t pid = platform::SpawnProcess(m_exe.string(), args, options);
        if (pid > 0)
            m_started.push_back(pid);
        return pid;
    }
    std::vector<pid_t> Find(const std::string& name)
    {
        std::optional<std::vector<pid_t>> found = platform::FindProcessesByImageName(name);
        EXPECT_TRUE(found.has_value());
        return found ? Sorted(*found) : std::vector<pid_t>{};
    }
    std::string Lower() const
    {
        std::string s = m_name;
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }

    fs::path m_dir;
    fs::path m_exe;
    std::string m_name;
    std::vector<pid_t> m_started;
};

TEST_F(ProcessTest, CountsFindsAndTerminatesByImageName)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i)
    {
        pid_t pid = Start({"60"});
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    pids = Sorted(pids);
    EXPECT_EQ(Find(m_name), pids);
    EXPECT_EQ(Find(Lower()), pids);
    // One character more must not match, which rules out comparing only the start of the name.
    EXPECT_TRUE(Find(m_name + "x").empty());

    // A different image name is refused and the process is left running.
    EXPECT_FALSE(platform::TerminateProcessByName(pids[0], "SleeperChildOther", 100));
    EXPECT_TRUE(IsAlive(pids[0]));

    for (pid_t pid : pids)
        EXPECT_TRUE(platform::TerminateProcessByName(pid, Lower(), 5000));
    // The three have ended but are not reaped yet, so the search has to leave out zombies to come
    // back empty.
    EXPECT_TRUE(Find(m_name).empty());
    // Succeeds only while the children are still uncollected, which shows that terminating them
    // does not reap them.
    for (pid_t pid : pids)
        ASSERT_TRUE(WaitEndedNotReaped(pid));
    platform::ReapChildren();
    for (pid_t pid : pids)
    {
        // With no such child left, waitpid gives -1 and ECHILD; a zombie left over would have
        // returned its pid.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1); // already collected
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(ProcessTest, ZombieIsNotCounted)
{
    pid_t pid = Start({"0"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitEndedNotReaped(pid));
    EXPECT_TRUE(IsAlive(pid)); // still a zombie: the id exists
    EXPECT_TRUE(Find(m_name).empty());
    // There is nothing left to end in a zombie, so the call reports false although the name was
    // right and the id exists.
    EXPECT_FALSE(platform::TerminateProcessByName(pid, m_name, 100));
    platform::ReapChildren();
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ProcessIgnoringTerminateIsKilled)
{
    pid_t pid = Start({"60", "ignore-term"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The child needs a moment before it ignores SIGTERM. A signal sent earlier would end it by
    // SIGTERM, and the check for SIGKILL below would fail.
    while (!(SignalMask(pid, "SigIgn:") & (1ull << (SIGTERM - 1))) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(SignalMask(pid, "SigIgn:") & (1ull << (SIGTERM - 1)));

    EXPECT_TRUE(platform::TerminateProcessByName(pid, m_name, 100));
    int status = 0;
    // The status is still there to read because the terminating call left the child unreaped.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Many at once: every process gets SIGTERM first, and only those still running at the one deadline get
// SIGKILL; each ends by the signal its own handling allows.
TEST_F(ProcessTest, ManyAreTerminatedTogetherAndOnlyThoseIgnoringItAreKilled)
{
    std::vector<pid_t> pids;
    std::vector<bool> ignores;
    for (bool ignoring : {false, true, false, false, true})
    {
        const pid_t pid = ignoring ? Start({"60", "ignore-term"}) : Start({"60"});
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
        ignores.push_back(ignoring);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t i = 0; i < pids.size(); ++i)
        while (ignores[i] && !(SignalMask(pids[i], "SigIgn:") & (1ull << (SIGTERM - 1))) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const platform::TerminateOutcome outcome = platform::TerminateProcessesByName(pids, m_name, 200);
    EXPECT_EQ(outcome.ended, 5);
    EXPECT_EQ(outcome.stillRunning, 0);
    for (std::size_t i = 0; i < pids.size(); ++i)
    {
        int status = 0;
        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), ignores[i] ? SIGKILL : SIGTERM) << i;
    }
}

// More processes than descriptors left: our own children are closed without any descriptor, others
// (here orphans of a shell, as the hosts of a tester that died are) with two at a time.
TEST_F(ProcessTest, ManyMoreThanTheDescriptorsLeftAreTerminated)
{
    constexpr int kProcesses = 12;
    const struct
    {
        bool children;
        int freeDescriptors;
    } cases[] = {{true, 0}, {false, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.children ? "our children" : "not our children");
        if (c.children)
        {
            for (int i = 0; i < kProcesses; ++i)
                ASSERT_GT(Start({"60"}), 0);
        }
        else
        {
            // The shell starts them in the background and ends: they are nobody's children here.
            const std::string script = "i=0; while [ $i -lt " + std::to_string(kProcesses) + " ]; do '" +
                                       m_exe.string() + "' 60 & i=$((i + 1)); done";
            const pid_t shell = platform::SpawnProcess("/bin/sh", {"-c", script});
            ASSERT_GT(shell, 0);
            ASSERT_EQ(waitpid(shell, nullptr, 0), shell);
            platform::ReapChildren();
        }
        std::vector<pid_t> pids;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((pids = Find(m_name)).size() < static_cast<std::size_t>(kProcesses) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(pids.size(), static_cast<std::size_t>(kProcesses));

        DescriptorLimit limit(c.freeDescriptors);
        ASSERT_TRUE(limit.IsSet());
        const platform::TerminateOutcome outcome = platform::TerminateProcessesByName(pids, m_name, 5000);
        limit.Restore();
        EXPECT_EQ(outcome.ended, kProcesses);
        EXPECT_EQ(outcome.stillRunning, 0);
        const std::vector<pid_t> left = Find(m_name);
        EXPECT_TRUE(left.empty()) << left.size() << " still run";
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        platform::ReapChildren();
        m_started.clear();
    }
}

// A process that is not ours to read has no environment for us; ours gives what it was started with.
TEST_F(ProcessTest, EnvironmentVariableOfAProcess)
{
    platform::SpawnOptions options;
    options.environment = {"ORVA_PROCESS_TEST_AREA=/area-1"};
    const pid_t pid = platform::SpawnProcess(m_exe.string(), {"30"}, options);
    ASSERT_GT(pid, 0);
    m_started.push_back(pid);
    std::optional<std::string> value;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The environment is readable once the child has run its program.
    while (!(value = platform::EnvironmentVariableOf(pid, "ORVA_PROCESS_TEST_AREA")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(value, std::optional<std::string>("/area-1"));
    EXPECT_EQ(platform::EnvironmentVariableOf(pid, "ORVA_PROCESS_TEST"), std::nullopt);
    EXPECT_EQ(platform::EnvironmentVariableOf(pid, "ORVA_PROCESS_TEST_AREA_NOT"), std::nullopt);
    EXPECT_EQ(platform::EnvironmentVariableOf(1, "PATH"), std::nullopt); // init is not ours
}

TEST_F(ProcessTest, OutputIsAppendedToLogAndInputIsEmpty)
{
    const fs::path log = m_dir / "client.log";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // child opens the log.
    std::ofstream(log) << "previous run\n";
    pid_t pid = Start({"0"}, log.string());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The first line survives only if the log is opened for appending. Both of the child's output
    // streams end up in this one file.
    EXPECT_EQ(text.str(), "previous run\nsleeper out stdin=0\nsleeper err\n");
}

// A stand-in opener on PATH records the arguments it got: the text arrives as one argument, never
// through a shell.
TEST_F(ProcessTest, ShellOpenPassesTextAsOneArgument)
{
    const fs::path opener = m_dir / "xdg-open";
    const fs::path record = m_dir / "opened";
    // The script writes to a temporary name and then renames it, so the record is complete as soon
    // as it exists and the polling below cannot read half of it.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" << record.string()
                          << ".tmp\"\nmv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (m_dir.string() + ":" + oldPath).c_str(), 1);
    // In a shell the semicolon would start a second command that creates "injected", and $(id)
    // would be replaced by output. Here both must come through as plain text.
    const std::string text = "help.mht; touch " + (m_dir / "injected").string() + " $(id)";
    const bool opened = platform::ShellOpen(text);
    // PATH belongs to the whole process, so it is put back before the ASSERT can leave the test.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(opened);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::stringstream got;
    got << in.rdbuf();
    // The script records the number of arguments first, so "1" shows that the spaces did not split
    // the text.
    EXPECT_EQ(got.str(), "1\n" + text + "\n");
    EXPECT_FALSE(fs::exists(m_dir / "injected"));
}

// A child with its own process group and extra environment, and how children ended, from the reaper.
TEST_F(ProcessTest, OwnGroupEnvironmentAndExitStatus)
{
    setenv("ORVA_PROCESS_TEST_KEPT", "kept", 1);
    setenv("ORVA_PROCESS_TEST_REPLACED", "old", 1);
    setenv("ORVA_PROCESS_TEST_SECRET", "not-for-children", 1);
    platform::SpawnOptions options;
    options.environment = {"ORVA_PROCESS_TEST_REPLACED=new", "ORVA_PROCESS_TEST_ADDED=1"};
    options.withheld = {"ORVA_PROCESS_TEST_SECRET"};
    options.ownProcessGroup = true;
    const pid_t pid = platform::SpawnProcess(m_exe.string(), {"30"}, options);
    ASSERT_GT(pid, 0);
    m_started.push_back(pid);
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_NE(getpgid(pid), getpgrp());
    std::string environment;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (environment.find("ORVA_PROCESS_TEST_ADDED") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        environment.assign(std::istreambuf_iterator<char>(in), {});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    environment = "\n" + environment;
    EXPECT_NE(environment.find("\nORVA_PROCESS_TEST_KEPT=kept\n"), std::string::npos);
    EXPECT_NE(environment.find("\nORVA_PROCESS_TEST_REPLACED=new\n"), std::string::npos);
    EXPECT_EQ(environment.find("ORVA_PROCESS_TEST_REPLACED=old"), std::string::npos);
    EXPECT_NE(environment.find("\nORVA_PROCESS_TEST_ADDED=1\n"), std::string::npos);
    EXPECT_EQ(environment.find("ORVA_PROCESS_TEST_SECRET"), std::string::npos);
    unsetenv("ORVA_PROCESS_TEST_SECRET");
    unsetenv("ORVA_PROCESS_TEST_KEPT");
    unsetenv("ORVA_PROCESS_TEST_REPLACED");

    // One child exits with a code (no SECONDS: usage, 2), the other is killed by a signal.
    const pid_t exits = Start({});
    ASSERT_GT(exits, 0);
    kill(pid, SIGKILL);
    std::vector<platform::ChildExit> ended;
    while (ended.size() < 2 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
    {
        for (const platform::ChildExit& e : platform::ReapChildren())
            ended.push_back(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended.size(), 2u);
    for (const platform::ChildExit& e : ended)
    {
        if (e.pid == exits)
        {
            EXPECT_EQ(e.exitCode, 2);
            EXPECT_EQ(e.signal, 0);
        }
        else
        {
            EXPECT_EQ(e.pid, pid);
            EXPECT_EQ(e.signal, SIGKILL);
        }
    }
    m_started.clear();
}

TEST_F(ProcessTest, RefusesWhatCannotBeStartedOrTerminated)
{
    // A program that cannot be run is reported to the caller as -1, not as a child that starts and
    // then fails.
    EXPECT_EQ(platform::SpawnProcess((m_dir / "no-such-program").string(), {}), -1);
    platform::SpawnOptions badLog;
    // The folder is missing, so the log cannot be opened; the spawn must then fail and not run
    // without a log.
    badLog.logFile = (m_dir / "no-dir" / "log").string();
    EXPECT_EQ(platform::SpawnProcess(m_exe.string(), {"0"}, badLog), -1);
    // For kill these are not single processes: 0 is the caller's own group, -1 every process it
    // may signal, and -12345 the group 12345. They have to be refused before any signal is sent.
    for (pid_t bad : {0, -1, -12345})
        EXPECT_FALSE(platform::TerminateProcessByName(bad, m_name, 10)) << bad;
    // Our own process, under another name than its own, is not touched.
    EXPECT_FALSE(platform::TerminateProcessByName(getpid(), m_name, 10));
}
} // namespace

// A launcher request survives its encoding whole, empty strings and spaces included; bytes that are
// not a request are refused, never half read.
TEST(LaunchRequestTest, RoundTripAndMalformedBytes)
{
    const platform::LaunchRequest request{
        "/tmp/logs/orva-7.log",
        {"ORVA_RESULTS_AREA=/orva-results-1", "ORVA_PHONE_INDEX=7", "EMPTY="},
        {"--settings", "/a b/settings.ini", "", "phone"}};
    platform::LaunchRequest decoded;
    ASSERT_TRUE(platform::DecodeLaunchRequest(platform::EncodeLaunchRequest(request), decoded));
    EXPECT_EQ(decoded.logFile, request.logFile);
    EXPECT_EQ(decoded.environment, request.environment);
    EXPECT_EQ(decoded.arguments, request.arguments);

    using namespace std::string_view_literals;
    for (const std::string_view bad :
         {""sv, "log"sv, "log\0NOEQUALS\0\0phone\0"sv, "log\0=value\0\0"sv, "log\0A=1\0"sv})
        EXPECT_FALSE(platform::DecodeLaunchRequest(bad, decoded)) << bad.size() << " bytes";
}
