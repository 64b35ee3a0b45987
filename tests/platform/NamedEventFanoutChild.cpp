// Measures how long setting a manual-reset named event takes to release many waiting processes: the
// tester's Connect releases every client host at once this way.
//
//   NamedEventFanoutChild [--processes N] [--rounds R]
//
// Per round: N forked processes open the event and wait on it; once all are waiting, the event is set
// and each waiter stamps the monotonic time it was released. Prints each round's time from the set to
// the last release, and the median.
#include "platform/Sync.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// Bounds so a mistyped argument cannot fork-bomb the machine or run for ever.
constexpr int kMaxProcesses = 4000;
constexpr int kMaxRounds = 50;
// A waiter gives up after this, so no round can hang.
constexpr DWORD kWaiterTimeoutMs = 60000;
// Time allowed for all waiters to be in their wait before the set.
constexpr int kSettleMs = 300;

struct Shared
{
    std::atomic<int> ready;
    std::atomic<int> failed;
    std::atomic<int> released;
    std::int64_t releasedNs[kMaxProcesses];
};

std::int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: NamedEventFanoutChild [--processes N (1..%d, default 1000)] "
                 "[--rounds R (1..%d, default 5)]\n",
                 kMaxProcesses, kMaxRounds);
    return out == stdout ? 0 : 2;
}

void ReapAll(std::vector<pid_t>& pids, bool kill)
{
    for (pid_t pid : pids)
    {
        if (kill)
            ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pids.clear();
}

// One round; the release time of the last waiter in microseconds, or -1.
double Round(int processes, int round, Shared* shared)
{
    const std::string name = "ORVA fanout " + std::to_string(::getpid()) + " " + std::to_string(round);
    const std::string doneName = name + " done";
    auto event = CNamedEvent::Create(name, true, false);
    auto done = CNamedEvent::Create(doneName, true, false);
    if (!event || !done)
        return -1;
    shared->ready = 0;
    shared->failed = 0;
    shared->released = 0;
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i)
    {
        const pid_t pid = ::fork();
        if (pid < 0)
        {
            std::fprintf(stderr, "fork failed after %d processes: %s\n", i, std::strerror(errno));
            ReapAll(pids, true);
            return -1;
        }
        if (pid == 0)
        {
            auto mine = CNamedEvent::Open(name);
            if (!mine)
            {
                ++shared->failed;
                ::_exit(1);
            }
            ++shared->ready;
            const bool released = mine->Wait(kWaiterTimeoutMs);
            shared->releasedNs[i] = released ? NowNs() : -1;
            ++shared->released;
            // Stay until every waiter has stamped its time, so exiting processes do not compete with
            // the release being measured.
            if (auto done = CNamedEvent::Open(doneName))
                done->Wait(kWaiterTimeoutMs);
            ::_exit(released ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (int waited = 0; shared->ready.load() + shared->failed.load() < processes; ++waited)
    {
        if (waited > 60000)
        {
            ReapAll(pids, true);
            return -1;
        }
        ::usleep(1000);
    }
    ::usleep(kSettleMs * 1000);
    const std::int64_t setAt = NowNs();
    event->SetEvent();
    const std::int64_t wokenAt = NowNs();
    for (int waited = 0; shared->released.load() < processes - shared->failed.load() && waited < 60000;
         ++waited)
        ::usleep(1000);
    done->SetEvent();
    ReapAll(pids, false);
    if (shared->failed.load() != 0)
        return -1;
    std::vector<std::int64_t> each;
    for (int i = 0; i < processes; ++i)
    {
        if (shared->releasedNs[i] < 0)
            return -1;
        each.push_back(shared->releasedNs[i] - setAt);
    }
    std::sort(each.begin(), each.end());
    std::printf("round %d: set call %.0f us, median waiter %.0f us, ", round,
                static_cast<double>(wokenAt - setAt) / 1000.0,
                static_cast<double>(each[each.size() / 2]) / 1000.0);
    return static_cast<double>(each.back()) / 1000.0;
}
} // namespace

int main(int argc, char** argv)
{
    int processes = 1000;
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return Usage(stdout);
        if ((arg == "--processes" || arg == "--rounds") && i + 1 < argc)
        {
            const int value = std::atoi(argv[++i]);
            (arg == "--processes" ? processes : rounds) = value;
            continue;
        }
        return Usage(stderr);
    }
    if (processes < 1 || processes > kMaxProcesses || rounds < 1 || rounds > kMaxRounds)
        return Usage(stderr);

    void* map = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return 1;
    auto* shared = new (map) Shared{};
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r)
    {
        const double us = Round(processes, r, shared);
        if (us < 0)
        {
            std::fprintf(stderr, "round %d failed\n", r);
            return 1;
        }
        std::printf("all %d released in %.0f us\n", processes, us);
        times.push_back(us);
    }
    std::sort(times.begin(), times.end());
    std::printf("median: %.0f us\n", times[times.size() / 2]);
    return 0;
}
