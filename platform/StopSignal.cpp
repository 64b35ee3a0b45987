/*
 * Records a stop request and wakes its waiters through an eventfd for poll loops and a futex word
 * for blocked threads. The signal handler and ordinary callers share RequestStop, which uses only
 * lock-free atomics and direct system calls.
 */
#include "platform/StopSignal.h"

#include "platform/internal/StopWord.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
std::atomic<int> g_nStopSignal{0};
std::atomic<int> g_stopFd{-1};
std::atomic<std::uint32_t> g_stopWord{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

void OnStopSignal(int signal)
{
    // The system calls in RequestStop may change errno under the code the signal interrupted.
    const int saved = errno;
    platform::RequestStop(signal);
    errno = saved;
}
} // namespace

namespace platform::detail
{
std::atomic<std::uint32_t>& StopFutexWord()
{
    return g_stopWord;
}
} // namespace platform::detail

namespace platform
{
bool InstallStopSignalHandlers()
{
    if (g_stopFd.load() < 0)
    {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            return false;
        // Stored before the handlers are installed, so the first signal already finds it.
        g_stopFd.store(fd);
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

int StopSignal()
{
    return g_nStopSignal.load();
}

int StopSignalFd()
{
    return g_stopFd.load();
}

void RequestStop(int signal)
{
    int none = 0;
    // Only the first request is kept: SIGTERM followed by SIGINT still reports SIGTERM.
    g_nStopSignal.compare_exchange_strong(none, signal);
    const int fd = g_stopFd.load();
    if (fd >= 0)
    {
        const std::uint64_t one = 1;
        // A failed write on a full counter loses nothing, as the descriptor is already readable.
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
    // Private: only this process's own waits watch the word.
    g_stopWord.store(1);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_stopWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
}
} // namespace platform
