// The barrier against a real redis-server on loopback: testers in threads, released only once the
// last one has arrived; the time-out that names the arrivals; logins; and the URL forms.
#include "tester/release/RedisBarrier.h"
#include "RedisServerProcess.h"

#include <gtest/gtest.h>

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
    EXPECT_NE(result.error.find("cannot reach redis://127.0.0.1:" + std::to_string(port) + "/gone"),
              std::string::npos)
        << result.error;
}
} // namespace
