#include "tests/support/ControlTestSupport.h"

#include "platform/Wnd.h"
#include "plugin/control/ConnectionManager.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ORVA;
using namespace ORVATest;

namespace
{
class ConnectionManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = std::make_unique<CConnectionManager>();
        ASSERT_TRUE(m_manager->IsRunning());
        ASSERT_TRUE(m_manager->SetServerAddress("127.0.0.1", m_listener.Port()));
    }
    // Connects the session and accepts its socket on the peer side.
    int ConnectPeer(CRecordingSession& session)
    {
        m_manager->Connect(&session);
        const int peer = m_listener.Accept();
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(session.m_connected.Wait(kWaitMs));
        return peer;
    }

    CListener m_listener;
    std::unique_ptr<CConnectionManager> m_manager;
};

TEST_F(ConnectionManagerTest, SendsQueuesAndReceivesOnOneConnection)
{
    CRecordingSession session;
    char got[4] = {};
    CEvent gotData(true, false);
    session.m_onReceive = [&](CRecordingSession& s, DataReader& reader)
    {
        EXPECT_TRUE(m_manager->Receive(s.m_pEntry, nullptr, 0)); // nothing to read, nothing read
        if (!reader.Read(got, sizeof(got)))
            return ReceiveResult::NeedMore;
        gotData.SetEvent();
        return ReceiveResult::Done;
    };
    int peer = ConnectPeer(session);
    SOCKET_ENTRY* entry = session.m_pEntry;
    EXPECT_TRUE(m_manager->IsOpen(entry));

    EXPECT_TRUE(m_manager->Send(entry, "dir", 3));
    m_manager->QueueSend(entry, "one", 3);
    m_manager->QueueSend(entry, "two", 3);
    char sent[9] = {};
    ASSERT_TRUE(ReadExact(peer, sent, 9));
    EXPECT_EQ(std::string(sent, 9), "dironetwo");

    ASSERT_TRUE(WriteAll(peer, "ping"));
    ASSERT_TRUE(gotData.Wait(kWaitMs));
    EXPECT_EQ(std::string(got, 4), "ping");
    EXPECT_EQ(session.m_nCloses, 0);
    m_manager->RequestClose(entry);
    CloseFd(peer);
}

TEST_F(ConnectionManagerTest, FailedConnectReportsCloseOnce)
{
    ASSERT_TRUE(m_manager->SetServerAddress("127.0.0.1", FreePort()));
    CRecordingSession session;
    m_manager->Connect(&session);
    ASSERT_TRUE(session.m_closed.Wait(kWaitMs));
    // A second session connects after it, so the first request's cycle is surely over.
    ASSERT_TRUE(m_manager->SetServerAddress("127.0.0.1", m_listener.Port()));
    CRecordingSession later;
    int peer = ConnectPeer(later);
    EXPECT_EQ(session.m_nCloses, 1);
    EXPECT_EQ(session.m_nConnects, 0);
    m_manager->CancelConnect(&session);
    m_manager->RequestClose(later.m_pEntry);
    CloseFd(peer);
}

// ConnectNow: OnConnect has run on the calling thread when it returns, and the worker then serves the
// connection as any other; a connect that fails becomes the worker's, which reports it once.
TEST_F(ConnectionManagerTest, ConnectNowConnectsOnTheCallingThreadAndTheWorkerServesItAfter)
{
    CRecordingSession session;
    std::thread::id receivedOn;
    session.m_onReceive = [&](CRecordingSession&, DataReader& reader)
    {
        char byte = 0;
        EXPECT_TRUE(reader.Read(&byte, 1));
        receivedOn = std::this_thread::get_id();
        return ReceiveResult::Done;
    };
    m_manager->ConnectNow(&session);
    EXPECT_EQ(session.m_nConnects, 1);
    ASSERT_NE(session.m_pEntry.load(), nullptr);
    EXPECT_TRUE(m_manager->Send(session.m_pEntry, "x", 1));
    int peer = m_listener.Accept();
    ASSERT_GE(peer, 0);
    char byte = 0;
    ASSERT_TRUE(ReadExact(peer, &byte, 1));
    ASSERT_TRUE(WriteAll(peer, "y"));
    ASSERT_TRUE(session.m_received.Wait(kWaitMs));
    EXPECT_NE(receivedOn, std::this_thread::get_id());
    m_manager->RequestClose(session.m_pEntry);
    CloseFd(peer);

    ASSERT_TRUE(m_manager->SetServerAddress("127.0.0.1", FreePort()));
    CRecordingSession refused;
    m_manager->ConnectNow(&refused);
    ASSERT_TRUE(refused.m_closed.Wait(kWaitMs));
    EXPECT_EQ(refused.m_nConnects, 0);
    EXPECT_EQ(refused.m_nCloses, 1);
}

TEST_F(ConnectionManagerTest, PeerCloseIsReportedFromInsideOnReceive)
{
    CRecordingSession session;
    std::atomic<bool> receiveResult{true};
    session.m_onReceive = [&](CRecordingSession&, DataReader& reader)
    {
        char byte;
        receiveResult = reader.Read(&byte, 1);
        return ReceiveResult::Done;
    };
    int peer = ConnectPeer(session);
    CloseFd(peer);
    ASSERT_TRUE(session.m_closed.Wait(kWaitMs));
    // OnClose comes from inside the failing read: the result is there once OnReceive has returned.
    ASSERT_TRUE(session.m_received.Wait(kWaitMs));
    EXPECT_FALSE(receiveResult);
    EXPECT_EQ(session.m_nClosesInsideReceive, 1);
    EXPECT_EQ(session.m_nCloses, 1);
    EXPECT_FALSE(m_manager->IsOpen(session.m_pEntry));
    char byte;
    EXPECT_FALSE(m_manager->Receive(session.m_pEntry, &byte, 1));
    EXPECT_FALSE(m_manager->Send(session.m_pEntry, "x", 1));
    m_manager->CancelConnect(&session); // waits out the callback still returning
}

TEST_F(ConnectionManagerTest, RequestCloseTwiceClosesOnceAndCallsNothing)
{
    CRecordingSession session;
    int peer = ConnectPeer(session);
    SOCKET_ENTRY* entry = session.m_pEntry;
    m_manager->RequestClose(entry);
    m_manager->RequestClose(entry);
    EXPECT_TRUE(WaitForEof(peer));
    EXPECT_FALSE(m_manager->IsOpen(entry));
    // Data or a close from the peer no longer reaches the detached session.
    CRecordingSession later;
    int laterPeer = ConnectPeer(later);
    EXPECT_EQ(session.m_nCloses, 0);
    EXPECT_EQ(session.m_nReceives, 0);
    m_manager->RequestClose(later.m_pEntry);
    CloseFd(peer);
    CloseFd(laterPeer);
}

TEST_F(ConnectionManagerTest, StaleHandleNeverReachesANewerConnection)
{
    CRecordingSession first;
    int firstPeer = ConnectPeer(first);
    SOCKET_ENTRY* stale = first.m_pEntry;
    m_manager->RequestClose(stale);
    ASSERT_TRUE(WaitForEof(firstPeer));

    for (int i = 0; i < 20; ++i)
    {
        CRecordingSession next;
        int peer = ConnectPeer(next);
        EXPECT_NE(next.m_pEntry.load(), stale);
        EXPECT_TRUE(m_manager->IsOpen(next.m_pEntry));
        EXPECT_FALSE(m_manager->IsOpen(stale));
        EXPECT_FALSE(m_manager->Send(stale, "x", 1));
        m_manager->QueueSend(stale, "y", 1);
        EXPECT_TRUE(m_manager->Send(next.m_pEntry, "z", 1));
        char byte = 0;
        ASSERT_TRUE(ReadExact(peer, &byte, 1));
        EXPECT_EQ(byte, 'z'); // nothing of the stale handle's arrived here
        m_manager->RequestClose(next.m_pEntry);
        EXPECT_TRUE(WaitForEof(peer));
        CloseFd(peer);
    }
    CloseFd(firstPeer);
}

TEST_F(ConnectionManagerTest, SixtyFourthConnectionWorksButIsNotWatched)
{
    constexpr int kWatchable = static_cast<int>(kMaxWatchedSockets) - 1;
    std::vector<std::unique_ptr<CRecordingSession>> sessions;
    std::vector<int> peers;
    for (int i = 0; i <= kWatchable; ++i)
    {
        sessions.push_back(std::make_unique<CRecordingSession>());
        // Set before the session is handed to the worker (under the manager's lock), never after the
        // peer wrote: from then on the worker may call OnReceive, which reads it.
        if (i == 0)
            sessions.back()->m_onReceive = [&](CRecordingSession&, DataReader& reader)
            {
                char byte;
                reader.Read(&byte, 1);
                return ReceiveResult::Done;
            };
        peers.push_back(ConnectPeer(*sessions.back()));
    }
    CRecordingSession& unwatched = *sessions.back();
    CRecordingSession& watched = *sessions.front();
    // The unwatched socket gets its byte first; a watched one's OnReceive after it shows a cycle ran.
    ASSERT_TRUE(WriteAll(peers.back(), "u"));
    ASSERT_TRUE(WriteAll(peers.front(), "w"));
    ASSERT_TRUE(watched.m_received.Wait(kWaitMs));
    EXPECT_EQ(unwatched.m_nReceives, 0);
    char byte = 0;
    EXPECT_TRUE(m_manager->Receive(unwatched.m_pEntry, &byte, 1));
    EXPECT_EQ(byte, 'u');
    EXPECT_TRUE(m_manager->Send(unwatched.m_pEntry, "s", 1));
    ASSERT_TRUE(ReadExact(peers.back(), &byte, 1));
    EXPECT_EQ(byte, 's');
    for (auto& session : sessions)
        m_manager->RequestClose(session->m_pEntry);
    for (int& peer : peers)
        CloseFd(peer);
}

TEST_F(ConnectionManagerTest, NothingIsCalledAfterCancelConnectReturns)
{
    // Accept whatever arrives, so connects succeed while requests are cancelled at random points.
    std::atomic<bool> stop{false};
    std::vector<int> accepted;
    std::thread acceptor(
        [&]
        {
            while (!stop)
            {
                const int fd = m_listener.Accept();
                if (fd >= 0)
                    accepted.push_back(fd);
            }
        });
    for (int i = 0; i < 100; ++i)
    {
        auto session = std::make_unique<CRecordingSession>();
        m_manager->Connect(session.get());
        if (i % 2 == 1)
            std::this_thread::yield();
        m_manager->CancelConnect(session.get());
        const int connects = session->m_nConnects;
        const int closes = session->m_nCloses;
        if (connects == 1)
            m_manager->RequestClose(session->m_pEntry);
        // A later request that completes proves the worker's cycle for the cancelled one is over.
        CRecordingSession probe;
        m_manager->Connect(&probe);
        ASSERT_TRUE(probe.m_connected.Wait(kWaitMs));
        m_manager->RequestClose(probe.m_pEntry);
        EXPECT_EQ(session->m_nConnects, connects);
        EXPECT_EQ(session->m_nCloses, closes);
    }
    stop = true;
    CRecordingSession last; // wakes the acceptor
    m_manager->Connect(&last);
    acceptor.join();
    m_manager.reset();
    for (int& fd : accepted)
        CloseFd(fd);
}

// A message of 100 bytes of which the peer sends 1, and the session waiting for the rest.
ReceiveResult WaitForAHundredBytes(CRecordingSession&, DataReader& reader)
{
    char buffer[100];
    return reader.Read(buffer, sizeof(buffer)) ? ReceiveResult::Done : ReceiveResult::NeedMore;
}

TEST_F(ConnectionManagerTest, RequestCloseEndsAConnectionHeldShortOfItsMessage)
{
    CRecordingSession session;
    session.m_onReceive = WaitForAHundredBytes;
    int peer = ConnectPeer(session);
    ASSERT_TRUE(WriteAll(peer, "1"));
    ASSERT_TRUE(session.m_receiving.Wait(kWaitMs));
    auto closing = std::async(std::launch::async, [&] { m_manager->RequestClose(session.m_pEntry); });
    ASSERT_EQ(closing.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(session.m_nCloses, 0); // detached before the read ended: nothing reported
    CloseFd(peer);
}

// A connection held 99 bytes short of its message never holds another one of the worker: the other's
// message is served while the first still waits, and the first completes when its bytes come.
TEST_F(ConnectionManagerTest, AConnectionHeldShortNeverHoldsAnother)
{
    CRecordingSession slow;
    std::string slowMessage; // worker only until slowDone
    CEvent slowDone(true, false);
    slow.m_onReceive = [&](CRecordingSession&, DataReader& reader)
    {
        char buffer[100];
        if (!reader.Read(buffer, sizeof(buffer)))
            return ReceiveResult::NeedMore;
        slowMessage.assign(buffer, sizeof(buffer));
        slowDone.SetEvent();
        return ReceiveResult::Done;
    };
    CRecordingSession fast;
    CEvent fastDone(true, false);
    fast.m_onReceive = [&](CRecordingSession&, DataReader& reader)
    {
        char buffer[4];
        if (!reader.Read(buffer, sizeof(buffer)))
            return ReceiveResult::NeedMore;
        EXPECT_EQ(std::string(buffer, 4), "ping");
        fastDone.SetEvent();
        return ReceiveResult::Done;
    };
    int slowPeer = ConnectPeer(slow);
    int fastPeer = ConnectPeer(fast);
    const std::string message = std::string(1, 'a') + std::string(99, 'b');
    ASSERT_TRUE(WriteAll(slowPeer, message.substr(0, 1)));
    ASSERT_TRUE(slow.m_received.Wait(kWaitMs)); // the worker has seen the short message and moved on
    ASSERT_TRUE(WriteAll(fastPeer, "ping"));
    ASSERT_TRUE(fastDone.Wait(kWaitMs));
    EXPECT_FALSE(slowDone.Wait(0));
    ASSERT_TRUE(WriteAll(slowPeer, message.substr(1)));
    ASSERT_TRUE(slowDone.Wait(kWaitMs));
    EXPECT_EQ(slowMessage, message);
    EXPECT_EQ(slow.m_nCloses + fast.m_nCloses, 0);
    m_manager->RequestClose(slow.m_pEntry);
    m_manager->RequestClose(fast.m_pEntry);
    CloseFd(slowPeer);
    CloseFd(fastPeer);
}

// What the peer reads after the client's close: the bytes, then 0 for a FIN or -1 for a reset.
ssize_t ReadToTheEnd(int peer, std::string& bytes)
{
    timeval timeout{kWaitMs / 1000, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    for (;;)
    {
        char buffer[256];
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return n;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST_F(ConnectionManagerTest, SendsQueuedBeforeRequestCloseLeaveWhileTheWorkerIsInACallback)
{
    // The session waits for the rest of a message when the close is asked for (perhaps while the worker
    // is still inside its OnReceive): the status queued just before still goes out, followed by a FIN.
    CRecordingSession session;
    session.m_onReceive = WaitForAHundredBytes;
    int peer = ConnectPeer(session);
    ASSERT_TRUE(WriteAll(peer, "1"));
    ASSERT_TRUE(session.m_receiving.Wait(kWaitMs));
    m_manager->QueueSend(session.m_pEntry, "status", 6);
    auto closing = std::async(std::launch::async, [&] { m_manager->RequestClose(session.m_pEntry); });
    ASSERT_EQ(closing.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    std::string bytes;
    EXPECT_EQ(ReadToTheEnd(peer, bytes), 0) << std::strerror(errno);
    EXPECT_EQ(bytes, "status");
    EXPECT_EQ(session.m_nCloses, 0);
    CloseFd(peer);
}

TEST_F(ConnectionManagerTest, RequestCloseWithUnreadInputEndsWithAFinNotAReset)
{
    CRecordingSession session; // never reads what arrives
    int peer = ConnectPeer(session);
    ASSERT_TRUE(WriteAll(peer, std::string(1000, 'x')));
    ASSERT_TRUE(session.m_received.Wait(kWaitMs));
    m_manager->QueueSend(session.m_pEntry, "last", 4);
    m_manager->RequestClose(session.m_pEntry);
    std::string bytes;
    EXPECT_EQ(ReadToTheEnd(peer, bytes), 0) << std::strerror(errno);
    EXPECT_EQ(bytes, "last");
    // The descriptor is closed once the manager is gone; a close with unread input would send RST and
    // move the peer from CLOSE_WAIT to CLOSE.
    m_manager.reset();
    tcp_info info{};
    socklen_t length = sizeof(info);
    ASSERT_EQ(::getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT);
    CloseFd(peer);
}

TEST(ConnectionManagerLifetime, DestructionEndsWhileTheWorkerIsBusy)
{
    CListener listener;
    CWnd window;
    ASSERT_TRUE(RegisterWindowClass("ControlTestWindow"));
    ASSERT_TRUE(window.CreateMessageWindow("ControlTestWindow"));
    std::atomic<int> refreshes{0};
    window.OnMessage(WM_HOST_REFRESH,
                     [&](WPARAM, LPARAM) -> LRESULT
                     {
                         ++refreshes;
                         return 0;
                     });
    for (int round = 0; round < 10; ++round)
    {
        auto manager = std::make_unique<CConnectionManager>();
        manager->SetServerAddress("127.0.0.1", listener.Port());
        manager->SetNotifyWindow(window.GetSafeHwnd());
        CRecordingSession blocked; // waits for 100 bytes of a peer that sends 1 and stalls
        blocked.m_onReceive = WaitForAHundredBytes;
        manager->Connect(&blocked);
        int peer = listener.Accept();
        ASSERT_TRUE(blocked.m_connected.Wait(kWaitMs));
        ASSERT_TRUE(WriteAll(peer, "1"));
        if (round % 2 == 0)
            ASSERT_TRUE(blocked.m_receiving.Wait(kWaitMs));
        manager.reset(); // must return: the waiting session and any refresh in flight are released
        EXPECT_EQ(blocked.m_nCloses, 0);
        CloseFd(peer);
    }
    // The refreshes were posted, one at a time, to this thread's window.
    QCoreApplication::processEvents();
    EXPECT_GT(refreshes, 0);
}

// A session that takes its own lock in every callback, as real sessions do.
class CLockingSession : public CRecordingSession
{
public:
    void OnConnect(SOCKET_ENTRY* entry) override
    {
        CSingleLock lock(m_cs);
        CRecordingSession::OnConnect(entry);
    }
    void OnClose() override
    {
        CSingleLock lock(m_cs);
        CRecordingSession::OnClose();
    }
    CCriticalSection m_cs;
};

TEST_F(ConnectionManagerTest, SendingUnderASessionLockWhileTheWorkerConnectsAndClosesNeverDeadlocks)
{
    constexpr int kRounds = 150;
    std::atomic<bool> stop{false};
    // The peer accepts and closes at once, so the worker keeps connecting and closing.
    std::thread peer(
        [&]
        {
            while (!stop)
            {
                int fd = m_listener.Accept();
                CloseFd(fd);
            }
        });
    auto run = std::async(std::launch::async,
                          [&]
                          {
                              for (int round = 0; round < kRounds; ++round)
                              {
                                  CLockingSession session;
                                  session.m_onReceive = [&](CRecordingSession&, DataReader& reader)
                                  {
                                      char byte;
                                      reader.Read(&byte, 1);
                                      return ReceiveResult::Done;
                                  };
                                  m_manager->Connect(&session);
                                  // Send under the session lock until the connection has come and gone.
                                  while (!session.m_closed.Wait(0))
                                  {
                                      CSingleLock lock(session.m_cs);
                                      if (SOCKET_ENTRY* entry = session.m_pEntry)
                                      {
                                          m_manager->QueueSend(entry, "x", 1);
                                          m_manager->Send(entry, "y", 1);
                                      }
                                  }
                                  m_manager->RequestClose(session.m_pEntry);
                                  m_manager->CancelConnect(&session); // waits out the OnClose still returning
                              }
                          });
    const bool finished = run.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
    stop = true;
    CRecordingSession last; // wakes the peer thread's accept
    m_manager->Connect(&last);
    peer.join();
    // `last` leaves scope before the manager: detach it first.
    m_manager->CancelConnect(&last);
    m_manager->RequestClose(last.m_pEntry);
    ASSERT_TRUE(finished) << "deadlock between the session lock and the manager";
}

TEST(ConnectionManagerHolder, DestroysOnlyTheManagerItNames)
{
    const ConnectionManagerId first = CreateConnectionManager();
    const ConnectionManagerId second = CreateConnectionManager(); // replaces and destroys the first
    ASSERT_NE(first, second);
    CConnectionManager* held = GetConnectionManager();
    ASSERT_NE(held, nullptr);
    DestroyConnectionManager(first); // the first controller's destruction
    EXPECT_EQ(GetConnectionManager(), held);
    DestroyConnectionManager(second);
    EXPECT_EQ(GetConnectionManager(), nullptr);
    DestroyConnectionManager(second);
    DestroyConnectionManager();
    EXPECT_EQ(GetConnectionManager(), nullptr);
}
} // namespace
