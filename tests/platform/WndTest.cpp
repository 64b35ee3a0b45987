/*
 * Exercises the window layer with real threads: posted, merged and sent messages, timers, an
 * attached widget, and handles that outlive their window. The fixture gives each test a message
 * window owned by the test's own thread. Its handlers run there, either while RunLoopUntil turns
 * the event loop or while the thread blocks in a wait that serves sent messages. Worker threads
 * address that window by an HWND, and what they store is checked after a join. Where a worker is
 * blocked in a send, the owner has to serve it or destroy the window before joining, or neither
 * side would move again.
 */
#include "platform/Wnd.h"
#include "platform/Sync.h"
#include "platform/internal/SentQueue.h"

#include "tests/platform/PlatformTestSupport.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using platformtest::kWaitMs;
using platformtest::RunLoopUntil;

namespace
{
// The tests also use WM_TEST + 1 as a second message and WM_USER + 99 as one without a handler, so
// a new message needs another number.
constexpr UINT WM_TEST = WM_USER + 1;

class WndTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The class has to be registered before the first SetUp, because CreateMessageWindow
        // refuses a name it doesn't know (see UnregisteredClassIsRefused).
        platformtest::EnsureQtApp();
        RegisterWindowClass("PlatformTestWindow");
    }

    // A fatal failure here makes gtest skip the test body, so the tests may take m_wnd as created.
    void SetUp() override { ASSERT_TRUE(m_wnd.CreateMessageWindow("PlatformTestWindow")); }

    // Outlives the locals of the test body that the handlers capture by reference, so no message
    // may be dispatched to it once the body has returned.
    CWnd m_wnd;
};

TEST_F(WndTest, PostsFromWorkerArriveOnOwnerThreadInOrder)
{
    constexpr int kCount = 2000;
    std::vector<WPARAM> seen;
    bool wrongThread = false;
    const auto owner = std::this_thread::get_id();
    m_wnd.OnMessage(WM_TEST,
                    [&](WPARAM w, LPARAM l) -> LRESULT
                    {
                        wrongThread |= std::this_thread::get_id() != owner;
                        // The worker posts i with -i, so message 3 has to arrive as (3, -3); a
                        // mismatch means that the two parameters of different messages were mixed.
                        EXPECT_EQ(static_cast<LPARAM>(w) * -1, l);
                        seen.push_back(w);
                        return 0;
                    });
    const HWND hWnd = m_wnd.GetSafeHwnd();
    std::thread worker(
        [hWnd]
        {
            // A failed ASSERT leaves only this lambda. The main thread notices because `seen` then
            // never reaches kCount.
            for (int i = 0; i < kCount; ++i)
                ASSERT_TRUE(PostMessage(hWnd, WM_TEST, i, -i));
        });
    ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == kCount; }));
    worker.join();
    EXPECT_FALSE(wrongThread);
    // Value i at index i, with the size known to be kCount, rules out loss, duplicates and
    // reordering at once.
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(seen[i], static_cast<WPARAM>(i));
}

TEST_F(WndTest, CoalescedPostsWaitingStandForOneAndTheNextAfterHandlingArrives)
{
    int handled = 0;
    int plain = 0;
    m_wnd.OnMessage(WM_TEST, [&](WPARAM, LPARAM) -> LRESULT { return ++handled; });
    m_wnd.OnMessage(WM_TEST + 1, [&](WPARAM, LPARAM) -> LRESULT { return ++plain; });
    const HWND hWnd = m_wnd.GetSafeHwnd();
    std::thread worker(
        [hWnd]
        {
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(PostMessageCoalesced(hWnd, WM_TEST));
            ASSERT_TRUE(PostMessage(hWnd, WM_TEST + 1)); // plain posts are never merged
            ASSERT_TRUE(PostMessage(hWnd, WM_TEST + 1));
        });
    // Joined before the loop runs: the first merged post is thus still waiting when the other 99
    // come. With the loop running meanwhile, some could be handled in between and the count would
    // no longer be exactly 1.
    worker.join();
    // The plain posts were queued after the merged one, so when both have been handled the merged
    // one has been too, and `handled` needs no wait of its own.
    ASSERT_TRUE(RunLoopUntil([&] { return plain == 2; }));
    EXPECT_EQ(handled, 1);
    // Handling has to clear the waiting mark; if it stayed set, this post would be swallowed and
    // the wait below would fail.
    ASSERT_TRUE(PostMessageCoalesced(hWnd, WM_TEST));
    ASSERT_TRUE(RunLoopUntil([&] { return handled == 2; }));
    EXPECT_FALSE(PostMessageCoalesced(nullptr, WM_TEST));
}

TEST_F(WndTest, SendFromWorkerBlocksUntilHandledAndReturnsResult)
{
    std::atomic<bool> handled{false};
    const auto owner = std::this_thread::get_id();
    m_wnd.OnMessage(WM_TEST,
                    [&](WPARAM w, LPARAM l) -> LRESULT
                    {
                        EXPECT_EQ(std::this_thread::get_id(), owner);
                        handled = true;
                        // 7 * 1000 + 5 = 7005, a result that shows both parameters arrived and in
                        // which order.
                        return static_cast<LRESULT>(w) * 1000 + l;
                    });
    // -1 stands for "not returned yet", which works because the handler can't give -1 for these
    // parameters.
    std::atomic<LRESULT> result{-1};
    std::atomic<bool> handledWhenReturned{false};
    const HWND hWnd = m_wnd.GetSafeHwnd();
    std::thread worker(
        [&]
        {
            result = SendMessage(hWnd, WM_TEST, 7, 5);
            // Stored after `result`, so the loop below may end before this line has run; the value
            // is therefore read only after the join.
            handledWhenReturned = handled.load();
        });
    // The loop has to run before the join. The worker is blocked in SendMessage until this thread
    // handles the message, so joining first would hang both.
    ASSERT_TRUE(RunLoopUntil([&] { return result.load() != -1; }));
    worker.join();
    EXPECT_EQ(result.load(), 7005);
    EXPECT_TRUE(handledWhenReturned.load());
}

TEST_F(WndTest, SendOnOwnerThreadCallsWindowProcDirectly)
{
    int calls = 0;
    m_wnd.OnMessage(WM_TEST, [&](WPARAM w, LPARAM) -> LRESULT { return ++calls + static_cast<LRESULT>(w); });
    // No event loop runs in this test, so the result can only come from a direct call: the first
    // call makes `calls` 1, and 1 + 10 = 11.
    EXPECT_EQ(m_wnd.SendMessage(WM_TEST, 10), 11);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m_wnd.SendMessage(WM_USER + 99), 0); // no handler: 0
}

// The shutdown case: the UI thread waits for a worker that is itself blocked in a SendMessage to it.
// `wait` blocks the owner (no event loop runs) until the worker, after fifty sends, calls `setDone`.
void ExpectSendsServedWhileOwnerWaits(CWnd& wnd, const std::function<void()>& setDone,
                                      const std::function<bool()>& wait)
{
    // Returning w + 1 makes even the send of 0 count: the answers to 0..49 add up to 1 + 2 + ... +
    // 50 = 1275, so a single unserved send shows in the sum.
    wnd.OnMessage(WM_TEST, [](WPARAM w, LPARAM) -> LRESULT { return static_cast<LRESULT>(w) + 1; });
    std::atomic<LRESULT> sum{0};
    const HWND hWnd = wnd.GetSafeHwnd();
    std::thread worker(
        [&]
        {
            for (int i = 0; i < 50; ++i)
                sum += SendMessage(hWnd, WM_TEST, i);
            setDone();
        });
    // The owner sits in here while the worker sends. Unless the wait itself handles sent messages,
    // the worker never gets to setDone. The result is checked after the join, so that the thread
    // is finished whatever it was.
    const bool released = wait();
    worker.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(sum.load(), 50 * 51 / 2);
}

TEST_F(WndTest, OwnerBlockedInEventWaitServesSentMessages)
{
    CEvent workerDone(true, false);
    ExpectSendsServedWhileOwnerWaits(
        m_wnd, [&] { workerDone.SetEvent(); }, [&] { return workerDone.Wait(kWaitMs); });
}

// A phone waiting for the start event sleeps on the named event's futex and wakes for each message
// sent, never for a timer.
TEST_F(WndTest, OwnerBlockedInNamedEventWaitServesSentMessages)
{
    // A named event can be seen by other processes; the process id keeps test runs at the same
    // time from sharing one.
    auto workerDone =
        CNamedEvent::Create("ORVA test sent while waiting " + std::to_string(::getpid()), true, false);
    ASSERT_TRUE(workerDone);
    ExpectSendsServedWhileOwnerWaits(
        m_wnd, [&] { workerDone->SetEvent(); }, [&] { return workerDone->Wait(kWaitMs); });
}

TEST_F(WndTest, SendToWindowDestroyedWhileQueuedReturnsZero)
{
    bool handlerRan = false;
    m_wnd.OnMessage(WM_TEST,
                    [&](WPARAM, LPARAM) -> LRESULT
                    {
                        handlerRan = true;
                        return 99;
                    });
    std::atomic<LRESULT> result{-1};
    const HWND hWnd = m_wnd.GetSafeHwnd();
    std::thread worker([&] { result = SendMessage(hWnd, WM_TEST); });
    // Wait, without serving, until the message is in this thread's queue.
    pollfd p{platform::detail::SentQueueFdOfCurrentThread(), POLLIN, 0};
    // The descriptor becomes readable once a send is queued, and poll only watches it without
    // handling anything. Without this step DestroyWindow could come before the send, and the test
    // would cover a stale handle instead of a queued message.
    ASSERT_GE(p.fd, 0);
    ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
    // Destroying the window has to answer the waiting sender, or the join below never returns. The
    // 0 differs from both the handler's 99 and the initial -1.
    m_wnd.DestroyWindow();
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(handlerRan);
}

TEST_F(WndTest, StaleHandleGoesNowhere)
{
    int calls = 0;
    m_wnd.OnMessage(WM_TEST, [&](WPARAM, LPARAM) -> LRESULT { return ++calls; });
    const HWND old = m_wnd.GetSafeHwnd();
    ASSERT_TRUE(PostMessage(old, WM_TEST));
    ASSERT_TRUE(PostMessage(old, WM_TEST));
    m_wnd.DestroyWindow(); // the two posted messages die with it
    EXPECT_FALSE(IsWindow(old));
    EXPECT_FALSE(PostMessage(old, WM_TEST));
    EXPECT_EQ(SendMessage(old, WM_TEST), 0);
    EXPECT_EQ(FromHandle(old), nullptr);

    // The same CWnd gets a second window. The handler isn't registered again, yet is expected to
    // count the post below: handlers belong to the object, not to the handle.
    ASSERT_TRUE(m_wnd.CreateMessageWindow("PlatformTestWindow"));
    // If the handle were reused, a message meant for the old window could reach the new one.
    EXPECT_NE(m_wnd.GetSafeHwnd(), old);
    EXPECT_EQ(FromHandle(m_wnd.GetSafeHwnd()), &m_wnd);
    EXPECT_FALSE(PostMessage(old, WM_TEST));
    ASSERT_TRUE(m_wnd.PostMessage(WM_TEST));
    // `>=` instead of `==`, so that a surplus message ends the wait too and is caught by the exact
    // check below.
    ASSERT_TRUE(RunLoopUntil([&] { return calls >= 1; }));
    // Gives any message left from the old window one more chance to arrive before the count is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1); // only the message posted to the new window
    EXPECT_FALSE(PostMessage(nullptr, WM_TEST));
    EXPECT_EQ(SendMessage(nullptr, WM_TEST), 0);
}

TEST_F(WndTest, TimersCarryCallerIdsAndRestartReplaces)
{
    std::map<WPARAM, int> ticks;
    m_wnd.OnMessage(WM_TIMER,
                    [&](WPARAM id, LPARAM) -> LRESULT
                    {
                        ++ticks[id];
                        return 0;
                    });
    EXPECT_EQ(m_wnd.SetTimer(500, 10), 500u);
    EXPECT_EQ(m_wnd.SetTimer(501, 15), 501u);
    EXPECT_EQ(m_wnd.SetTimer(501, 5), 501u); // restarted: still one timer 501
    EXPECT_TRUE(m_wnd.IsTimerRunning(500));
    EXPECT_TRUE(m_wnd.IsTimerRunning(501));
    ASSERT_TRUE(RunLoopUntil([&] { return ticks[500] >= 3 && ticks[501] >= 3; }));
    // The wait's condition itself creates the entries 500 and 501 through operator[], so a size of
    // 2 means that no other id ever ticked.
    EXPECT_EQ(ticks.size(), 2u);

    EXPECT_TRUE(m_wnd.KillTimer(501));
    EXPECT_FALSE(m_wnd.KillTimer(501));
    EXPECT_FALSE(m_wnd.IsTimerRunning(501));
    const int killedAt = ticks[501];
    const int from = ticks[500];
    // Five more ticks of the 10 ms timer take about 50 ms, time for several ticks of a surviving
    // 501 at either 15 or 5 ms.
    ASSERT_TRUE(RunLoopUntil([&] { return ticks[500] >= from + 5; }));
    EXPECT_EQ(ticks[501], killedAt); // a leftover timer from the restart would still tick

    m_wnd.DestroyWindow();
    EXPECT_FALSE(m_wnd.IsTimerRunning(500));
    EXPECT_EQ(m_wnd.SetTimer(502, 10), 0u);
}

// Collects the ids that reach the virtual OnTimer, and stops each timer at its first tick.
class CTimerWnd : public CWnd
{
public:
    std::vector<UINT_PTR> m_ids;

protected:
    void OnTimer(UINT_PTR id) override
    {
        m_ids.push_back(id);
        KillTimer(id);
    }
};

TEST_F(WndTest, TimerWithoutHandlerReachesOnTimer)
{
    CTimerWnd wnd;
    ASSERT_TRUE(wnd.CreateMessageWindow("PlatformTestWindow"));
    wnd.SetTimer(510, 1);
    ASSERT_TRUE(RunLoopUntil([&] { return !wnd.m_ids.empty(); }));
    EXPECT_EQ(wnd.m_ids.front(), 510u);
}

namespace
{
// Notes when each timer tick came.
class CTickWnd : public CWnd
{
public:
    std::vector<std::chrono::steady_clock::time_point> m_ticks;

protected:
    void OnTimer(UINT_PTR) override { m_ticks.push_back(std::chrono::steady_clock::now()); }
};
} // namespace

TEST_F(WndTest, TimersNeverFireEarly)
{
    // As Windows' SetTimer: a tick comes no sooner than the interval. Qt's default coarse timers may come
    // up to 5 % early (750 ms of the phone's 15 s reconnect period).
    constexpr int kIntervalMs = 330;
    constexpr int kTicks = 6;
    CTickWnd wnd;
    ASSERT_TRUE(wnd.CreateMessageWindow("PlatformTestWindow"));
    // Taken before SetTimer, so the measured times can only be longer than the timer's own, never
    // shorter.
    const auto start = std::chrono::steady_clock::now();
    wnd.SetTimer(520, kIntervalMs);
    ASSERT_TRUE(RunLoopUntil([&] { return wnd.m_ticks.size() >= kTicks; }));
    wnd.KillTimer(520);
    // Tick k comes no sooner than k intervals after the start. (The gap after a tick that a loaded
    // machine served late may be shorter: the timer keeps its period, not the time since that tick.)
    for (std::size_t k = 0; k < wnd.m_ticks.size(); ++k)
    {
        const auto ms =
            std::chrono::duration_cast<std::chrono::microseconds>(wnd.m_ticks[k] - start).count() / 1000.0;
        // One millisecond of slack: the first tick has to come at 329 ms or later, the sixth at
        // 1979 ms. A tick 5 % early would come at 313.5 ms and fail.
        EXPECT_GE(ms, static_cast<double>(kIntervalMs) * static_cast<double>(k + 1) - 1)
            << "tick " << k + 1 << " came early";
    }
}

TEST_F(WndTest, AttachedWidgetGetsMessagesAndTimers)
{
    QWidget widget;
    CWnd wnd;
    ASSERT_TRUE(wnd.AttachWidget(&widget));
    EXPECT_EQ(wnd.GetWidget(), &widget);
    EXPECT_FALSE(wnd.AttachWidget(&widget)); // already a window
    std::vector<UINT> seen;
    wnd.OnMessage(WM_TEST,
                  [&](WPARAM, LPARAM) -> LRESULT
                  {
                      seen.push_back(WM_TEST);
                      return 5;
                  });
    wnd.OnMessage(WM_TIMER,
                  [&](WPARAM id, LPARAM) -> LRESULT
                  {
                      // KillTimer succeeds only for the first tick, so a second one already on its
                      // way adds nothing and `seen` ends at exactly three: the post, the send and
                      // one tick.
                      if (id == 502 && wnd.KillTimer(502))
                          seen.push_back(WM_TIMER);
                      return 0;
                  });
    const HWND hWnd = wnd.GetSafeHwnd();
    // Needs no atomic: the worker writes it, and this thread reads it only after the join.
    LRESULT sent = 0;
    std::thread worker(
        [&]
        {
            PostMessage(hWnd, WM_TEST);
            sent = SendMessage(hWnd, WM_TEST);
        });
    wnd.SetTimer(502, 1);
    ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 3; }));
    worker.join();
    EXPECT_EQ(sent, 5);
    wnd.DestroyWindow();
    EXPECT_EQ(wnd.GetWidget(), nullptr);
    EXPECT_FALSE(IsWindow(hWnd));
}

TEST_F(WndTest, UnregisteredClassIsRefused)
{
    CWnd wnd;
    EXPECT_FALSE(IsWindowClassRegistered("NoSuchClass"));
    EXPECT_FALSE(wnd.CreateMessageWindow("NoSuchClass"));
    EXPECT_FALSE(wnd.IsWindow());
    EXPECT_FALSE(wnd.PostMessage(WM_TEST));
}

// Two threads that each own a window send to each other at once: each one's wait serves the other.
TEST_F(WndTest, CrossSendsBetweenTwoOwnerThreadsDoNotDeadlock)
{
    m_wnd.OnMessage(WM_TEST, [](WPARAM w, LPARAM) -> LRESULT { return static_cast<LRESULT>(w) * 2; });
    std::atomic<HWND> workerWnd{nullptr};
    CEvent workerReady(true, false);
    CEvent mainDone(true, false);
    std::atomic<LRESULT> workerGot{0};
    const HWND mainWnd = m_wnd.GetSafeHwnd();
    std::thread worker(
        [&]
        {
            // Created inside the thread, because the thread that creates a window is the one that
            // serves it.
            CWnd wnd;
            wnd.CreateMessageWindow("PlatformTestWindow");
            wnd.OnMessage(WM_TEST, [](WPARAM w, LPARAM) -> LRESULT { return static_cast<LRESULT>(w) + 100; });
            // Stored before the event is set; the main thread loads the handle as soon as its wait
            // returns.
            workerWnd = wnd.GetSafeHwnd();
            workerReady.SetEvent();
            workerGot = SendMessage(mainWnd, WM_TEST, 21);
            mainDone.Wait(kWaitMs); // keeps serving its window until the main thread is through
        });
    ASSERT_TRUE(workerReady.Wait(kWaitMs));
    // While this send waits for 1 + 100 = 101, this thread may have to answer the worker's send of
    // 21 with 42. If it didn't serve during its own wait, both would block for good.
    const LRESULT mainGot = SendMessage(workerWnd.load(), WM_TEST, 1);
    // 0 can stand for "no answer yet", since the expected answer is 42.
    ASSERT_TRUE(RunLoopUntil([&] { return workerGot.load() != 0; }));
    mainDone.SetEvent();
    worker.join();
    EXPECT_EQ(mainGot, 101);
    EXPECT_EQ(workerGot.load(), 42);
}

TEST_F(WndTest, SendToWindowOfEndedThreadReturnsZero)
{
    std::atomic<HWND> orphan{nullptr};
    auto wnd = std::make_unique<CWnd>(); // its thread ends without destroying it
    std::thread(
        [&]
        {
            wnd->CreateMessageWindow("PlatformTestWindow");
            orphan = wnd->GetSafeHwnd();
        })
        .join();
    // Nobody is left to handle the message, so the send has to give up with 0 instead of waiting
    // for an answer.
    EXPECT_EQ(SendMessage(orphan.load(), WM_TEST), 0);
    wnd.reset(); // destroyed from here, after its thread: no hang, no leak
    EXPECT_FALSE(IsWindow(orphan.load()));
}
} // namespace
