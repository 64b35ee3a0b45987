#include "platform/Sync.h"

#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platformtest::CChild;

namespace
{
using ORVA::Testing::kWaitMs;

// Unique per process and test, so parallel runs never meet.
std::string UniqueName(const char* what)
{
    // The process id keeps parallel runs apart; within one run the tests differ by the text they
    // pass.
    return std::string("ORVA test ") + what + " " + std::to_string(::getpid());
}

TEST(CNamedEventTest, CreateReportsExistingAndCreatorsModeApplies)
{
    const std::string name = UniqueName("mode");
    // Starts as the opposite of the expected result, so the check fails if Create leaves it
    // unwritten.
    bool existed = true;
    auto first = CNamedEvent::Create(name, false, false, &existed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(first->IsManualReset());

    auto second = CNamedEvent::Create(name, true, true, &existed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(second->IsManualReset()); // the creator's mode
    EXPECT_FALSE(second->Wait(0));         // and its state: the opener's initial state is ignored

    // Set through one handle and consumed through the other, which shows that both share one
    // state.
    first->SetEvent();
    EXPECT_TRUE(second->Wait(0));
    EXPECT_FALSE(first->Wait(0)); // automatic reset: consumed by the one waiter
}

TEST(CNamedEventTest, OpenFailsWithoutHolderAndNamesAreKeptApart)
{
    EXPECT_EQ(CNamedEvent::Open(UniqueName("nobody")), nullptr);
    // Names that sanitise alike are still different events.
    auto a = CNamedEvent::Create(UniqueName("a/b"), true, true);
    auto b = CNamedEvent::Create(UniqueName("a_b"), true, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The event is manual-reset, so this wait leaves it set. If both names led to one event, the
    // wait on b would succeed too.
    EXPECT_TRUE(a->Wait(0));
    EXPECT_FALSE(b->Wait(0));
    // Longer than the 255 bytes Linux allows in one file name, so the name cannot serve as a file
    // name as it stands.
    const std::string longName(600, 'x');
    auto longEvent = CNamedEvent::Create(longName, true, true);
    ASSERT_NE(longEvent, nullptr);
    EXPECT_NE(CNamedEvent::Open(longName), nullptr);
}

// Event names are public: an object under one that is not ours is refused, and the error says whose
// it is. A file of this user with another mode stands in for one of another user.
TEST(CNamedEventTest, ANameHeldByAnObjectNotPrivateToUsIsRefusedNamingItsHolder)
{
    const std::string name = UniqueName("taken");
    auto first = CNamedEvent::Create(name, true, false);
    ASSERT_NE(first, nullptr);
    const std::string prefix =
        "orva-" + std::to_string(::getuid()) + "-ev-ORVA_test_taken_" + std::to_string(::getpid()) + "-";
    std::string object;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            object = entry.path().string();
    ASSERT_FALSE(object.empty()) << prefix;
    ASSERT_EQ(::chmod(object.c_str(), 0644), 0);

    platformtest::CStderrCapture capture;
    EXPECT_EQ(CNamedEvent::Create(name, true, false), nullptr);
    const std::string log = capture.Text();
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_NE(log.find("is taken by a file of user " + std::string(me->pw_name) + " (uid " +
                       std::to_string(::getuid()) + ", mode 0644)"),
              std::string::npos)
        << log;
    ::chmod(object.c_str(), 0600);
}

TEST(CNamedEventTest, ManualSetInOneProcessReleasesWaitersInOthers)
{
    const std::string name = UniqueName("fan");
    auto event = CNamedEvent::Create(name, true, false);
    ASSERT_NE(event, nullptr);
    constexpr int kChildren = 4;
    CChild children[kChildren];
    for (auto& child : children)
    {
        ASSERT_TRUE(child.Start("NamedEventChild", {"wait", name, std::to_string(kWaitMs)}));
        // "ready" is printed just before the child waits, so the set may come first. That does no
        // harm: a manual-reset event stays set, and a late waiter passes at once.
        ASSERT_EQ(child.ReadLine(), "ready");
    }
    event->SetEvent();
    for (auto& child : children)
        EXPECT_EQ(child.WaitExit(), 0);
}

TEST(CNamedEventTest, AutoResetReleasesOneThreadPerSet)
{
    const std::string name = UniqueName("auto");
    auto event = CNamedEvent::Create(name, false, false);
    ASSERT_NE(event, nullptr);
    constexpr int kWaiters = 6;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back(
            [&]
            {
                auto mine = CNamedEvent::Open(name); // a handle of its own, as another process has
                if (mine && mine->Wait(kWaitMs))
                    ++released;
            });
    // The next set waits until the last one has been consumed. An automatic-reset event holds one
    // signal, not a count, so two sets in a row could release a single thread and leave another
    // waiting. The equality check also catches a set that releases more than one.
    for (int k = 1; k <= kWaiters; ++k)
    {
        event->SetEvent();
        for (int spin = 0; released.load() < k && spin < 30000; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(released.load(), k);
    }
    for (auto& t : waiters)
        t.join();
}

TEST(CNamedEventTest, KilledCreatorLeavesTheEventUsableForLiveHolders)
{
    const std::string name = UniqueName("killed-holder");
    CChild creator;
    ASSERT_TRUE(creator.Start("NamedEventChild", {"hold", name, "1", "0"}));
    // The output means that the event did not exist before and is manual-reset.
    ASSERT_EQ(creator.ReadLine(), "created 0 1");
    // Opened while the creator is still alive; this handle is what keeps the event in being after
    // the kill.
    auto opened = CNamedEvent::Open(name);
    ASSERT_NE(opened, nullptr);
    creator.Kill();

    EXPECT_TRUE(opened->IsManualReset());
    opened->SetEvent();
    EXPECT_TRUE(opened->Wait(0));
    bool existed = false;
    auto again = CNamedEvent::Create(name, false, false, &existed);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(existed); // we still hold it
    EXPECT_TRUE(again->IsManualReset());
}

TEST(CNamedEventTest, EventWhoseHoldersAllDiedIsCreatedAnew)
{
    const std::string name = UniqueName("all-died");
    CChild creator;
    ASSERT_TRUE(creator.Start("NamedEventChild", {"hold", name, "1", "1"}));
    ASSERT_EQ(creator.ReadLine(), "created 0 1");
    CChild second;
    ASSERT_TRUE(second.Start("NamedEventChild", {"hold", name, "0", "0"}));
    // It asked for automatic reset but reports 1: it joined the existing event and got the
    // creator's manual mode.
    ASSERT_EQ(second.ReadLine(), "created 1 1");
    // Kill() also waits for the process to end, so after both calls no holder is left.
    creator.Kill();
    second.Kill();

    EXPECT_EQ(CNamedEvent::Open(name), nullptr);
    bool existed = true;
    auto fresh = CNamedEvent::Create(name, false, false, &existed);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(fresh->IsManualReset()); // our mode, not the dead creator's
    EXPECT_FALSE(fresh->Wait(0));         // and not its signalled state
}

TEST(CNamedEventTest, WaitTimesOutAndChildSeesNoEventOnceWeLetGo)
{
    const std::string name = UniqueName("timeout");
    {
        // The block limits the life of this handle. Once it closes, no process holds the event and
        // the late child must fail to open it.
        auto event = CNamedEvent::Create(name, true, false);
        ASSERT_NE(event, nullptr);
        EXPECT_FALSE(event->Wait(30));
        CChild child;
        ASSERT_TRUE(child.Start("NamedEventChild", {"wait", name, "50"}));
        EXPECT_EQ(child.ReadLine(), "ready");
        // Exit code 1 is the child's own time-out after 50 ms; the event was never set.
        EXPECT_EQ(child.WaitExit(), 1);
    }
    CChild late;
    ASSERT_TRUE(late.Start("NamedEventChild", {"wait", name, "50"}));
    EXPECT_EQ(late.ReadLine(), "no event");
    EXPECT_EQ(late.WaitExit(), 2);
}
} // namespace

namespace
{
// How a child with a /dev/shm of its own ended: its exit status (77: a mount namespace, or a user
// namespace too when not privileged, with a tmpfs was not allowed here) and what it wrote to stderr.
struct PrivateShmRun
{
    int status = 0;
    std::string err;
    bool Skipped() const { return WIFEXITED(status) && WEXITSTATUS(status) == 77; }
};

// Runs `body` in a child over a tiny tmpfs of its own at /dev/shm; the child exits with what it returns.
PrivateShmRun RunWithPrivateShm(const std::function<int()>& body)
{
    int fds[2];
    PrivateShmRun run;
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return run;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(fds[1], STDERR_FILENO);
        if (::unshare(CLONE_NEWNS) != 0)
        {
            const uid_t uid = ::getuid();
            const gid_t gid = ::getgid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                ::_exit(77);
            auto write = [](const char* path, const std::string& text)
            {
                const int fd = ::open(path, O_WRONLY);
                const bool ok =
                    fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0)
                    ::close(fd);
                return ok;
            };
            write("/proc/self/setgroups", "deny");
            if (!write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
                !write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
                ::_exit(77);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0)
            ::_exit(77);
        ::_exit(body());
    }
    ::close(fds[1]);
    char buffer[1024];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        run.err.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, &run.status, 0);
    return run;
}
} // namespace

// /dev/shm filled to the last page: Create fails cleanly (0), not with an event whose page was never
// reserved (1) or SIGBUS where it is first touched.
TEST(CNamedEventTest, FullSharedMemoryFailsWithALogLineNotSigbus)
{
    const std::string name = UniqueName("full shm");
    const PrivateShmRun run = RunWithPrivateShm(
        [&name]
        {
            const int fill = ::open("/dev/shm/fill", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fill < 0)
                return 77;
            static char page[4096];
            while (::write(fill, page, sizeof page) > 0)
            {
            }
            auto event = CNamedEvent::Create(name, true, false, nullptr);
            if (event)
            {
                event->SetEvent(); // where the unreserved page was first touched
                return 1;
            }
            return 0;
        });
    if (run.Skipped())
        GTEST_SKIP() << "no private mount namespace with a tmpfs allowed here";
    ASSERT_FALSE(WIFSIGNALED(run.status)) << "child killed by signal " << WTERMSIG(run.status) << "\n"
                                          << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_NE(run.err.find("cannot reserve its shared memory: No space left on device"), std::string::npos)
        << run.err;
}

// The guard every create and open takes, made first by someone else and locked by them: refused at
// once with its holder named (0), where taking its lock would wait for ever.
TEST(CNamedEventTest, AGuardNotPrivateToUsIsRefusedNotWaitedOn)
{
    const std::string name = UniqueName("guard");
    const PrivateShmRun run = RunWithPrivateShm(
        [&name]
        {
            const std::string guard = "/dev/shm/orva-" + std::to_string(::getuid()) + "-ev.guard";
            const int fd = ::open(guard.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::flock(fd, LOCK_EX) != 0)
                return 77;
            return CNamedEvent::Create(name, true, false, nullptr) ? 1 : 0;
        });
    if (run.Skipped())
        GTEST_SKIP() << "no private mount namespace with a tmpfs allowed here";
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_NE(run.err.find("cannot take the guard: its name /orva-" + std::to_string(::getuid()) +
                           "-ev.guard is taken by a file of user"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("mode 0666)"), std::string::npos) << run.err;
}
