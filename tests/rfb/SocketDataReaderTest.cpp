// Server messages read through the connection's receive buffer on a real loopback connection as their
// bytes arrive, the peer writing every message whole, in two pieces at every offset and byte by byte.
#include "HextileFixtures.h"
#include "tests/support/ControlTestSupport.h"

#include "plugin/base/Settings.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/ServerMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace ORVA;
using namespace ORVA::Testing;
using namespace ORVATest;

namespace
{
// The worker's result for one update, copied out for the test thread. It starts as Failed, so a
// notice without a reader or with another message type cannot pass for a good read.
struct Outcome
{
    EReadResult result = EReadResult::Failed;
    EReadFailure failure = EReadFailure::None;
    std::vector<Bytes> rectangles;
};

class SocketDataReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetDeviceTypeCode(3815);
        m_managerId = CreateConnectionManager();
        ASSERT_NE(GetConnectionManager(), nullptr);
        ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", m_listener.Port()));
        // FramebufferUpdates read on the worker as their bytes arrive; one outcome per message.
        m_session.m_onReceive = [this](CRecordingSession&, DataReader& reader)
        {
            if (!m_pMessage)
            {
                std::uint8_t type = 0xFF;
                if (!reader.ReadU8(type) && reader.Waiting())
                    return ReceiveResult::NeedMore;
                m_pMessage = std::make_unique<FramebufferUpdateMsg>(Format16(), 240, 255, 3815);
                if (type != kMsgFramebufferUpdate)
                {
                    Record(EReadResult::Failed, reader);
                    return ReceiveResult::Done;
                }
            }
            const EReadResult result = m_pMessage->Read(reader);
            if (result == EReadResult::NeedMore)
                return ReceiveResult::NeedMore;
            Record(result, reader);
            return ReceiveResult::Done;
        };
        GetConnectionManager()->Connect(&m_session);
        m_peer = m_listener.Accept();
        ASSERT_GE(m_peer, 0);
        ASSERT_TRUE(m_session.m_connected.Wait(kWaitMs));
    }
    void TearDown() override
    {
        CloseFd(m_peer);
        DestroyConnectionManager(m_managerId);
    }
    // Worker thread: the outcome of the message read, for Take.
    void Record(EReadResult result, const DataReader& reader)
    {
        Outcome outcome;
        outcome.result = result;
        for (const RFBRectangle& r : m_pMessage->m_Rectangles)
            outcome.rectangles.push_back(r.m_Pixels);
        outcome.failure = reader.Failure();
        m_pMessage.reset();
        {
            std::lock_guard lock(m_mutex);
            m_outcome = outcome;
        }
        ++m_nMessages;
        m_messageRead.SetEvent();
    }
    Outcome Take()
    {
        EXPECT_TRUE(m_messageRead.Wait(kWaitMs));
        std::lock_guard lock(m_mutex);
        return m_outcome;
    }

    CListener m_listener;
    CRecordingSession m_session;
    ConnectionManagerId m_managerId = 0;
    int m_peer = -1;
    std::unique_ptr<FramebufferUpdateMsg> m_pMessage; // worker only: the update being read
    std::mutex m_mutex;
    Outcome m_outcome;
    std::atomic<int> m_nMessages{0};
    CEvent m_messageRead{false, false};
};

// Starts with the type byte, unlike the in-memory messages: type 0, padding, count 2. A raw 2 x 1
// rectangle at (1, 2) follows, then a hextile 3 x 2 one at (20, 30).
Bytes TwoRectangles()
{
    Bytes m = {0, 0, 0, 2};
    const Bytes raw = {0, 1, 0, 2, 0, 2, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
    const Bytes hextileHeader = {0, 20, 0, 30, 0, 3, 0, 2, 0, 0, 0, 5};
    // The single subrectangle is {0x10, 0x00}: x 1, y 0, and a size of 1 x 1, stored as width and
    // height less one.
    const Bytes tile =
        HextileWriter()
            .Tile(kHextileBackgroundSpecified | kHextileForegroundSpecified | kHextileAnySubrects,
                  {0xAA, 0xBB}, {0x11, 0x22}, {{0x10, 0x00}})
            .Get();
    for (const Bytes* part : {&raw, &hextileHeader, &tile})
        m.insert(m.end(), part->begin(), part->end());
    return m;
}

TEST_F(SocketDataReaderTest, EverySplitReadsTheSameMessage)
{
    const Bytes message = TwoRectangles();
    // Row by row, two bytes a pixel: only the second pixel of the first row has the foreground 11
    // 22, the other five the background AA BB.
    const Bytes hextile = {0xAA, 0xBB, 0x11, 0x22, 0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB};
    // ASSERT_EQ in here leaves only the lambda, not the test; it keeps the indexing below from
    // running on a short list.
    auto check = [&](const Outcome& o, const std::string& how)
    {
        EXPECT_EQ(o.result, EReadResult::Ok) << how;
        ASSERT_EQ(o.rectangles.size(), 2u) << how;
        EXPECT_EQ(o.rectangles[0], (Bytes{1, 2, 3, 4})) << how;
        EXPECT_EQ(o.rectangles[1], hextile) << how;
    };
    ASSERT_TRUE(WriteAll(m_peer, message.data(), message.size()));
    check(Take(), "whole");
    // All rounds share one connection, so a read that took a byte too many or too few would also
    // spoil the next round. The cut stays between 1 and size - 1 to keep both pieces non-empty.
    for (std::size_t cut = 1; cut < message.size(); ++cut)
    {
        ASSERT_TRUE(WriteAll(m_peer, message.data(), cut));
        ASSERT_TRUE(WriteAll(m_peer, message.data() + cut, message.size() - cut));
        check(Take(), "cut at " + std::to_string(cut));
    }
    // Many writes but one Take: the first byte wakes the worker, whose read then waits for the
    // rest of the message.
    for (std::uint8_t b : message)
        ASSERT_TRUE(WriteAll(m_peer, &b, 1));
    check(Take(), "byte by byte");
}

// A raw rectangle of the whole request area is larger than the receive buffer: the buffer grows for it
// as its pieces arrive, and the pixels are the bytes sent.
TEST_F(SocketDataReaderTest, ARectangleLargerThanTheBufferIsReadWhenItsLastPieceArrives)
{
    constexpr std::uint16_t kWidth = 240, kHeight = 255;
    Bytes message = {0, 0, 0, 1, 0, 0, 0, 0, 0, kWidth, 0, kHeight, 0, 0, 0, 0};
    Bytes pixels(std::size_t{kWidth} * kHeight * 2);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    ASSERT_GT(pixels.size(), kReceiveBufferSize);
    message.insert(message.end(), pixels.begin(), pixels.end());
    for (const std::size_t piece : {message.size(), std::size_t{70000}, std::size_t{4096}})
    {
        for (std::size_t at = 0; at < message.size(); at += piece)
            ASSERT_TRUE(WriteAll(m_peer, message.data() + at, std::min(piece, message.size() - at)));
        const Outcome o = Take();
        EXPECT_EQ(o.result, EReadResult::Ok) << piece;
        ASSERT_EQ(o.rectangles.size(), 1u) << piece;
        EXPECT_TRUE(o.rectangles[0] == pixels) << piece;
    }
}

TEST_F(SocketDataReaderTest, PeerClosingMidFieldFailsTheReadAsClosed)
{
    // Cut inside the last rectangle's 16-bit foreground colour.
    const Bytes message = TwoRectangles();
    ASSERT_TRUE(WriteAll(m_peer, message.data(), message.size() - 5));
    CloseFd(m_peer);
    const Outcome o = Take();
    EXPECT_EQ(o.result, EReadResult::Failed);
    EXPECT_EQ(o.failure, EReadFailure::Closed);
    // The raw rectangle had arrived whole, but an update that fails later keeps none of its
    // rectangles.
    EXPECT_TRUE(o.rectangles.empty());
    EXPECT_TRUE(m_session.m_closed.Wait(kWaitMs));
    EXPECT_EQ(m_session.m_nCloses, 1);
}

TEST_F(SocketDataReaderTest, ASmallUpdateTakesOneRecvAndTheManagerCountsIt)
{
    const Bytes message = TwoRectangles();
    const std::uint64_t callsBefore = GetConnectionManager()->GetRecvCalls();
    const std::uint64_t bytesBefore = GetConnectionManager()->GetRecvBytes();
    // Two updates in one write: the second is served from the buffer, without a recv of its own.
    Bytes twice = message;
    twice.insert(twice.end(), message.begin(), message.end());
    ASSERT_TRUE(WriteAll(m_peer, twice.data(), twice.size()));
    // The event resets itself, and both messages may come before the first wait: count them instead.
    for (int waited = 0; m_nMessages < 2 && waited < kWaitMs; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m_nMessages, 2);
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_outcome.result, EReadResult::Ok);
    EXPECT_EQ(m_outcome.rectangles.size(), 2u);
    // One write on loopback arrives as one segment; two recv calls leave room for a split.
    EXPECT_LE(GetConnectionManager()->GetRecvCalls() - callsBefore, 2u);
    EXPECT_EQ(GetConnectionManager()->GetRecvBytes() - bytesBefore, twice.size());
}
} // namespace
