// Server messages read through the connection's receive buffer on a real loopback connection, the
// peer writing every message whole, in two pieces at every offset and byte by byte.
#include "HextileFixtures.h"
#include "tests/support/ControlTestSupport.h"

#include "plugin/base/Settings.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/ServerMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace ORVA;
using namespace ORVA::Testing;
using namespace ORVATest;

namespace
{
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
        // One FramebufferUpdate per notice of readable data, read on the worker.
        m_session.m_onReceive = [this](CRecordingSession& s)
        {
            const std::shared_ptr<DataReader> reader = GetConnectionManager()->Reader(s.m_pEntry);
            Outcome outcome;
            std::uint8_t type = 0xFF;
            if (reader && reader->ReadU8(type) && type == kMsgFramebufferUpdate)
            {
                FramebufferUpdateMsg msg(Format16(), 240, 255, 3815);
                outcome.result = msg.Read(*reader);
                for (const RFBRectangle& r : msg.m_Rectangles)
                    outcome.rectangles.push_back(r.m_Pixels);
            }
            if (reader)
                outcome.failure = reader->Failure();
            std::lock_guard lock(m_mutex);
            m_outcome = outcome;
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
    Outcome Take()
    {
        EXPECT_TRUE(m_session.m_received.Wait(kWaitMs));
        std::lock_guard lock(m_mutex);
        return m_outcome;
    }

    CListener m_listener;
    CRecordingSession m_session;
    ConnectionManagerId m_managerId = 0;
    int m_peer = -1;
    std::mutex m_mutex;
    Outcome m_outcome;
};

Bytes TwoRectangles()
{
    Bytes m = {0, 0, 0, 2};
    const Bytes raw = {0, 1, 0, 2, 0, 2, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
    const Bytes hextileHeader = {0, 20, 0, 30, 0, 3, 0, 2, 0, 0, 0, 5};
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
    const Bytes hextile = {0xAA, 0xBB, 0x11, 0x22, 0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB};
    auto check = [&](const Outcome& o, const std::string& how)
    {
        EXPECT_EQ(o.result, EReadResult::Ok) << how;
        ASSERT_EQ(o.rectangles.size(), 2u) << how;
        EXPECT_EQ(o.rectangles[0], (Bytes{1, 2, 3, 4})) << how;
        EXPECT_EQ(o.rectangles[1], hextile) << how;
    };
    ASSERT_TRUE(WriteAll(m_peer, message.data(), message.size()));
    check(Take(), "whole");
    for (std::size_t cut = 1; cut < message.size(); ++cut)
    {
        ASSERT_TRUE(WriteAll(m_peer, message.data(), cut));
        ASSERT_TRUE(WriteAll(m_peer, message.data() + cut, message.size() - cut));
        check(Take(), "cut at " + std::to_string(cut));
    }
    for (std::uint8_t b : message)
        ASSERT_TRUE(WriteAll(m_peer, &b, 1));
    check(Take(), "byte by byte");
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
    // The event resets itself, and both notices may come before the first wait: count them instead.
    for (int waited = 0; m_session.m_nReceives < 2 && waited < kWaitMs; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m_session.m_nReceives, 2);
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_outcome.result, EReadResult::Ok);
    EXPECT_EQ(m_outcome.rectangles.size(), 2u);
    // One write on loopback arrives as one segment; two recv calls leave room for a split.
    EXPECT_LE(GetConnectionManager()->GetRecvCalls() - callsBefore, 2u);
    EXPECT_EQ(GetConnectionManager()->GetRecvBytes() - bytesBefore, twice.size());
}
} // namespace
