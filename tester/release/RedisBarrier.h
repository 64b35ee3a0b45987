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
// Called on the tester's main thread; the stop flag may be set from a signal handler. The password
// is never part of a message or a log line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct redisContext;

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

class CRedisBarrier
{
public:
    enum class Outcome
    {
        Released,
        TimedOut, // fewer than K arrived in time
        Stopped,  // the stop flag was set
        Failed,   // Redis unreachable, refused the login, or the name is in use
    };
    struct Result
    {
        Outcome outcome = Outcome::Failed;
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
    struct ContextDeleter
    {
        void operator()(redisContext* context) const;
    };
    bool Connect(std::string& error);
    // The arrivals so far; -1 when Redis does not answer.
    int ReadArrived();
    // Takes this tester's arrival back, so a barrier it left does not count it.
    void Withdraw();

    BarrierAddress m_address;
    int m_nTesters;
    std::chrono::milliseconds m_timeout;
    std::unique_ptr<redisContext, ContextDeleter> m_context;
};
} // namespace Release
