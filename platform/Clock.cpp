#include "platform/Clock.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

std::uint64_t GetTickCount64()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}

void Sleep(DWORD milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal must not cut the sleep short: sleep on for what remains.
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
    {
    }
}

namespace
{
CRandom g_random; // UI thread only, like the C library generator it stands in for
}

void SeedRandom(std::uint32_t seed)
{
    g_random.Seed(seed);
}

int NextRandom()
{
    return g_random.Next();
}

std::uint64_t UniqueRandom64()
{
    std::uint64_t value = 0;
    ssize_t got;
    while ((got = ::getrandom(&value, sizeof value, GRND_NONBLOCK)) < 0 && errno == EINTR)
    {
    }
    if (got == static_cast<ssize_t>(sizeof value))
        return value;
    // No entropy yet (early boot) or no getrandom: the pid tells live processes apart, the clock the
    // ones that reuse a pid. Mixed so that neighbouring pids give unlike values.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = (static_cast<std::uint64_t>(::getpid()) << 40) ^
            static_cast<std::uint64_t>(now.tv_sec) * 1000000000u ^ static_cast<std::uint64_t>(now.tv_nsec);
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    return value;
}
