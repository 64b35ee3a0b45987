#pragma once
// Releasing the phones of K testers together through a barrier in Redis (`--barrier
// redis://HOST:PORT/NAME --testers K`). Each tester arrives once its copies run; when the K-th has
// arrived, every tester returns at once and sets Connect.
//
// Keys, all under orva:barrier:NAME: and all expiring, so a stale run never releases a new one:
//   arrived  INCR by each tester; the K-th arrival is the one that releases
//   release  a list the K-th arrival fills with K-1 tokens; every other tester waits on it with a
//            blocking pop, so Redis wakes all of them from the same push, within a few ms
// A tester arriving as K+1 or later (a name reused while the last run's keys live) is refused.
//
// The time-out bounds reaching Redis (a connection refused or unreachable is tried again every
// kRetryPause, as a Redis starting beside the testers comes up late) and then the wait, counted from
// the first tester's arrival (the arrivals key's lifetime, Redis's clock): testers started or
// scheduled late do not shorten it for the others. A Redis that is slow, drips its answers or never
// answers ends the wait by then, and leaving (taking the arrival back) gets kLeaveTime more. Text from Redis
// reaches a message printable and cut short. The password is never part of a message or a log line.
//
// Called on one thread, the release's own; the stop flag may be set from another thread or a signal
// handler, and ends the wait within some 10 ms (leaving gets kStopLeaveTime more).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Release
{
struct BarrierAddress
{
    std::string host;
    std::uint16_t port = 6379;
    std::string name;     // [A-Za-z0-9._-], 1 to 64 characters
    std::string user;     // Redis ACL user, empty for the default user
    std::string password; // empty: none

    // "redis://HOST:PORT/NAME", without user or password, for messages.
    std::string Describe() const;
};

// redis://[[USER]:PASSWORD@]HOST[:PORT]/NAME; user and password may be percent-encoded. Without a
// password in the URL, `passwordFromEnvironment` (the caller reads ORVA_REDIS_PASSWORD) is used, so
// the password need not show in the process list. Nullopt with `error` (which never holds the
// password) for anything else.
std::optional<BarrierAddress> ParseBarrierUrl(std::string_view url, std::string& error,
                                              const char* passwordFromEnvironment = nullptr);
// 1 to 10000 testers.
std::optional<int> ParseTesterCount(std::string_view text, std::string& error);

class CRedisLink;

class CRedisBarrier
{
public:
    using Clock = std::chrono::steady_clock;
    // After the time-out: for the last blocking pop's answer and for taking the arrival back.
    static constexpr std::chrono::seconds kLeaveTime{1};
    // After a stop: for taking the arrival back, so that stopping stays prompt.
    static constexpr std::chrono::milliseconds kStopLeaveTime{50};
    // Between two tries at reaching Redis.
    static constexpr std::chrono::milliseconds kRetryPause{500};

    enum class Outcome
    {
        Released,
        TimedOut, // fewer than K arrived in time
        Stopped,  // the stop flag was set
        Failed,   // Redis unreachable, refused the login, did not answer in time or answered what no
                  // barrier gets; or the name is in use
    };
    // Why a Failed barrier failed, for the exit status.
    enum class Failure
    {
        None,
        Unreachable,  // no connection by the time-out
        LoginRefused, // the password or user was refused, or one was needed and none given
        NameInUse,    // arrived as K+1 or later
        Protocol,     // any other answer, or none in time
    };
    struct Result
    {
        Outcome outcome = Outcome::Failed;
        Failure failure = Failure::None;
        int arrived = 0;   // testers arrived when the wait ended (K when released)
        int position = 0;  // this tester's arrival number, 1-based; 0 when it never arrived
        std::string error; // for every outcome but Released
    };
    // Called about once a second while waiting, with the arrivals so far.
    using Progress = std::function<void(int arrived, int testers)>;

    CRedisBarrier(BarrierAddress address, int testers, std::chrono::milliseconds timeout);
    CRedisBarrier(const CRedisBarrier&) = delete;
    CRedisBarrier& operator=(const CRedisBarrier&) = delete;

    // Registers this tester and waits for the others; at most once per object.
    Result Arrive(const std::atomic<bool>* stop = nullptr, const Progress& progress = {});

    std::string ArrivedKey() const;
    std::string ReleaseKey() const;

private:
    // Connects and logs in by `until`, trying a refused connection again; false with `error` (which
    // never holds the password) and `failure` when given.
    bool Connect(CRedisLink& link, Clock::time_point until, std::string& error, Failure* failure,
                 const std::atomic<bool>* stop) const;
    // Takes this tester's arrival back by `until`, so a barrier it left does not count it, on `link`
    // when it is in step and on a new connection otherwise (a pop still blocked, an answer cut off).
    // The arrivals before it left; `known` when Redis does not say.
    int Withdraw(CRedisLink& link, Clock::time_point until, int known) const;

    BarrierAddress m_address;
    int m_nTesters;
    std::chrono::milliseconds m_timeout;
};
} // namespace Release
