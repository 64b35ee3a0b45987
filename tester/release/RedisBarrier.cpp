#include "tester/release/RedisBarrier.h"

#include "tester/release/RedisLink.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

namespace Release
{
namespace
{
constexpr std::size_t kMaxNameLength = 64;
constexpr int kMaxTesters = 10000;
// One blocking pop waits at most this long, so that the arrivals are read about once a second and
// the deadline is kept. Redis takes no pop shorter than its clock's 10 ms.
constexpr std::chrono::milliseconds kPopSlice{200};
constexpr std::chrono::milliseconds kShortestPop{10};
// How often a pause between pops looks at the stop flag.
constexpr std::chrono::milliseconds kStopSlice{10};
// The keys outlive the longest wait by this much, then vanish with the run.
constexpr std::chrono::seconds kKeyLifetimeMargin{60};
// The arrivals are read this long before the deadline, for the count a time-out names.
constexpr std::chrono::milliseconds kFinalCountBefore{300};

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

bool CRedisBarrier::Connect(CRedisLink& link, Clock::time_point until, std::string& error, Failure* failure,
                            const std::atomic<bool>* stop) const
{
    auto fail = [&](Failure why, std::string text)
    {
        if (failure)
            *failure = why;
        error = std::move(text);
        return false;
    };
    for (int tries = 1; !link.Connect(m_address.host, m_address.port, until); ++tries)
    {
        // Refused or unreachable: tried again until the time-out, unless stopped.
        if (link.Stopped() || Clock::now() + kRetryPause >= until)
            return fail(Failure::Unreachable,
                        "cannot reach " + m_address.Describe() + ": " + link.Error() +
                            (tries > 1 ? " (tried " + std::to_string(tries) + " times)" : ""));
        for (const Clock::time_point next = Clock::now() + kRetryPause; Clock::now() < next;)
        {
            if (stop && stop->load(std::memory_order_relaxed))
                return fail(Failure::Unreachable, "stopped before reaching " + m_address.Describe());
            std::this_thread::sleep_for(kStopSlice);
        }
    }
    if (m_address.password.empty())
        return true;
    const RedisReply reply = m_address.user.empty()
                                 ? link.Command({"AUTH", m_address.password}, until)
                                 : link.Command({"AUTH", m_address.user, m_address.password}, until);
    if (!reply)
        return fail(Failure::Protocol, m_address.Describe() + ": logging in failed: " + link.Error());
    if (reply->type == REDIS_REPLY_ERROR)
    {
        // Redis's answer names neither the user nor the password.
        return fail(Failure::LoginRefused,
                    m_address.Describe() + " refused the login: " + DescribeReply(*reply));
    }
    return true;
}

int CRedisBarrier::Withdraw(CRedisLink& link, Clock::time_point until, int known) const
{
    CRedisLink fresh(nullptr);
    CRedisLink* on = &link;
    if (!link.Idle())
    {
        std::string ignored;
        if (!Connect(fresh, until, ignored, nullptr, nullptr))
            return known;
        on = &fresh;
    }
    const RedisReply left = on->Command({"DECR", ArrivedKey()}, until);
    if (!left || left->type != REDIS_REPLY_INTEGER)
        return known;
    return static_cast<int>(std::clamp<long long>(left->integer + 1, 0, m_nTesters));
}

CRedisBarrier::Result CRedisBarrier::Arrive(const std::atomic<bool>* stop, const Progress& progress)
{
    Clock::time_point deadline = Clock::now() + m_timeout;
    Result result;
    CRedisLink link(stop);
    // Every way out after arriving, other than the release, takes the arrival back, so that the
    // others do not count a tester that is gone.
    auto takeBack = [&](Clock::time_point until)
    {
        if (result.position >= 1 && result.position <= m_nTesters)
            result.arrived = Withdraw(link, until, result.arrived);
    };
    auto stopped = [&]
    {
        takeBack(Clock::now() + kStopLeaveTime);
        result.outcome = Outcome::Stopped;
        result.error = m_address.Describe() + ": stopped " +
                       (result.position == 0 ? std::string("before this tester arrived")
                                             : "while " + std::to_string(result.arrived) + " of " +
                                                   std::to_string(m_nTesters) + " testers had arrived");
        return result;
    };
    auto failed = [&](const char* step, const RedisReply& reply)
    {
        if (link.Stopped())
            return stopped();
        result.outcome = Outcome::Failed;
        // A Redis that wants a password it was not given says NOAUTH to the first command.
        result.failure = reply && reply->type == REDIS_REPLY_ERROR &&
                                 std::string_view(reply->str, reply->len).substr(0, 6) == "NOAUTH"
                             ? Failure::LoginRefused
                             : Failure::Protocol;
        result.error = m_address.Describe() + ": " + step +
                       " failed: " + (reply ? "Redis answered " + DescribeReply(*reply) : link.Error());
        takeBack(Clock::now() + kStopLeaveTime);
        return result;
    };
    if (!Connect(link, deadline, result.error, &result.failure, stop))
    {
        const bool wasStopped = link.Stopped() || (stop && stop->load());
        return wasStopped ? stopped() : result;
    }

    const std::string arrivedKey = ArrivedKey();
    const std::string releaseKey = ReleaseKey();
    const std::string lifetime = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count() + kKeyLifetimeMargin.count());
    Clock::time_point leaveBy = deadline + kLeaveTime;

    // The first tester of a run creates the count with its lifetime and clears any tokens a stale run
    // with the same name left behind; INCR keeps the lifetime.
    const RedisReply created = link.Command({"SET", arrivedKey, "0", "EX", lifetime, "NX"}, deadline);
    if (!created || created->type == REDIS_REPLY_ERROR)
        return failed("creating the barrier", created);
    if (created->type == REDIS_REPLY_STATUS)
    {
        const RedisReply cleared = link.Command({"DEL", releaseKey}, deadline);
        if (!cleared)
            return failed("creating the barrier", cleared);
    }
    const RedisReply incremented = link.Command({"INCR", arrivedKey}, deadline);
    if (!incremented || incremented->type != REDIS_REPLY_INTEGER)
        return failed("arriving", incremented);
    result.position = static_cast<int>(std::clamp<long long>(incremented->integer, 0, kMaxTesters + 1));
    result.arrived = result.position;
    if (result.position > m_nTesters)
    {
        Withdraw(link, leaveBy, result.position);
        result.outcome = Outcome::Failed;
        result.failure = Failure::NameInUse;
        result.error = m_address.Describe() + ": this tester arrived as " + std::to_string(result.position) +
                       " of " + std::to_string(m_nTesters) +
                       ": the name is in use by another run (use a new name, or wait " + lifetime +
                       " s for it to expire)";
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
            std::vector<std::string_view> push = {"RPUSH", releaseKey};
            push.resize(2 + static_cast<std::size_t>(m_nTesters - 1), "go");
            link.Send(push);
            link.Send({"EXPIRE", releaseKey, lifetime});
            link.Send({"EXPIRE", arrivedKey, lifetime});
            const RedisReply pushed = link.Receive(leaveBy);
            if (!pushed || pushed->type == REDIS_REPLY_ERROR)
                return failed("releasing", pushed);
        }
        result.outcome = Outcome::Released;
        return result;
    }

    // The wait is counted from the first arrival: what is left of the count's lifetime, less its
    // margin. A Redis that does not say keeps this tester's own deadline.
    const RedisReply lifetimeLeft = link.Command({"PTTL", arrivedKey}, deadline);
    if (!lifetimeLeft)
        return failed("reading the time-out", lifetimeLeft);
    if (lifetimeLeft->type == REDIS_REPLY_INTEGER && lifetimeLeft->integer > 0)
    {
        const auto left = std::chrono::milliseconds(lifetimeLeft->integer) - kKeyLifetimeMargin;
        deadline = Clock::now() + std::clamp<Clock::duration>(left, Clock::duration::zero(), m_timeout);
        leaveBy = deadline + kLeaveTime;
    }

    // The arrivals once more just before the deadline, which every tester shares: nobody has left by
    // then, so the count the time-out names is the same for all of them.
    bool finalCountRead = false;
    auto timedOut = [&]
    {
        const int counted = result.arrived;
        takeBack(std::max(leaveBy, Clock::now() + kStopLeaveTime));
        result.arrived = finalCountRead ? counted : result.arrived;
        result.outcome = Outcome::TimedOut;
        result.error = m_address.Describe() + ": only " + std::to_string(result.arrived) + " of " +
                       std::to_string(m_nTesters) + " testers arrived within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count()) +
                       " s of the first arrival";
        return result;
    };
    auto isStopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    Clock::time_point nextProgress = Clock::now();
    for (;;)
    {
        if (isStopped())
            return stopped();
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return timedOut();
        const bool lastCount = !finalCountRead && now >= deadline - kFinalCountBefore;
        if ((progress && now >= nextProgress) || lastCount)
        {
            const RedisReply count = link.Command({"GET", arrivedKey}, leaveBy);
            if (!count)
                return failed("reading the arrivals", count);
            int arrived = 0;
            if (count->type == REDIS_REPLY_STRING)
                std::from_chars(count->str, count->str + count->len, arrived);
            result.arrived = std::clamp(arrived, result.position, m_nTesters);
            finalCountRead = finalCountRead || lastCount;
            if (progress)
                progress(result.arrived, m_nTesters);
            nextProgress = now + std::chrono::seconds(1);
        }
        const auto slice =
            std::min<Clock::duration>(kPopSlice, std::max<Clock::duration>(deadline - now, kShortestPop));
        const Clock::time_point sliceEnd = now + slice;
        const std::string sliceText = std::to_string(std::chrono::duration<double>(slice).count());
        const RedisReply popped = link.Command({"BLPOP", releaseKey, sliceText}, leaveBy);
        if (!popped)
            return failed("waiting", popped);
        if (popped->type == REDIS_REPLY_ARRAY && popped->elements == 2)
        {
            result.arrived = m_nTesters;
            result.outcome = Outcome::Released;
            return result;
        }
        if (popped->type != REDIS_REPLY_NIL)
            return failed("waiting", popped);
        // A nil before the slice is up is not a blocking pop that timed out: the slice is waited out
        // here rather than asked again at once.
        while (!isStopped() && Clock::now() < sliceEnd)
            std::this_thread::sleep_for(std::min<Clock::duration>(sliceEnd - Clock::now(), kStopSlice));
    }
}
} // namespace Release
