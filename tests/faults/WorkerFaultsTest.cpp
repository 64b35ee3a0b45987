// std::bad_alloc thrown on the connection manager's worker (under `ulimit -v`, in the copy of
// a rectangle) ended the host. It is caught at the worker's boundary per connection now: that
// connection closes with one line, its session hears OnClose, and every other connection goes on.
#include "FaultTestSupport.h"

#include "plugin/control/ConnectionManager.h"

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
} // namespace
