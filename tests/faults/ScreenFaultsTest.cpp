// The screen connection against a scripted hostile server on loopback: an update of thousands of
// full-frame rectangles, a close or reset at every step, log amplification
// and a rectangle that fails in the middle of its update.
#include "FaultTestSupport.h"

#include "plugin/base/RfbWire.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/RFBSession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>

using namespace ORVA;
using namespace faulttest;

namespace
{
class CHandler : public IRFBSessionEventHandler
{
public:
    void OnSessionConnected(int) override
    {
        ++m_nConnected;
        RFBPixelFormat format = RFBPixelFormat::Rgb565(true);
        m_pSession->SetPixelFormat(format);
        m_pSession->SetEncodings({kEncodingRaw, kEncodingHextile});
        m_pSession->SendUpdateRequest(0, 0, 240, 255, false);
    }
    void OnFrameUpdated(int) override { ++m_nUpdates; }
    void OnSessionClosed(int) override { ++m_nClosed; }

    CRFBSession* m_pSession = nullptr;
    int m_nConnected = 0, m_nUpdates = 0, m_nClosed = 0;
};

// What the handler sends once connected: SetPixelFormat, SetEncodings (two), a request.
constexpr std::size_t kConnectedBytes =
    kSetPixelFormatSize + kSetEncodingsHeaderSize + 2 * 4 + kFramebufferUpdateRequestSize;

class ScreenFaultsTest : public ::testing::Test
{
protected:
    void SetUp() override { WriteSettings("UserName=tester\nPassword=secret\nSetType=3815\n"); }
    void TearDown() override { Close(); }
    void Open(const CScriptedServer& server)
    {
        m_managerId = CreateConnectionManager();
        ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", server.Port()));
        m_handler = {};
        m_session = std::make_unique<CRFBSession>(0, &m_handler, "app1");
        m_handler.m_pSession = m_session.get();
    }
    void Close()
    {
        m_session.reset();
        if (m_managerId != 0)
            DestroyConnectionManager(m_managerId);
        m_managerId = 0;
    }
    bool WaitClosed()
    {
        return WaitUntil([&] { return m_handler.m_nClosed > 0; });
    }

    ConnectionManagerId m_managerId = 0;
    CHandler m_handler;
    std::unique_ptr<CRFBSession> m_session;
};

// 2,000 full-frame Raw rectangles in one update (245 MB on the wire) were all held before the
// session saw any of them: 226 MB. The bytes an update may hold are bounded now: one log line, the
// connection closes, and the process's memory stays within 64 MiB of where it was.
TEST_F(ScreenFaultsTest, UpdateOfThousandsOfFullFrameRectanglesIsClosedWithFlatMemory)
{
    CLogCapture log;
    CScriptedServer server;
    std::atomic<int> sent{0};
    server.Run(
        [&](int fd, int)
        {
            if (!ServeHandshake(fd) || ReadExact(fd, kConnectedBytes).empty())
                return;
            const Bytes pixels(240 * 255 * 2, 0x5A);
            if (!WriteAll(fd, Bytes{0, 0, 0x07, 0xD0})) // 2,000 rectangles
                return;
            for (int i = 0; i < 2000; ++i)
            {
                if (!WriteAll(fd, RectHeader(0, 0, 240, 255, 0)) || !WriteAll(fd, pixels))
                    return;
                ++sent;
            }
            WaitForEof(fd);
        });
    const std::uint64_t before = ResidentBytes();
    std::uint64_t peak = before;
    Open(server);
    const bool closed = WaitUntil(
        [&]
        {
            peak = std::max(peak, ResidentBytes());
            return m_handler.m_nClosed > 0;
        },
        60000);
    EXPECT_TRUE(closed) << "the connection stayed open; " << sent << " rectangles sent";
    EXPECT_LT(peak - before, 64ull * 1024 * 1024)
        << "resident memory grew by " << (peak - before) / (1024 * 1024) << " MiB";
    EXPECT_EQ(m_handler.m_nUpdates, 0);
    EXPECT_EQ(log.Matching("holds more than").size(), 1u) << log.All();
}

// A connection closed or reset by the server after the APPCONNECT response logs one line with
// the step and the errno text, at every step.
struct StepCase
{
    const char* name;   // the step the line names
    bool reset;         // RST rather than FIN
    int stopAfter;      // 0: after the response, 1: after ProtocolVersion, 2: after the security
                        // type, 3: after ServerInit, 4: in the middle of an update
    const char* errno_; // the text the line carries
};

TEST_F(ScreenFaultsTest, CloseOrResetByTheServerAtEveryStepLogsTheStepAndTheErrnoText)
{
    const StepCase cases[] = {
        {"ProtocolVersion", false, 0, "end of stream"},
        {"security type", false, 1, "end of stream"},
        {"ServerInit", true, 2, "Connection reset by peer"},
        {"server message", false, 3, "end of stream"},
        {"server message", true, 3, "Connection reset by peer"},
        {"FramebufferUpdate", false, 4, "end of stream"},
    };
    for (const StepCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + (c.reset ? " (reset)" : " (closed)"));
        CLogCapture log;
        {
            CScriptedServer server;
            server.Run(
                [&](int fd, int)
                {
                    if (ReadHeader(fd).empty() || !WriteAll(fd, std::string("HTTP/1.0 200 OK\r\n\r\n")))
                        return;
                    if (c.stopAfter >= 1 &&
                        (!WriteAll(fd, std::string("RFB 003.003\n")) || ReadExact(fd, 12).empty()))
                        return;
                    if (c.stopAfter >= 2 && (!WriteAll(fd, Be32(1)) || ReadExact(fd, 1).empty()))
                        return;
                    if (c.stopAfter >= 3 &&
                        (!WriteAll(fd, ServerInit(240, 255)) || ReadExact(fd, kConnectedBytes).empty()))
                        return;
                    if (c.stopAfter >= 4)
                        WriteAll(fd, Concat({Bytes{0, 0, 0, 1}, RectHeader(0, 0, 10, 10, 0), Bytes(7, 0)}));
                    // Everything the client sent is read, so a plain close is a FIN, not a reset.
                    if (c.reset)
                        Reset(fd);
                });
            Open(server);
            EXPECT_TRUE(WaitClosed());
            Close();
        }
        const std::vector<std::string> lines = log.Matching("screen connection:");
        ASSERT_EQ(lines.size(), 1u) << log.All();
        EXPECT_NE(lines[0].find(std::string("\"") + c.name + "\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.errno_), std::string::npos) << lines[0];
    }
}

// 1 MiB of bytes that are no ProtocolVersion at all gave 88,064 log lines and the connection
// stayed open. Now the first is logged, not answered, and the connection is closed.
TEST_F(ScreenFaultsTest, BytesThatAreNoProtocolVersionCloseTheConnectionAfterTheFirst)
{
    CLogCapture log;
    CScriptedServer server;
    std::atomic<bool> eof{false};
    std::atomic<bool> answered{false};
    server.Run(
        [&](int fd, int)
        {
            if (ReadHeader(fd).empty() || !WriteAll(fd, std::string("HTTP/1.0 200 OK\r\n\r\n")))
                return;
            const std::string junk(1024 * 1024, 'x');
            WriteAll(fd, junk); // may fail once the client has closed
            char byte;
            const ssize_t got = ::recv(fd, &byte, 1, 0);
            answered = got > 0;
            eof = got == 0 || WaitForEof(fd);
        });
    Open(server);
    EXPECT_TRUE(WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return eof.load(); }));
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(log.Matching("ProtocolVersion").size(), 1u) << log.All().substr(0, 2000);
}

// A ProtocolVersion below 3.3 still gets no answer and the connection stays, as it should
// it; 1,000 of them are one line and one count, not 1,000 lines.
TEST_F(ScreenFaultsTest, RepeatedVersionBelow33IsLoggedOnceWithACount)
{
    CLogCapture log;
    CScriptedServer server;
    std::atomic<bool> answered{true};
    server.Run(
        [&](int fd, int)
        {
            if (ReadHeader(fd).empty() || !WriteAll(fd, std::string("HTTP/1.0 200 OK\r\n\r\n")))
                return;
            std::string versions;
            for (int i = 0; i < 1000; ++i)
                versions += "RFB 003.002\n";
            WriteAll(fd, versions);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            char byte;
            answered = ::recv(fd, &byte, 1, MSG_DONTWAIT) > 0;
            // Then the server goes: the count is logged when the connection ends.
        });
    Open(server);
    EXPECT_TRUE(WaitClosed());
    EXPECT_FALSE(answered.load());
    const std::vector<std::string> lines = log.Matching("below 3.3");
    ASSERT_EQ(lines.size(), 2u) << log.All().substr(0, 2000);
    EXPECT_NE(lines[1].find("repeated 999 more times"), std::string::npos) << lines[1];
}

// An empty Raw rectangle answered to every request gave about 4,800 lines a second. The update
// is still dropped (and the next request still sent), but the cause is logged once with a count.
TEST_F(ScreenFaultsTest, EmptyRawRectangleAnsweredToEveryRequestIsLoggedOnce)
{
    CLogCapture log;
    CScriptedServer server;
    std::atomic<int> answers{0};
    server.Run(
        [&](int fd, int)
        {
            if (!ServeHandshake(fd) || ReadExact(fd, kConnectedBytes - 10).empty())
                return;
            const Bytes update = Concat({Bytes{0, 0, 0, 1}, RectHeader(0, 0, 0, 10, 0)});
            for (int i = 0; i < 2000; ++i)
            {
                if (ReadExact(fd, 10).empty() || !WriteAll(fd, update))
                    return;
                ++answers;
            }
            ReadExact(fd, 10); // the request after the last drop: the stream went on to the end
        });
    Open(server);
    EXPECT_TRUE(WaitUntil([&] { return answers.load() == 2000; }, 60000)) << answers << " answers";
    EXPECT_TRUE(WaitClosed());
    const std::vector<std::string> lines = log.Matching("update dropped");
    ASSERT_EQ(lines.size(), 2u) << log.All().substr(0, 2000);
    EXPECT_NE(lines[1].find("repeated 1999 more times"), std::string::npos) << lines[1];
}

// A rectangle that fails and is not the last of its update: the rest of the update would be
// parsed as new messages (here the 1 x 1 rectangle after it would read as a phantom update). The
// connection is closed with one line instead; the session hears of no update.
TEST_F(ScreenFaultsTest, RectangleFailingBeforeTheLastClosesTheConnection)
{
    CLogCapture log;
    CScriptedServer server;
    server.Run(
        [&](int fd, int)
        {
            if (!ServeHandshake(fd) || ReadExact(fd, kConnectedBytes).empty())
                return;
            const Bytes update = Concat({Bytes{0, 0, 0, 2}, RectHeader(0, 0, 0, 10, 0),
                                         RectHeader(0, 0, 1, 1, 0), Bytes{0x12, 0x34}});
            WriteAll(fd, update);
            WaitForEof(fd);
        });
    Open(server);
    EXPECT_TRUE(WaitClosed());
    EXPECT_EQ(m_handler.m_nUpdates, 0);
    EXPECT_EQ(log.Matching("rectangle 1 of 2 failed").size(), 1u) << log.All();
    EXPECT_TRUE(log.Matching("update dropped").empty()) << log.All();
}

// The other side: a failing last rectangle still only drops the update; the stream goes on
// and the next request is sent.
TEST_F(ScreenFaultsTest, LastRectangleFailingDropsTheUpdateAndTheStreamGoesOn)
{
    CLogCapture log;
    CScriptedServer server;
    std::atomic<bool> requested{false};
    server.Run(
        [&](int fd, int)
        {
            if (!ServeHandshake(fd) || ReadExact(fd, kConnectedBytes).empty())
                return;
            const Bytes update = Concat({Bytes{0, 0, 0, 2}, RectHeader(0, 0, 1, 1, 0), Bytes{0x12, 0x34},
                                         RectHeader(0, 0, 0, 10, 0)});
            WriteAll(fd, update);
            requested = !ReadExact(fd, 10).empty();
        });
    Open(server);
    EXPECT_TRUE(WaitUntil([&] { return requested.load(); }));
    EXPECT_TRUE(WaitClosed());
    EXPECT_EQ(log.Matching("update dropped").size(), 1u) << log.All();
}
} // namespace
