#pragma once
// Time and the small pseudo-random generator of the system.
#include "platform/Types.h"

#include <cstdint>

// Milliseconds of a monotonic clock; wraps after 49.7 days like the Windows tick count.
DWORD GetTickCount();
std::uint64_t GetTickCount64();
void Sleep(DWORD milliseconds);

// The classic linear congruential generator with values in 0 to 32767 (glibc's rand has another range):
// state = state * 214013 + 2531011, value = (state >> 16) & 0x7FFF.
class CRandom
{
public:
    explicit CRandom(std::uint32_t seed = 1) : m_state(seed) {}
    void Seed(std::uint32_t seed) { m_state = seed; }
    int Next()
    {
        m_state = m_state * 214013u + 2531011u;
        return static_cast<int>((m_state >> 16) & 0x7FFF);
    }

private:
    std::uint32_t m_state;
};

// The process-wide generator, seeded once and drawn in order as srand / rand are. UI thread only.
void SeedRandom(std::uint32_t seed);
int NextRandom();

// 64 bits from the kernel's random source, or, should it fail, from the process id and the clock: a
// value no other process draws alike, for seeds and names that must differ between processes.
std::uint64_t UniqueRandom64();
