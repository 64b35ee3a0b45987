#pragma once
// Releasing the phones of several testers at one agreed wall-clock instant (`--release-at TIME`).
// The testers' clocks are kept in step by NTP/chrony; each tester sleeps until shortly before the
// instant and spins through the last stretch, so Connect lands within a millisecond of it.
//
// Called on the tester's main thread; the stop flag is set from a signal handler or another thread.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Release
{
// Wall-clock time, microseconds since the Unix epoch.
using EpochMicros = std::int64_t;

// TIME is either epoch milliseconds ("1797615600250") or an ISO 8601 date and time with a zone
// ("2026-12-18T17:40:00.250Z", "2026-12-18T18:40:00+01:00"; fractions to the microsecond, '.' or ',').
// Nullopt with `error` saying what is wrong; a time without a zone is refused, since testers on
// machines in different zones would read it differently.
std::optional<EpochMicros> ParseReleaseInstant(std::string_view text, std::string& error);

// False with `error` when the instant lies in the past or further ahead than a run may wait (a day):
// both are a mistyped time rather than a plan.
bool CheckInstantAhead(EpochMicros instant, EpochMicros now, std::string& error);

EpochMicros WallClockNow();
// "2026-12-18T17:40:00.250Z", for messages and the summary.
std::string FormatInstant(EpochMicros instant);

struct InstantWait
{
    bool reached = false; // false: stopped before the instant
    EpochMicros instant = 0;
    EpochMicros returnedAt = 0; // the wall clock when the wait returned
    // returnedAt - instant: how late the release is (never negative when reached).
    std::int64_t SkewMicros() const { return returnedAt - instant; }
};

// Blocks until the wall clock reaches `instant` or `stop` becomes true (checked at least every
// 50 ms while sleeping). An instant already past returns at once, reached, with its lateness as skew.
// A clock stepped while waiting is followed, since the remaining time is read again on every pass.
InstantWait WaitUntilInstant(EpochMicros instant, const std::atomic<bool>* stop = nullptr);
} // namespace Release
