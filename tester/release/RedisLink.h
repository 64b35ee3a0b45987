#pragma once
// One connection to Redis on which no wait is unbounded, whatever Redis sends: hiredis without
// blocking, every wait a poll() with a time limit that also looks at a stop flag every 10 ms, and
// answers capped at what the barrier needs, so a Redis that drips, floods or never answers ends in
// an error that says so, within the limit, and without memory to match what it claims to send.
//
// Used by one thread at a time; the stop flag may be set from another thread or a signal handler.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct redisContext;
struct redisReply;

namespace Release
{
struct RedisReplyDeleter
{
    void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// An answer's text for a message: printable, and cut to a line's length.
std::string DescribeReply(const redisReply& reply);

class CRedisLink
{
public:
    using Clock = std::chrono::steady_clock;

    // Bytes of one answer not yet complete: the barrier's longest (BLPOP's key and token, an error
    // line) is some hundred bytes; more is a Redis that floods or claims a length it never sends.
    static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
    // Elements of one array: BLPOP answers two (the key and the token); arrays are never nested.
    static constexpr int kMaxAnswerElements = 8;
    // Connecting, and one answer, are waited for at most this long, however far off the caller's
    // limit is.
    static constexpr std::chrono::seconds kAnswerTimeout{5};

    // `stop` (may be null) cuts every wait short.
    explicit CRedisLink(const std::atomic<bool>* stop);
    CRedisLink(const CRedisLink&) = delete;
    CRedisLink& operator=(const CRedisLink&) = delete;
    ~CRedisLink();

    // Connects by `until` (and kAnswerTimeout); false with Error() saying why.
    bool Connect(const std::string& host, std::uint16_t port, Clock::time_point until);
    // Queues one command; it goes out with the next Receive.
    void Send(std::span<const std::string_view> words);
    void Send(std::initializer_list<std::string_view> words) { Send({words.begin(), words.size()}); }
    // Writes what is queued and returns the next answer, waiting until `until` (and kAnswerTimeout)
    // at most; null on failure, with Error(), or on stop, with Stopped(). A failed link is out of step
    // with Redis and takes no more commands. A time-out is worded from the link's making: "Redis did
    // not answer within N s".
    RedisReply Receive(Clock::time_point until);
    RedisReply Command(std::initializer_list<std::string_view> words, Clock::time_point until);

    // Connected, in step, and no answer outstanding: a new command's answer is the next one.
    bool Idle() const;
    bool Stopped() const { return m_bStopped; }
    const std::string& Error() const { return m_strError; }

    // What the reader refused, to name it in the error rather than hiredis's "Out of memory".
    struct Refusal
    {
        std::string what;
    };

private:
    struct ContextDeleter
    {
        void operator()(redisContext* context) const;
    };
    // Waits for the socket to be ready for `events` until `until`, in slices that look at the stop
    // flag: the revents, 0 when the time is up, -1 when stopped or failed.
    int Wait(short events, Clock::time_point until);
    RedisReply Fail(std::string error);
    struct Limit
    {
        Clock::time_point until;
        std::string text; // "5 s"
    };
    // The earlier of `until` and kAnswerTimeout from now, worded for a message.
    Limit LimitFor(Clock::time_point until) const;
    bool OutputPending() const;

    const std::atomic<bool>* m_pStop;
    Clock::time_point m_created;
    std::unique_ptr<redisContext, ContextDeleter> m_context;
    Refusal m_refusal;
    int m_nUnanswered = 0; // commands sent whose answers are not read yet
    bool m_bBroken = false;
    bool m_bStopped = false;
    std::string m_strError;
};
} // namespace Release
