#include "tester/release/RedisLink.h"

#include "common/PrintableText.h"

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace Release
{
namespace
{
// How often a wait looks at the stop flag.
constexpr std::chrono::milliseconds kStopSlice{10};
// An answer quoted in a message: enough for any error Redis words, not a screenful.
constexpr std::size_t kMaxShownAnswer = 200;

// hiredis's own reply builders, with arrays limited before the reader allocates their elements.
struct CappedReplies
{
    redisReplyObjectFunctions functions;
    void* (*createArray)(const redisReadTask*, int);
};
CappedReplies g_capped;

void* CreateCappedArray(const redisReadTask* task, int elements)
{
    auto* refusal = static_cast<CRedisLink::Refusal*>(task->privdata);
    if (task->parent)
    {
        refusal->what = "a nested array";
        return nullptr;
    }
    if (elements > CRedisLink::kMaxAnswerElements)
    {
        refusal->what = "an array of " + std::to_string(elements) + " elements (at most " +
                        std::to_string(CRedisLink::kMaxAnswerElements) + " are taken)";
        return nullptr;
    }
    return g_capped.createArray(task, elements);
}

void CapReplies(redisReader* reader, CRedisLink::Refusal* refusal)
{
    static const bool installed = [reader]
    {
        g_capped.functions = *reader->fn;
        g_capped.createArray = g_capped.functions.createArray;
        g_capped.functions.createArray = CreateCappedArray;
        return true;
    }();
    (void)installed;
    reader->fn = &g_capped.functions;
    reader->privdata = refusal;
}

std::string Seconds(std::chrono::steady_clock::duration limit)
{
    const double seconds = std::chrono::duration<double>(limit).count();
    if (seconds >= 0.95) // what is left of a whole second by the time it is measured
        return std::to_string(std::lround(seconds)) + " s";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f s", std::max(seconds, 0.1));
    return text;
}
} // namespace

void RedisReplyDeleter::operator()(redisReply* reply) const
{
    freeReplyObject(reply);
}

std::string DescribeReply(const redisReply& reply)
{
    switch (reply.type)
    {
    case REDIS_REPLY_INTEGER:
        return "the integer " + std::to_string(reply.integer);
    case REDIS_REPLY_NIL:
        return "nil";
    case REDIS_REPLY_ARRAY:
        return "an array of " + std::to_string(reply.elements);
    default:
    {
        std::string quoted = "\"";
        quoted += PrintableText({reply.str, reply.len}, kMaxShownAnswer);
        quoted += '"';
        return quoted;
    }
    }
}

void CRedisLink::ContextDeleter::operator()(redisContext* context) const
{
    redisFree(context);
}

CRedisLink::CRedisLink(const std::atomic<bool>* stop) : m_pStop(stop), m_created(Clock::now()) {}

CRedisLink::~CRedisLink() = default;

bool CRedisLink::OutputPending() const
{
    return m_context && sdslen(m_context->obuf) > 0;
}

bool CRedisLink::Idle() const
{
    return m_context && !m_bBroken && m_nUnanswered == 0;
}

RedisReply CRedisLink::Fail(std::string error)
{
    m_bBroken = true;
    m_strError = std::move(error);
    return nullptr;
}

int CRedisLink::Wait(short events, Clock::time_point until)
{
    for (;;)
    {
        if (m_pStop && m_pStop->load(std::memory_order_relaxed))
        {
            m_bStopped = m_bBroken = true;
            m_strError = "stopped";
            return -1;
        }
        const Clock::time_point now = Clock::now();
        if (now >= until)
            return 0;
        const auto slice = std::min<Clock::duration>(until - now, kStopSlice);
        pollfd entry{m_context->fd, events, 0};
        const int ready =
            poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready > 0)
            return entry.revents;
        if (ready < 0 && errno != EINTR)
        {
            Fail(std::string("poll: ") + std::strerror(errno));
            return -1;
        }
    }
}

CRedisLink::Limit CRedisLink::LimitFor(Clock::time_point until) const
{
    // The caller's limit is worded as the time since the link was made (for the barrier: since its
    // wait began).
    const Clock::time_point own = Clock::now() + kAnswerTimeout;
    if (own < until)
        return {own, Seconds(kAnswerTimeout)};
    return {until, Seconds(until - m_created)};
}

bool CRedisLink::Connect(const std::string& host, std::uint16_t port, Clock::time_point until)
{
    m_context.reset(redisConnectNonBlock(host.c_str(), port));
    if (!m_context || m_context->err)
    {
        Fail(m_context ? PrintableText(m_context->errstr) : std::string("out of memory"));
        return false;
    }
    CapReplies(m_context->reader, &m_refusal);
    const Limit limit = LimitFor(until);
    const int ready = Wait(POLLOUT, limit.until);
    if (ready < 0)
        return false;
    if (ready == 0)
    {
        Fail("no answer within " + limit.text);
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m_context->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
    {
        Fail(std::strerror(error));
        return false;
    }
    return true;
}

void CRedisLink::Send(std::span<const std::string_view> words)
{
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view word : words)
    {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    redisAppendCommandArgv(m_context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data());
    ++m_nUnanswered;
}

RedisReply CRedisLink::Receive(Clock::time_point until)
{
    if (m_bBroken)
        return nullptr;
    redisContext* context = m_context.get();
    const Limit limit = LimitFor(until);
    RedisReply reply;
    for (;;)
    {
        if (!reply)
        {
            void* answer = nullptr;
            if (redisGetReplyFromReader(context, &answer) != REDIS_OK)
                return Fail(m_refusal.what.empty() ? "bad answer: " + PrintableText(context->errstr)
                                                   : "Redis sent " + m_refusal.what);
            reply.reset(static_cast<redisReply*>(answer));
            if (!reply && context->reader->len - context->reader->pos > kMaxAnswerBytes)
                return Fail("Redis sent an answer of more than " + std::to_string(kMaxAnswerBytes / 1024) +
                            " KiB");
        }
        int done = 0;
        if (OutputPending() && redisBufferWrite(context, &done) != REDIS_OK)
            return Fail(PrintableText(context->errstr));
        // Everything queued must be out, even past the answer awaited: a pipeline's later commands
        // are sent although their answers are never read.
        if (reply && !OutputPending())
        {
            --m_nUnanswered;
            return reply;
        }
        const short events = static_cast<short>((reply ? 0 : POLLIN) | (OutputPending() ? POLLOUT : 0));
        const int ready = Wait(events, limit.until);
        if (ready < 0)
            return nullptr;
        if (ready == 0)
            return Fail("Redis did not answer within " + limit.text);
        if ((ready & (POLLIN | POLLHUP | POLLERR)) && redisBufferRead(context) != REDIS_OK)
            return Fail(context->err == REDIS_ERR_EOF ? std::string("Redis closed the connection")
                                                      : PrintableText(context->errstr));
    }
}

RedisReply CRedisLink::Command(std::initializer_list<std::string_view> words, Clock::time_point until)
{
    Send(words);
    return Receive(until);
}
} // namespace Release
