/*
 * Checks the lock and event classes by racing real threads against each other. Most tests start
 * worker threads, signal them through a CEvent, count results in atomics and join before the last
 * checks, so no worker outlives the locals it captures by reference. Waits that should succeed use
 * the long limit kWaitMs, so a lost wakeup shows as a failed check and not as a hang.
 */
#include "platform/Sync.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
using ORVA::Testing::kWaitMs;

TEST(CSingleLockTest, IsReentrantAndUnlocksOnScopeEnd)
{
    CCriticalSection cs;
    {
        CSingleLock outer(cs);
        EXPECT_TRUE(outer.IsLocked());
        CSingleLock inner(cs); // the same thread again: no deadlock
        EXPECT_TRUE(inner.IsLocked());
        inner.Unlock();
        EXPECT_FALSE(inner.IsLocked());
        inner.Unlock(); // a second unlock does nothing
    }
    // Ownership has to be probed from a second thread: the section is reentrant, so TryLock on
    // this thread would succeed even if outer still held it.
    std::atomic<bool> taken{false};
    std::thread other(
        [&]
        {
            CSingleLock lock(cs, false);
            EXPECT_FALSE(lock.IsLocked());
            taken = cs.TryLock();
            if (taken)
                cs.Unlock();
        });
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(CEventTest, InitialStateAndTimedWait)
{
    CEvent autoSet(false, true);
    EXPECT_TRUE(autoSet.Wait(0));
    EXPECT_FALSE(autoSet.Wait(0)); // consumed
    CEvent manualSet(true, true);
    EXPECT_TRUE(manualSet.Wait(0));
    EXPECT_TRUE(manualSet.Wait(0)); // stays until reset
    manualSet.ResetEvent();
    EXPECT_FALSE(manualSet.Wait(20));
    EXPECT_TRUE(manualSet.IsManualReset());
    EXPECT_FALSE(autoSet.IsManualReset());
}

// Each SetEvent of an automatic-reset event releases exactly one of the waiting threads.
TEST(CEventTest, AutoResetReleasesOneWaiterPerSet)
{
    constexpr int kWaiters = 8;
    CEvent event(false, false);
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] { (event.Wait(kWaitMs) ? released : timedOut)++; });
    for (int k = 1; k <= kWaiters; ++k)
    {
        // The next set waits until this one has released its thread. An automatic-reset event
        // holds one signal at most, so two sets in a row could merge and release one thread for
        // both.
        event.SetEvent();
        for (int spin = 0; released.load() < k && spin < 30000; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(released.load(), k);
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_FALSE(event.Wait(0)); // the last set was consumed too
}

TEST(CEventTest, ManualResetReleasesEveryWaiter)
{
    constexpr int kWaiters = 16;
    CEvent event(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back(
            [&]
            {
                if (event.Wait(kWaitMs))
                    ++released;
            });
    // Some waiters may not have reached Wait yet. The event stays set, so late ones pass as well.
    event.SetEvent();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_TRUE(event.Wait(0));
}

TEST(CEventTest, SetBeforeWaitIsNotLost)
{
    // Many rounds of a ping-pong: a set that lands between a waiter's check and its sleep must count.
    CEvent ping(false, false), pong(false, false);
    constexpr int kRounds = 2000;
    std::thread other(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                ASSERT_TRUE(ping.Wait(kWaitMs));
                pong.SetEvent();
            }
        });
    for (int i = 0; i < kRounds; ++i)
    {
        // Strict alternation leaves at most one set outstanding on each event, so none can merge
        // and each round needs its own wakeup.
        ping.SetEvent();
        ASSERT_TRUE(pong.Wait(kWaitMs));
    }
    other.join();
}
} // namespace
