/*
 * Turns the text of a release time into microseconds since the Unix epoch, checks that it lies
 * ahead, and waits for it on the wall clock. ParseReleaseInstant sends pure digits to the epoch
 * parser and other text to the ISO one; both yield the same unit, which the check, the formatter
 * and the wait share. No state is kept between calls. WaitUntilInstant does not judge its instant,
 * so a caller that wants past times refused has to call CheckInstantAhead first.
 */
#include "tester/release/ReleaseInstant.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace Release
{
namespace
{
constexpr std::int64_t kMicrosPerMs = 1000;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// Epoch milliseconds below this (2001-09-09) are almost surely epoch seconds typed by mistake.
constexpr std::int64_t kSmallestEpochMs = 1'000'000'000'000;
constexpr std::int64_t kLargestEpochMs = 253'402'300'799'999; // 9999-12-31T23:59:59.999Z
// A run waits at most this long for its instant.
constexpr std::int64_t kMaxLeadMicros = 24LL * 3600 * kMicrosPerSecond;
// Sleeping gives way to spinning this long before the instant: a sleep may overshoot by the
// scheduler's slack, a spin does not.
constexpr std::int64_t kSpinMicros = 2000;
// The longest single sleep, so a stop request or a stepped clock is noticed soon.
constexpr std::int64_t kMaxSleepMicros = 50'000;

const char* const kFormatHint = "epoch milliseconds or ISO 8601 with a zone, e.g. 2026-12-18T17:40:00.250Z";

// Reads exactly `width` digits at `pos`.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t width, int& value)
{
    if (pos + width > text.size())
        return false;
    const char* begin = text.data() + pos;
    auto [end, ec] = std::from_chars(begin, begin + width, value);
    if (ec != std::errc() || end != begin + width)
        return false;
    pos += width;
    return true;
}

// Leaves pos alone on a mismatch, which lets ParseIso8601 use it for an optional character too.
bool Expect(std::string_view text, std::size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

std::optional<EpochMicros> ParseEpochMillis(std::string_view text, std::string& error)
{
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms > kLargestEpochMs)
    {
        error = "--release-at '" + std::string(text) + "' is not a time: " + kFormatHint;
        return std::nullopt;
    }
    // Ten digits such as 1797615600 end up here, thirteen such as 1797615600250 pass.
    if (ms < kSmallestEpochMs)
    {
        error = "--release-at " + std::string(text) +
                " is too small for epoch milliseconds (epoch seconds? multiply by 1000)";
        return std::nullopt;
    }
    // Cannot overflow: the upper bound keeps the product near 2.5e17, well inside 64 bits.
    return ms * kMicrosPerMs;
}

// Walks the text once with pos, syntax first; the calendar and time-of-day ranges are checked
// after the whole text has been consumed.
std::optional<EpochMicros> ParseIso8601(std::string_view text, std::string& error)
{
    auto fail = [&](const std::string& what) -> std::optional<EpochMicros>
    {
        error = "--release-at '" + std::string(text) + "': " + what + " (" + kFormatHint + ")";
        return std::nullopt;
    };
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
        !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day))
        return fail("the date is not YYYY-MM-DD");
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return fail("the date needs a time after 'T'");
    ++pos;
    if (!ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
        !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second))
        return fail("the time is not HH:MM:SS");
    std::int64_t fractionMicros = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ','))
    {
        ++pos;
        std::size_t digits = 0;
        // Weight of the next digit in microseconds: .25 adds 200000 and 50000, and from the
        // seventh digit on the weight is 0.
        std::int64_t scale = 100'000;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits)
        {
            // Digits past the microsecond are read and dropped: no clock here is finer.
            fractionMicros += (text[pos] - '0') * scale;
            scale /= 10;
        }
        if (digits == 0 || digits > 9)
            return fail("the fraction of a second needs 1 to 9 digits");
    }
    std::int64_t offsetSeconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z'))
        ++pos;
    else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
    {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offsetHours = 0, offsetMinutes = 0;
        if (!ReadDigits(text, pos, 2, offsetHours))
            return fail("the zone offset is not +HH:MM");
        Expect(text, pos, ':'); // both +HH:MM and +HHMM are ISO 8601
        if (!ReadDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return fail("the zone offset is not +HH:MM");
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    }
    else if (pos == text.size())
        return fail("the time needs a zone, Z or +HH:MM");
    if (pos != text.size())
        return fail("unexpected '" + std::string(text.substr(pos)) + "' after the time");

    using namespace std::chrono;
    year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                        std::chrono::day{static_cast<unsigned>(day)}};
    // Catches days the month does not have: 2026-02-29 is refused, 2028-02-29 is accepted.
    if (!date.ok())
        return fail("there is no such date");
    // A leap second written as 23:59:60 is refused, and so is 24:00:00.
    if (hour > 23 || minute > 59 || second > 59)
        return fail("there is no such time of day");
    std::int64_t days = sys_days{date}.time_since_epoch().count();
    // Local time minus its offset is UTC: 18:40:00+01:00 is 67200 s into the day, less 3600 gives
    // 63600, which is 17:40:00Z.
    std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return seconds * kMicrosPerSecond + fractionMicros;
}
} // namespace

std::optional<EpochMicros> ParseReleaseInstant(std::string_view text, std::string& error)
{
    if (text.empty())
    {
        error = std::string("--release-at needs a time: ") + kFormatHint;
        return std::nullopt;
    }
    bool allDigits = text.find_first_not_of("0123456789") == std::string_view::npos;
    // A year alone would also be all digits, but ISO 8601 times here always carry their dashes.
    return allDigits ? ParseEpochMillis(text, error) : ParseIso8601(text, error);
}

// now comes from the caller, so the comparison and the message use the same reading. An instant
// equal to now counts as passed; exactly 24 hours ahead is still accepted.
bool CheckInstantAhead(EpochMicros instant, EpochMicros now, std::string& error)
{
    if (instant <= now)
    {
        error = "--release-at " + FormatInstant(instant) + " has passed (now " + FormatInstant(now) + ")";
        return false;
    }
    if (instant - now > kMaxLeadMicros)
    {
        error = "--release-at " + FormatInstant(instant) + " is more than a day ahead (now " +
                FormatInstant(now) + ")";
        return false;
    }
    return true;
}

// The realtime clock is the one that time synchronisation adjusts, so testers on several machines
// can agree on it; a monotonic clock has no common origin.
EpochMicros WallClockNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<EpochMicros>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

std::string FormatInstant(EpochMicros instant)
{
    std::int64_t seconds = instant / kMicrosPerSecond;
    std::int64_t micros = instant % kMicrosPerSecond;
    // Division truncates towards zero, so times before 1970 need a borrow: -1 becomes second -1
    // and 999999 microseconds.
    if (micros < 0)
    {
        micros += kMicrosPerSecond;
        --seconds;
    }
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    // Milliseconds are cut off, not rounded, so 250999 microseconds print as .250.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(micros / kMicrosPerMs));
    return text;
}

InstantWait WaitUntilInstant(EpochMicros instant, const std::atomic<bool>* stop)
{
    InstantWait wait;
    wait.instant = instant;
    auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    for (;;)
    {
        EpochMicros now = WallClockNow();
        std::int64_t remaining = instant - now;
        // Tested before the stop flag, so a stop that comes in once the instant has passed still
        // reports reached.
        if (remaining <= 0)
        {
            wait.reached = true;
            wait.returnedAt = now;
            return wait;
        }
        if (stopped())
        {
            // The instant is still ahead here, which makes SkewMicros negative.
            wait.returnedAt = now;
            return wait;
        }
        // With 60 ms left this sleeps 50 ms, then about 8 ms, and spins through the last 2 ms.
        // Subtracting kSpinMicros is what leaves room for an overshoot.
        if (remaining > kSpinMicros)
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::min(remaining - kSpinMicros, kMaxSleepMicros)));
        // else: spin, reading the clock (a vDSO call, no system call) until the instant.
    }
}
} // namespace Release
