/*
 * Parses the barrier's address and tester count, then lets one tester arrive at a barrier kept as
 * two Redis keys. The address from ParseBarrierUrl goes into CRedisBarrier, whose Arrive connects,
 * takes a number with INCR and then either pushes a token for every other tester or pops one in
 * short slices. The number Redis hands back decides the role, so the testers need no other contact
 * with one another. A tester that is stopped, times out or turns out to be surplus takes its
 * arrival back before it returns.
 */
#include "tester/release/RedisBarrier.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <thread>

namespace Release
{
namespace
{
// The refusal text in ParseBarrierUrl spells out this 64, so both change together.
constexpr std::size_t kMaxNameLength = 64;
constexpr int kMaxTesters = 10000;
// One blocking pop waits at most this long, so a stop request and the deadline are noticed soon.
constexpr double kPopSliceSeconds = 0.2;
// Connecting and every single command; a Redis that stalls longer is an error, not a hang.
constexpr timeval kCommandTimeout{5, 0};
// The keys outlive the longest wait by this much, then vanish with the run.
constexpr std::chrono::seconds kKeyLifetimeMargin{60};

struct ReplyDeleter
{
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// The URL for a message, the user and password left out.
std::string Redacted(std::string_view url)
{
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t slash = url.find('/', start);
    std::size_t at = url.substr(0, slash).rfind('@');
    if (at == std::string_view::npos || at < start)
        return std::string(url);
    return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(at + 1));
}

// Turns %XX into its byte, so %2F gives '/', and copies the rest unchanged, '+' included. Nothing
// is returned when an escape is cut short or is not two hex digits.
std::optional<std::string> PercentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size())
            return std::nullopt;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// Leaves out ':', which separates the parts of the Redis keys, and '/', so a URL with a second
// path segment is refused.
bool IsNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool IsHostChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::string ReplyText(const redisReply* reply)
{
    return reply && reply->str ? std::string(reply->str, reply->len) : std::string("no answer");
}
} // namespace

std::string BarrierAddress::Describe() const
{
    return "redis://" + host + ":" + std::to_string(port) + "/" + name;
}

std::optional<BarrierAddress> ParseBarrierUrl(std::string_view url, std::string& error,
                                              const char* passwordFromEnvironment)
{
    auto fail = [&](const std::string& what) -> std::optional<BarrierAddress>
    {
        error = "--barrier '" + Redacted(url) + "': " + what + " (redis://[:PASSWORD@]HOST:PORT/NAME)";
        return std::nullopt;
    };
    constexpr std::string_view kScheme = "redis://";
    if (url.substr(0, kScheme.size()) != kScheme)
        return fail("only redis:// is understood");
    std::string_view rest = url.substr(kScheme.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return fail("the barrier needs a name after the address");
    std::string_view authority = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);

    BarrierAddress address;
    // The last '@' counts, so a password may hold an unescaped one.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
    {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon splits the login, so a password may contain further colons but a user
        // name needs %3A. Decoding comes after the split, otherwise a decoded colon would be taken
        // for the separator.
        std::size_t colon = userinfo.find(':');
        std::optional<std::string> user = PercentDecoded(userinfo.substr(0, colon));
        std::optional<std::string> password =
            PercentDecoded(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
        if (!user || !password)
            return fail("a bad %-escape in the user or password");
        address.user = *user;
        address.password = *password;
        if (colon == std::string_view::npos)
        {
            // redis://PASSWORD@HOST is how many clients write a password alone.
            address.password = address.user;
            address.user.clear();
        }
    }
    std::size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty())
        return fail("the host is missing");
    for (char c : host)
        if (!IsHostChar(c))
            return fail("the host is not a name or an IPv4 address");
    address.host = std::string(host);
    // Without a colon the port keeps its default of 6379; a colon with nothing after it is
    // refused.
    if (colon != std::string_view::npos)
    {
        std::string_view portText = authority.substr(colon + 1);
        unsigned port = 0;
        // Requiring the whole text to be consumed refuses 6379x, and the range check has to come
        // before the cast, which would turn 65537 into 1.
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
            port > 65535)
            return fail("the port is not 1 to 65535");
        address.port = static_cast<std::uint16_t>(port);
    }
    if (name.empty() || name.size() > kMaxNameLength)
        return fail("the name needs 1 to 64 characters");
    for (char c : name)
        if (!IsNameChar(c))
            return fail("the name takes letters, digits, '.', '_' and '-' only");
    address.name = std::string(name);
    if (address.password.empty() && passwordFromEnvironment)
        address.password = passwordFromEnvironment;
    return address;
}

std::optional<int> ParseTesterCount(std::string_view text, std::string& error)
{
    int count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || count < 1 ||
        count > kMaxTesters)
    {
        error = "--testers takes 1 to " + std::to_string(kMaxTesters) + ", not '" + std::string(text) + "'";
        return std::nullopt;
    }
    return count;
}

void CRedisBarrier::ContextDeleter::operator()(redisContext* context) const
{
    redisFree(context);
}

CRedisBarrier::CRedisBarrier(BarrierAddress address, int testers, std::chrono::milliseconds timeout)
    : m_address(std::move(address)), m_nTesters(testers), m_timeout(timeout)
{
}

std::string CRedisBarrier::ArrivedKey() const
{
    return "orva:barrier:" + m_address.name + ":arrived";
}

std::string CRedisBarrier::ReleaseKey() const
{
    return "orva:barrier:" + m_address.name + ":release";
}

// Leaves m_context usable on success and null on failure, so Arrive never goes on with a half-open
// or unauthenticated connection.
bool CRedisBarrier::Connect(std::string& error)
{
    m_context.reset(redisConnectWithTimeout(m_address.host.c_str(), m_address.port, kCommandTimeout));
    if (!m_context || m_context->err)
    {
        error =
            "cannot reach " + m_address.Describe() + ": " + (m_context ? m_context->errstr : "out of memory");
        m_context.reset();
        return false;
    }
    redisSetTimeout(m_context.get(), kCommandTimeout);
    if (m_address.password.empty())
        return true;
    // %b takes a pointer and a length, so spaces or zero bytes in a decoded password reach Redis
    // intact. Without a user the one-argument AUTH logs in the default user.
    Reply reply(static_cast<redisReply*>(
        m_address.user.empty()
            ? redisCommand(m_context.get(), "AUTH %b", m_address.password.data(), m_address.password.size())
            : redisCommand(m_context.get(), "AUTH %b %b", m_address.user.data(), m_address.user.size(),
                           m_address.password.data(), m_address.password.size())));
    if (!reply || reply->type == REDIS_REPLY_ERROR)
    {
        // Redis's answer names neither the user nor the password.
        error = m_address.Describe() + " refused the login: " + ReplyText(reply.get());
        m_context.reset();
        return false;
    }
    return true;
}

// A missing key counts as no arrivals, which differs from the -1 of a failed read; Arrive clamps
// that -1 to 0 because the number only feeds reporting, not the release decision.
int CRedisBarrier::ReadArrived()
{
    Reply reply(static_cast<redisReply*>(redisCommand(m_context.get(), "GET %s", ArrivedKey().c_str())));
    if (!reply || reply->type == REDIS_REPLY_ERROR)
        return -1;
    if (reply->type == REDIS_REPLY_NIL)
        return 0;
    int arrived = 0;
    std::from_chars(reply->str, reply->str + reply->len, arrived);
    return arrived;
}

void CRedisBarrier::Withdraw()
{
    Reply reply(static_cast<redisReply*>(redisCommand(m_context.get(), "DECR %s", ArrivedKey().c_str())));
}

// Connects, takes a number, then plays one of three roles by it: above m_nTesters it is refused,
// equal to it it releases, below it it waits. With three testers, numbers 1 and 2 wait and 3
// pushes two tokens.
CRedisBarrier::Result CRedisBarrier::Arrive(const std::atomic<bool>* stop, const Progress& progress)
{
    Result result;
    if (!Connect(result.error))
        return result;
    redisContext* context = m_context.get();
    const std::string arrivedKey = ArrivedKey();
    const std::string releaseKey = ReleaseKey();
    // A timeout of 300 s gives keys that live 360 s; a fraction of a second in the timeout is cut
    // off first.
    const long long lifetime =
        std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count() + kKeyLifetimeMargin.count();
    auto failed = [&](const char* step, const redisReply* reply)
    {
        result.outcome = Outcome::Failed;
        result.error = m_address.Describe() + ": " + step +
                       " failed: " + (reply ? ReplyText(reply) : std::string(context->errstr));
        return result;
    };

    // The first tester of a run creates the count with its lifetime and clears any tokens a stale run
    // with the same name left behind; INCR keeps the lifetime.
    Reply created(
        static_cast<redisReply*>(redisCommand(context, "SET %s 0 EX %lld NX", arrivedKey.c_str(), lifetime)));
    if (!created || created->type == REDIS_REPLY_ERROR)
        return failed("creating the barrier", created.get());
    // With NX, SET answers OK only to the tester that created the key and nil to the others, so
    // just the creator deletes the old list. The DEL comes before the creator's own INCR: with the
    // expected number of testers the count cannot reach its goal, and no new token can be pushed,
    // until the old ones are gone.
    if (created->type == REDIS_REPLY_STATUS)
        Reply(static_cast<redisReply*>(redisCommand(context, "DEL %s", releaseKey.c_str())));
    Reply incremented(static_cast<redisReply*>(redisCommand(context, "INCR %s", arrivedKey.c_str())));
    if (!incremented || incremented->type != REDIS_REPLY_INTEGER)
        return failed("arriving", incremented.get());
    result.position = static_cast<int>(incremented->integer);
    result.arrived = result.position;
    if (result.position > m_nTesters)
    {
        Withdraw();
        result.outcome = Outcome::Failed;
        result.error = m_address.Describe() + ": this tester arrived as " + std::to_string(result.position) +
                       " of " + std::to_string(m_nTesters) +
                       ": the name is in use by another run (use a new name, or wait " +
                       std::to_string(lifetime) + " s for it to expire)";
        return result;
    }
    if (result.position == m_nTesters)
    {
        // The last arrival releases the others: one token each, in one push, so Redis wakes every
        // blocked pop in the same pass of its event loop. Both keys then expire together.
        if (m_nTesters > 1)
        {
            // The lifetimes go out with the push and their answers are not waited for: this tester
            // then sets Connect after one round trip, as the others do, not after three (with the
            // others' phones already awake and competing for Redis and the processors).
            std::vector<const char*> argv = {"RPUSH", releaseKey.c_str()};
            // With four testers the command becomes RPUSH key go go go; the null length array
            // below makes hiredis take strlen of each argument.
            argv.resize(2 + static_cast<std::size_t>(m_nTesters - 1), "go");
            redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), nullptr);
            redisAppendCommand(context, "EXPIRE %s %lld", releaseKey.c_str(), lifetime);
            redisAppendCommand(context, "EXPIRE %s %lld", arrivedKey.c_str(), lifetime);
            void* reply = nullptr;
            // redisGetReply writes out the whole buffer before it reads, so both EXPIREs leave
            // with the push. Their answers stay unread on this connection, which is why no further
            // command may follow on it.
            const int status = redisGetReply(context, &reply);
            Reply pushed(static_cast<redisReply*>(reply));
            if (status != REDIS_OK || !pushed || pushed->type == REDIS_REPLY_ERROR)
                return failed("releasing", pushed.get());
        }
        result.outcome = Outcome::Released;
        return result;
    }

    // Steady clock, so setting the wall clock neither shortens nor lengthens the wait.
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    auto nextProgress = std::chrono::steady_clock::now();
    for (;;)
    {
        if (stop && stop->load(std::memory_order_relaxed))
        {
            // Read before Withdraw, so the message still counts this tester.
            result.arrived = std::max(ReadArrived(), 0);
            Withdraw();
            result.outcome = Outcome::Stopped;
            result.error = m_address.Describe() + ": stopped while " + std::to_string(result.arrived) +
                           " of " + std::to_string(m_nTesters) + " testers had arrived";
            return result;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            result.arrived = std::max(ReadArrived(), 0);
            Withdraw();
            result.outcome = Outcome::TimedOut;
            result.error =
                m_address.Describe() + ": only " + std::to_string(result.arrived) + " of " +
                std::to_string(m_nTesters) + " testers arrived within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count()) + " s";
            return result;
        }
        if (progress && now >= nextProgress)
        {
            progress(std::max(ReadArrived(), 0), m_nTesters);
            nextProgress = now + std::chrono::seconds(1);
        }
        // BLPOP takes a timeout of 0 as forever, so the slice is held at 0.01 s or more; the last
        // wait may overrun the deadline by about that much. With 50 ms left the text is about
        // 0.050000.
        double slice = std::min(kPopSliceSeconds, std::chrono::duration<double>(deadline - now).count());
        std::string sliceText = std::to_string(std::max(slice, 0.01));
        Reply popped(static_cast<redisReply*>(
            redisCommand(context, "BLPOP %s %s", releaseKey.c_str(), sliceText.c_str())));
        if (!popped || popped->type == REDIS_REPLY_ERROR)
            return failed("waiting", popped.get());
        // An array is the key with its token; nil means the slice ran out and the loop goes round.
        // Each pop removes one token, so K-1 tokens serve K-1 waiters.
        if (popped->type == REDIS_REPLY_ARRAY)
        {
            result.arrived = m_nTesters;
            result.outcome = Outcome::Released;
            return result;
        }
    }
}
} // namespace Release
