// The barrier against a real redis-server on loopback: testers in threads, released only once the
// last one has arrived; the time-out that names the arrivals; logins; and the URL forms. Then against
// a scripted Redis that drips, floods, claims lengths it never sends or answers out of turn: the
// barrier still ends by its time-out or on a stop, with a printable error that says what happened.
#include "tester/release/RedisBarrier.h"
#include "RedisServerProcess.h"
#include "ScriptedRedis.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace Release;
using namespace std::chrono_literals;

namespace
{
BarrierAddress Address(std::uint16_t port, const std::string& name)
{
    BarrierAddress address;
    address.host = "127.0.0.1";
    address.port = port;
    address.name = name;
    return address;
}

TEST(RedisBarrierTest, ParsesBarrierUrls)
{
    std::string error;
    std::optional<BarrierAddress> plain = ParseBarrierUrl("redis://10.77.0.1:6380/run-7", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->host, "10.77.0.1");
    EXPECT_EQ(plain->port, 6380);
    EXPECT_EQ(plain->name, "run-7");
    EXPECT_TRUE(plain->password.empty());

    std::optional<BarrierAddress> service = ParseBarrierUrl("redis://orva-redis/run_8", error, "from-env");
    ASSERT_TRUE(service) << error;
    EXPECT_EQ(service->port, 6379);
    EXPECT_EQ(service->password, "from-env");

    std::optional<BarrierAddress> login =
        ParseBarrierUrl("redis://tester:p%40ss@127.0.0.1:1/x", error, "env");
    ASSERT_TRUE(login) << error;
    EXPECT_EQ(login->user, "tester");
    EXPECT_EQ(login->password, "p@ss");
    EXPECT_EQ(login->Describe(), "redis://127.0.0.1:1/x");

    std::optional<BarrierAddress> passwordOnly = ParseBarrierUrl("redis://:secret@127.0.0.1:1/x", error);
    ASSERT_TRUE(passwordOnly) << error;
    EXPECT_TRUE(passwordOnly->user.empty());
    EXPECT_EQ(passwordOnly->password, "secret");
}

TEST(RedisBarrierTest, RefusesBadUrlsWithoutShowingThePassword)
{
    const char* bad[] = {"http://127.0.0.1:6379/x",   "redis://127.0.0.1:6379",
                         "redis://127.0.0.1:6379/",   "redis://127.0.0.1:0/x",
                         "redis://127.0.0.1:99999/x", "redis://:hunter2@127.0.0.1:6379/a b",
                         "redis://:hunter2@/x",       "redis://:hunter2%zz@127.0.0.1:1/x",
                         "redis://127.0.0.1:6379/a:b"};
    for (const char* url : bad)
    {
        std::string error;
        EXPECT_FALSE(ParseBarrierUrl(url, error)) << url;
        EXPECT_FALSE(error.empty()) << url;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(ParseTesterCount("3", error), 3);
    for (const char* count : {"0", "-1", "", "3x", "10001"})
        EXPECT_FALSE(ParseTesterCount(count, error)) << count;
}

// Three testers arrive one after another; none is released before the last has arrived, then all are.
TEST(RedisBarrierTest, ReleasesEveryTesterOnlyAfterTheLastArrives)
{
    CRedisServerProcess redis;
    ASSERT_TRUE(redis.Start());
    constexpr int kTesters = 3;
    std::mutex lock;
    std::vector<std::string> events; // "arrive" before each Arrive, "release" after it returns
    std::vector<CRedisBarrier::Result> results(kTesters);
    std::vector<std::thread> testers;
    for (int i = 0; i < kTesters; ++i)
    {
        if (i > 0)
            std::this_thread::sleep_for(100ms); // the earlier ones are waiting by now
        {
            std::lock_guard guard(lock);
            events.push_back("arrive");
        }
        testers.emplace_back(
            [&, i]
            {
                CRedisBarrier barrier(Address(redis.Port(), "all-three"), kTesters, 20s);
                results[i] = barrier.Arrive();
                std::lock_guard guard(lock);
                events.push_back("release");
            });
    }
    for (std::thread& t : testers)
        t.join();
    EXPECT_EQ(events,
              (std::vector<std::string>{"arrive", "arrive", "arrive", "release", "release", "release"}));
    std::vector<int> positions;
    for (const CRedisBarrier::Result& r : results)
    {
        EXPECT_EQ(r.outcome, CRedisBarrier::Outcome::Released) << r.error;
        EXPECT_EQ(r.arrived, kTesters);
        positions.push_back(r.position);
    }
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
    // Both keys of the run expire.
    EXPECT_GT(std::stoi(redis.Command({"TTL", "orva:barrier:all-three:arrived"})), 0);

    // The same name again while the finished run's keys live is refused, not released.
    CRedisBarrier reused(Address(redis.Port(), "all-three"), kTesters, 1s);
    CRedisBarrier::Result late = reused.Arrive();
    EXPECT_EQ(late.outcome, CRedisBarrier::Outcome::Failed);
    EXPECT_EQ(late.failure, CRedisBarrier::Failure::NameInUse);
    EXPECT_NE(late.error.find("in use"), std::string::npos) << late.error;
}

TEST(RedisBarrierTest, TimesOutNamingHowManyArrived)
{
    CRedisServerProcess redis;
    ASSERT_TRUE(redis.Start());
    std::vector<int> progress;
    CRedisBarrier::Result other;
    std::thread second(
        [&]
        {
            std::this_thread::sleep_for(200ms);
            CRedisBarrier barrier(Address(redis.Port(), "short"), 3, 2s);
            other = barrier.Arrive();
        });
    CRedisBarrier barrier(Address(redis.Port(), "short"), 3, 2s);
    CRedisBarrier::Result result =
        barrier.Arrive(nullptr, [&](int arrived, int testers) { progress.push_back(arrived); });
    second.join();
    EXPECT_EQ(result.outcome, CRedisBarrier::Outcome::TimedOut);
    EXPECT_EQ(result.arrived, 2);
    EXPECT_NE(result.error.find("only 2 of 3 testers arrived within 2 s"), std::string::npos) << result.error;
    EXPECT_EQ(other.outcome, CRedisBarrier::Outcome::TimedOut);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 1);
    // Both took their arrivals back when they left.
    EXPECT_EQ(redis.Command({"GET", "orva:barrier:short:arrived"}), "0");
}

// The wait counts from the first arrival, not from each tester's own: one that arrives late gets
// only what is left, so every tester of the run gives up at about the same moment.
TEST(RedisBarrierTest, TheTimeOutCountsFromTheFirstArrival)
{
    CRedisServerProcess redis;
    ASSERT_TRUE(redis.Start());
    CRedisBarrier::Result first;
    std::thread early(
        [&]
        {
            CRedisBarrier barrier(Address(redis.Port(), "first"), 3, 3s);
            first = barrier.Arrive();
        });
    while (redis.Command({"GET", "orva:barrier:first:arrived"}) != "1")
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1500ms);
    const auto lateStart = std::chrono::steady_clock::now();
    CRedisBarrier barrier(Address(redis.Port(), "first"), 3, 3s);
    const CRedisBarrier::Result late = barrier.Arrive();
    const auto lateWaited = std::chrono::steady_clock::now() - lateStart;
    early.join();
    EXPECT_EQ(late.outcome, CRedisBarrier::Outcome::TimedOut);
    EXPECT_EQ(first.outcome, CRedisBarrier::Outcome::TimedOut);
    // Its own 3 s would end 1.5 s after the first tester's.
    EXPECT_LT(lateWaited, 2500ms);
    EXPECT_NE(late.error.find("only 2 of 3 testers arrived within 3 s of the first arrival"),
              std::string::npos)
        << late.error;
}

TEST(RedisBarrierTest, StopFlagEndsTheWait)
{
    CRedisServerProcess redis;
    ASSERT_TRUE(redis.Start());
    std::atomic<bool> stop = false;
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(100ms);
            stop = true;
        });
    CRedisBarrier barrier(Address(redis.Port(), "stopped"), 2, 60s);
    CRedisBarrier::Result result = barrier.Arrive(&stop);
    stopper.join();
    EXPECT_EQ(result.outcome, CRedisBarrier::Outcome::Stopped);
    EXPECT_EQ(result.arrived, 1);
    // Its pop was still blocked: the arrival went back on a connection of its own.
    EXPECT_EQ(redis.Command({"GET", "orva:barrier:stopped:arrived"}), "0");
}

TEST(RedisBarrierTest, LogsInAndReportsAWrongPasswordWithoutShowingIt)
{
    CRedisServerProcess redis;
    ASSERT_TRUE(redis.Start({"--requirepass", "right-one"}));
    BarrierAddress address = Address(redis.Port(), "login");
    address.password = "wrong-one";
    CRedisBarrier refused(address, 1, 1s);
    CRedisBarrier::Result result = refused.Arrive();
    EXPECT_EQ(result.outcome, CRedisBarrier::Outcome::Failed);
    EXPECT_EQ(result.failure, CRedisBarrier::Failure::LoginRefused);
    EXPECT_NE(result.error.find("refused the login"), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find("wrong-one"), std::string::npos) << result.error;

    address.password = "right-one";
    CRedisBarrier alone(address, 1, 1s);
    EXPECT_EQ(alone.Arrive().outcome, CRedisBarrier::Outcome::Released);
}

TEST(RedisBarrierTest, UnreachableRedisIsAClearError)
{
    CRedisServerProcess redis;
    ASSERT_TRUE(redis.Start());
    std::uint16_t port = redis.Port();
    redis.Stop(); // nothing listens on the port now
    CRedisBarrier barrier(Address(port, "gone"), 2, 1s);
    CRedisBarrier::Result result = barrier.Arrive();
    EXPECT_EQ(result.outcome, CRedisBarrier::Outcome::Failed);
    EXPECT_EQ(result.failure, CRedisBarrier::Failure::Unreachable);
    EXPECT_NE(result.error.find("(tried 2 times)"), std::string::npos) << result.error; // again after 0.5 s
    EXPECT_NE(result.error.find("cannot reach redis://127.0.0.1:" + std::to_string(port) + "/gone"),
              std::string::npos)
        << result.error;
}

using Answer = CScriptedRedis::Answer;

// Arrive on a thread, so that a barrier that never returns fails the test instead of hanging it; the
// stop flag is set when it has not returned long after its time-out.
CRedisBarrier::Result ArriveGuarded(CRedisBarrier& barrier, std::atomic<bool>& stop)
{
    std::promise<CRedisBarrier::Result> done;
    std::future<CRedisBarrier::Result> result = done.get_future();
    std::thread arriving([&] { done.set_value(barrier.Arrive(&stop)); });
    if (result.wait_for(60s) != std::future_status::ready)
    {
        ADD_FAILURE() << "the barrier did not return";
        stop = true;
    }
    arriving.join();
    return result.get();
}

bool Printable(const std::string& text)
{
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

struct HostileCase
{
    const char* name;
    CScriptedRedis::Script script;
    CRedisBarrier::Outcome outcome;
    const char* error; // a part of the error
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c)
{
    return out << c.name;
}

// Answers the usual way, but `name` with `answer`.
CScriptedRedis::Script Except(std::string name, Answer answer)
{
    return [name = std::move(name), answer = std::move(answer)](const std::vector<std::string>& command)
    { return command[0] == name ? answer : CScriptedRedis::Usual(command); };
}

class HostileRedisTest : public testing::TestWithParam<HostileCase>
{
};

// One tester of two, waiting 1 s at most, against each Redis.
TEST_P(HostileRedisTest, EndsInTimeWithAPrintableError)
{
    CScriptedRedis redis;
    ASSERT_TRUE(redis.Start(GetParam().script));
    BarrierAddress address = Address(redis.Port(), "hostile");
    address.password = "pass-word";
    CRedisBarrier barrier(address, 2, 1s);
    std::atomic<bool> stop = false;
    const CRedisBarrier::Result result = ArriveGuarded(barrier, stop);
    EXPECT_EQ(result.outcome, GetParam().outcome) << result.error;
    EXPECT_NE(result.error.find(GetParam().error), std::string::npos) << result.error;
    EXPECT_TRUE(Printable(result.error)) << result.error;
    EXPECT_LT(result.error.size(), 400u) << result.error;
    EXPECT_EQ(result.error.find("pass-word"), std::string::npos) << result.error;
    // Redis is asked again no faster than a real one answers a timed-out pop: a few times in 1 s.
    EXPECT_LE(redis.Count("BLPOP"), 10);
}

const Answer kEndlessError{"-ERR ", "x", CScriptedRedis::kForever};
const Answer kMiB{"", std::string(1024, 'x'), 1024}; // then nothing more

INSTANTIATE_TEST_SUITE_P(
    Redis, HostileRedisTest,
    testing::Values(
        // A drip keeps every single read short: only a limit on the whole exchange ends it.
        HostileCase{"an error line dripped for ever",
                    Except("SET", {kEndlessError.bytes, "x", CScriptedRedis::kForever, 50ms}),
                    CRedisBarrier::Outcome::Failed,
                    "creating the barrier failed: Redis did not answer within 1 s"},
        // Answers complete but slow: connecting, creating and arriving count against the 1 s.
        HostileCase{"every answer dripped",
                    [](const std::vector<std::string>& command)
                    {
                        Answer answer = CScriptedRedis::Usual(command);
                        answer.drip = 100ms;
                        return answer;
                    },
                    CRedisBarrier::Outcome::Failed, "Redis did not answer within 1 s"},
        HostileCase{"an error line without end", Except("SET", kEndlessError), CRedisBarrier::Outcome::Failed,
                    "Redis sent an answer of more than 64 KiB"},
        HostileCase{
            "a string of 2 GiB announced", Except("INCR", {"$2147483648\r\n", kMiB.repeat, kMiB.times}),
            CRedisBarrier::Outcome::Failed, "arriving failed: Redis sent an answer of more than 64 KiB"},
        HostileCase{"an array of 10^8 integers announced",
                    Except("INCR", {"*100000000\r\n", ":1\r\n", 250000}), CRedisBarrier::Outcome::Failed,
                    "arriving failed: Redis sent an array of 100000000 elements"},
        HostileCase{"nested arrays", Except("BLPOP", {"*1\r\n*1\r\n*1\r\n:1\r\n"}),
                    CRedisBarrier::Outcome::Failed, "waiting failed: Redis sent a nested array"},
        HostileCase{
            "terminal escapes and a long line in the login's refusal",
            Except("AUTH", {"-WRONGPASS \x1b[2J\x1b]0;owned\x07 " + std::string(20000, 'y') + "\r\n"}),
            CRedisBarrier::Outcome::Failed, "refused the login: \"WRONGPASS  [2J ]0;owned  yyy"},
        HostileCase{"an integer for the pop", Except("BLPOP", {":0\r\n"}), CRedisBarrier::Outcome::Failed,
                    "waiting failed: Redis answered the integer 0"},
        HostileCase{"the pop's nil at once", Except("BLPOP", {"*-1\r\n"}), CRedisBarrier::Outcome::TimedOut,
                    "only 1 of 2 testers arrived within 1 s"},
        HostileCase{"no answer to the pop", Except("BLPOP", {}), CRedisBarrier::Outcome::Failed,
                    "waiting failed: Redis did not answer within 2 s"}),
    [](const testing::TestParamInfo<HostileCase>& info)
    {
        std::string name;
        for (const char* c = info.param.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// A stop ends a wait Redis is dripping an answer to, and the arrival is taken back on a new
// connection, since the first is in the middle of an answer.
TEST(HostileRedisStopTest, StopEndsAWaitOnADrippedAnswer)
{
    CScriptedRedis redis;
    ASSERT_TRUE(redis.Start(Except("BLPOP", {kEndlessError.bytes, "x", CScriptedRedis::kForever, 100ms})));
    CRedisBarrier barrier(Address(redis.Port(), "dripped"), 2, 60s);
    std::atomic<bool> stop = false;
    std::thread stopper(
        [&]
        {
            redis.WaitFor("BLPOP");
            stop = true;
        });
    const CRedisBarrier::Result result = ArriveGuarded(barrier, stop);
    stopper.join();
    EXPECT_EQ(result.outcome, CRedisBarrier::Outcome::Stopped) << result.error;
    EXPECT_EQ(result.arrived, 1);
    EXPECT_NE(result.error.find("stopped while 1 of 2 testers had arrived"), std::string::npos)
        << result.error;
    ASSERT_EQ(redis.Count("DECR"), 1);
    EXPECT_NE(redis.ConnectionOf("DECR"), redis.ConnectionOf("BLPOP"));
}
} // namespace
