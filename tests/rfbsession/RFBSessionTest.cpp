// The screen session on the UI thread against a scripted server: the controller's connected sequence,
// merging updates into the frame, one incremental request per update, and asking again when an update
// brought no frame.
#include "RfbTestSupport.h"

#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/RFBSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ORVA;
using namespace RfbTest;

namespace
{
RFBPixelFormat Format16BE()
{
    RFBPixelFormat f = Format16LE();
    f.nBigEndian = 1;
    return f;
}

// Does what the controller does with a screen session.
class CTestController : public IRFBSessionEventHandler
{
public:
    void OnSessionConnected(int id) override
    {
        ++m_nConnected;
        m_pSession->SetPixelFormat(Format16BE());
        m_pSession->SetEncodings({0, 5});
        m_pSession->SendUpdateRequest(0, 0, 240, 255, false);
    }
    void OnFrameUpdated(int id) override
    {
        RFBRectangle frame;
        m_pSession->GetFrame(frame);
        m_frames.push_back(std::move(frame));
    }
    void OnSessionClosed(int id) override { ++m_nClosed; }

    CRFBSession* m_pSession = nullptr;
    int m_nConnected = 0;
    int m_nClosed = 0;
    std::vector<RFBRectangle> m_frames; // the frame as each OnFrameUpdated saw it
};

// A pixel of a 16-bit frame, its two bytes as they came from the wire.
std::uint16_t PixelAt(const RFBRectangle& frame, unsigned x, unsigned y)
{
    const std::size_t offset = (std::size_t{y} * frame.m_nWidth + x) * 2;
    if (offset + 1 >= frame.m_Pixels.size())
        return 0xDEAD;
    return static_cast<std::uint16_t>(frame.m_Pixels[offset] << 8 | frame.m_Pixels[offset + 1]);
}
} // namespace

class RFBSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteSettings("UserName=tester\nPassword=secret\nSetType=" + std::to_string(m_nDeviceType) + "\n");
        m_managerId = CreateConnectionManager();
        ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", m_server.Port()));
        m_pSession = std::make_unique<CRFBSession>(7, &m_controller, "app-7");
        m_controller.m_pSession = m_pSession.get();
        ASSERT_TRUE(m_pSession->IsWindow());
        m_peer = m_server.Accept();
        ASSERT_GE(m_peer, 0);
        ASSERT_FALSE(ReadHeader(m_peer).empty());
        ASSERT_TRUE(WriteAll(m_peer, "HTTP/1.0 200 OK\r\n\r\nRFB 003.008\n"));
        ASSERT_TRUE(m_pSession->GetConnectedEvent().Wait(kWaitMs));
        ASSERT_EQ(ReadExact(m_peer, 12).size(), 12u);
        ASSERT_TRUE(WriteAll(m_peer, Be32(1)));
        ASSERT_EQ(ReadExact(m_peer, 1), Bytes{1});
    }
    void TearDown() override
    {
        m_pSession.reset();
        DestroyConnectionManager(m_managerId);
        CloseFd(m_peer);
    }
    // ServerInit, then the controller's sequence arrives.
    void Connect(const Bytes& serverInit)
    {
        ASSERT_TRUE(WriteAll(m_peer, serverInit));
        ASSERT_TRUE(WaitUntil([&] { return m_controller.m_nConnected == 1; }));
        ASSERT_EQ(ReadExact(m_peer, kConnectedSequence.size()), kConnectedSequence);
    }

    int m_nDeviceType = 3815;
    CListener m_server;
    ConnectionManagerId m_managerId = 0;
    CTestController m_controller;
    std::unique_ptr<CRFBSession> m_pSession;
    int m_peer = -1;
};

TEST_F(RFBSessionTest, SendsNothingBeforeConnectedThenTheControllersSequenceAndInput)
{
    m_pSession->SendKey(0x41, false); // not usable yet: dropped
    m_pSession->SendPointer({1, 1}, 1);
    ASSERT_NO_FATAL_FAILURE(Connect(ServerInit(240, 255, Format16LE(), "phone")));
    m_pSession->SendKey(0xFF0D, false);
    m_pSession->SendKey(0xFF0D, true);
    m_pSession->SendPointer({-1, -300}, 1);
    EXPECT_EQ(ReadExact(m_peer, 22), (Bytes{4, 1, 0,    0,    0,    0,   0xFF, 0x0D, //
                                            4, 0, 0,    0,    0,    0,   0xFF, 0x0D, //
                                            5, 1, 0xFF, 0xFF, 0xFE, 0xD4}));
}

// Updates merged on the worker before the UI thread runs: every OnFrameUpdated sees all of them,
// and each update still brings its own incremental request.
TEST_F(RFBSessionTest, ThreeUpdatesMergedBeforeTheUiThreadRuns)
{
    ASSERT_NO_FATAL_FAILURE(Connect(ServerInit(240, 255, Format16LE(), "")));
    const std::uint16_t A = 0x1111, B = 0x2222, C = 0x3333, D = 0x4444;
    ASSERT_TRUE(WriteAll(m_peer, Concat({
                                     // Only the first rectangle of the first update becomes the frame.
                                     RawUpdate({{0, 0, 240, 255, A}, {50, 50, 5, 5, D}}),
                                     RawUpdate({{0, 0, 10, 10, B}}),
                                     // Partly outside: only the overlap is merged.
                                     RawUpdate({{230, 245, 20, 20, C}}),
                                 })));
    // Without serving this thread's events: the frame fills on the worker alone.
    RFBRectangle frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    do
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_pSession->GetFrame(frame);
    } while (PixelAt(frame, 239, 254) != C && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(PixelAt(frame, 239, 254), C);
    EXPECT_TRUE(m_controller.m_frames.empty());

    ASSERT_TRUE(WaitUntil([&] { return m_controller.m_frames.size() == 3; }));
    for (const RFBRectangle& seen : m_controller.m_frames)
    {
        EXPECT_EQ(seen.m_nWidth, 240);
        EXPECT_EQ(seen.m_nHeight, 255);
        EXPECT_EQ(PixelAt(seen, 0, 0), B);
        EXPECT_EQ(PixelAt(seen, 9, 9), B);
        EXPECT_EQ(PixelAt(seen, 10, 10), A);
        EXPECT_EQ(PixelAt(seen, 52, 52), A);
        EXPECT_EQ(PixelAt(seen, 230, 245), C);
        EXPECT_EQ(PixelAt(seen, 229, 245), A);
    }
    EXPECT_EQ(ReadServing(m_peer, 30),
              Concat({kIncrementalRequest, kIncrementalRequest, kIncrementalRequest}));
}

// An empty first update gives nothing to start the frame with: the frame stays empty, the controller
// is not told, the session asks again, and the next update starts the frame.
TEST_F(RFBSessionTest, EmptyFirstUpdateKeepsTheFrameEmptyAndAsksAgain)
{
    ASSERT_NO_FATAL_FAILURE(Connect(ServerInit(240, 255, Format16LE(), "")));
    ASSERT_TRUE(WriteAll(m_peer, Bytes{0, 0, 0, 0}));
    EXPECT_EQ(ReadServing(m_peer, 10), kIncrementalRequest);
    EXPECT_TRUE(m_controller.m_frames.empty());
    RFBRectangle frame;
    m_pSession->GetFrame(frame);
    EXPECT_TRUE(frame.m_Pixels.empty());

    ASSERT_TRUE(WriteAll(m_peer, RawUpdate({{5, 6, 10, 4, 0x0F0F}})));
    ASSERT_TRUE(WaitUntil([&] { return m_controller.m_frames.size() == 1; }));
    const RFBRectangle& first = m_controller.m_frames[0];
    EXPECT_EQ(first.m_nX, 5);
    EXPECT_EQ(first.m_nY, 6);
    EXPECT_EQ(first.m_nWidth, 10);
    EXPECT_EQ(first.m_nHeight, 4);
    EXPECT_EQ(ReadServing(m_peer, 10), kIncrementalRequest);
}

TEST_F(RFBSessionTest, ServerCloseReachesTheControllerAndStopsSending)
{
    ASSERT_NO_FATAL_FAILURE(Connect(ServerInit(240, 255, Format16LE(), "")));
    CloseFd(m_peer);
    ASSERT_TRUE(WaitUntil([&] { return m_controller.m_nClosed == 1; }));
    EXPECT_FALSE(m_pSession->IsUsable());
    m_pSession->SendKey(0x41, false); // dropped, no socket any more
}

class RFBSessionDeviceImageTest : public RFBSessionTest
{
protected:
    RFBSessionDeviceImageTest() { m_nDeviceType = 6450; }
};

// A dropped update leaves the server waiting for a request: without one the screen would freeze.
TEST_F(RFBSessionDeviceImageTest, DroppedUpdateStillAsksForTheNext)
{
    RFBPixelFormat grey = Format16LE();
    grey.nBitsPerPixel = 8;
    grey.nDepth = 8;
    ASSERT_NO_FATAL_FAILURE(Connect(ServerInit(240, 160, grey, "")));
    ASSERT_TRUE(WriteAll(m_peer, Concat({Bytes{0, 0, 0, 1}, RectHeader(0, 0, 0, 0, 5)})));
    EXPECT_EQ(ReadServing(m_peer, 10), kIncrementalRequest);
    EXPECT_TRUE(m_controller.m_frames.empty());
}
