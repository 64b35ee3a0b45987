// std::bad_alloc thrown on the connection manager's worker (under `ulimit -v`, in the copy of
// a rectangle) ended the host. It is caught at the worker's boundary per connection now: that
// connection closes with one line, its session hears OnClose, and every other connection goes on.
// A screen server that stalls in the middle of an update held the worker in recv, and with it the
// phone's control connection; reads never wait now, and the control message is served meanwhile.
#include "FaultTestSupport.h"

#include "common/results/PhoneRecorder.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/ControlSession.h"
#include "plugin/rfb/RFBConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

using namespace ORVA;
using namespace faulttest;

namespace
{
class CSession : public ISession
{
public:
    CSession(CConnectionManager& manager, bool throwing) : m_manager(manager), m_bThrowing(throwing) {}
    void OnConnect(SOCKET_ENTRY* entry) override { m_pEntry = entry; }
    ReceiveResult OnReceive(DataReader& reader) override
    {
        char byte = 0;
        if (!reader.Read(&byte, 1))
            return ReceiveResult::NeedMore;
        if (m_bThrowing)
            throw std::bad_alloc();
        m_received += byte;
        ++m_nBytes;
        return ReceiveResult::Done;
    }
    void OnClose() override { ++m_nClosed; }

    CConnectionManager& m_manager;
    const bool m_bThrowing;
    SOCKET_ENTRY* m_pEntry = nullptr;
    std::string m_received; // worker only until m_nBytes says it is complete
    std::atomic<int> m_nBytes{0};
    std::atomic<int> m_nClosed{0};
};

TEST(WorkerFaultsTest, ExceptionInOneSessionClosesOnlyThatConnection)
{
    CLogCapture log;
    CScriptedServer server;
    std::atomic<bool> firstClosed{false};
    server.Run(
        [&](int fd, int index)
        {
            if (index == 0)
            {
                WriteAll(fd, std::string("x"));
                firstClosed = WaitForEof(fd);
                return;
            }
            // The second connection talks only once the first one's exception has been handled.
            for (int i = 0; i < 300 && !firstClosed; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            WriteAll(fd, std::string("hello"));
            WaitForEof(fd);
        },
        2);
    {
        CConnectionManager manager;
        ASSERT_TRUE(manager.SetServerAddress("127.0.0.1", server.Port()));
        CSession throwing(manager, true);
        CSession healthy(manager, false);
        manager.Connect(&throwing);
        EXPECT_TRUE(WaitUntil([&] { return throwing.m_nClosed == 1; }));
        manager.Connect(&healthy);
        EXPECT_TRUE(WaitUntil([&] { return healthy.m_nBytes == 5; }));
        EXPECT_EQ(healthy.m_received, "hello");
        EXPECT_TRUE(manager.IsRunning());
        EXPECT_EQ(healthy.m_nClosed, 0);
        EXPECT_TRUE(firstClosed.load());
        if (healthy.m_pEntry != nullptr)
            manager.RequestClose(healthy.m_pEntry);
    }
    const std::vector<std::string> lines = log.Matching("on the worker");
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_NE(lines[0].find("std::bad_alloc"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("closing this connection"), std::string::npos) << lines[0];
}
class CControlHandler : public IControlSessionEventHandler
{
public:
    void OnControlSessionClosed() override { ++m_nClosed; }
    void OnControlValue1(int) override {}
    void OnControlValue2(int) override {}
    void OnControlMessage(std::unique_ptr<CControlMessage> message) override
    {
        m_nType = message->GetType();
        ++m_nMessages;
    }
    std::atomic<int> m_nClosed{0}, m_nMessages{0};
    std::atomic<std::uint32_t> m_nType{0};
};

class CScreenListener : public IRFBSession
{
public:
    void OnConnected(SOCKET_ENTRY*) override { ++m_nConnected; }
    void OnDisconnected() override { ++m_nDisconnected; }
    void OnFramebufferUpdate(std::unique_ptr<FramebufferUpdateMsg> message) override
    {
        m_nRectangles = message->m_Rectangles.size();
        ++m_nUpdates;
    }
    void OnUpdateDropped() override {}
    std::atomic<int> m_nConnected{0}, m_nDisconnected{0}, m_nUpdates{0};
    std::atomic<std::size_t> m_nRectangles{0};
};

TEST(WorkerFaultsTest, AScreenStalledInAnUpdateNeverHoldsTheControlConnection)
{
    WriteSettings("UserName=tester\nPassword=secret\nSetType=3815\n");
    Results::CPhoneRecorder::Get().AttachTo(Results::CResultsArea::CreatePrivate(1), 0);
    // The update: one raw rectangle of 2 x 1 pixels, of which the screen sends all but the last byte
    // and then stalls until the control message has been served.
    const Bytes update = Concat({Bytes{0, 0, 0, 1}, RectHeader(0, 0, 2, 1, 0), Bytes{1, 2, 3, 4}});
    std::atomic<bool> stalled{false}, served{false};
    CScriptedServer server;
    server.Run(
        [&](int fd, int index)
        {
            if (index == 0) // the control connection: the list, then a command once the screen stalls
            {
                if (ReadHeader(fd).empty() || !WriteAll(fd, std::string("HTTP/1.0 200 OK\r\n\r\n")))
                    return;
                for (int i = 0; i < 3000 && !stalled; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                WriteAll(fd, Concat({Be32(4), Be32(12), Be32(0), Be32(0), Be32(0), Be32(42)}));
                WaitForEof(fd);
                return;
            }
            if (!ServeHandshake(fd) || !WriteAll(fd, update.data(), update.size() - 1))
                return;
            stalled = true;
            for (int i = 0; i < 3000 && !served; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            WriteAll(fd, update.data() + update.size() - 1, 1);
            WaitForEof(fd);
        },
        2);
    const ConnectionManagerId managerId = CreateConnectionManager();
    ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", server.Port()));
    CControlHandler control;
    CScreenListener screen;
    {
        CControlSession session(&control);
        ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; })); // the control connection is index 0
        CRFBConnection connection(&screen, "app");
        ASSERT_TRUE(WaitUntil([&] { return screen.m_nConnected == 1 && stalled; }));
        // The command arrives while the update is one byte short, and is served.
        ASSERT_TRUE(WaitUntil([&] { return control.m_nMessages == 1; }));
        EXPECT_EQ(control.m_nType.load(), 12u);
        EXPECT_EQ(screen.m_nUpdates.load(), 0);
        served = true;
        ASSERT_TRUE(WaitUntil([&] { return screen.m_nUpdates == 1; }));
        EXPECT_EQ(screen.m_nRectangles.load(), 1u);
        EXPECT_EQ(control.m_nClosed.load() + screen.m_nDisconnected.load(), 0);
    }
    DestroyConnectionManager(managerId);
}
} // namespace
