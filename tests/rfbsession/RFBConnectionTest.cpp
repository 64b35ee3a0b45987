// The screen connection against a scripted server on a real loopback socket: APPCONNECT, the RFB 3.3
// handshake stages, the dispatch of server messages and the closing on bytes that cannot be parsed.
#include "RfbTestSupport.h"

#include "common/results/PhoneRecorder.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/RFBConnection.h"
#include "plugin/rfb/RFBProtocol.h"
#include "tests/support/ChunkedDataReader.h"
#include "tests/support/WorkerHolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

using namespace ORVA;
using namespace RfbTest;

namespace
{
// Records the connection's reports (worker thread).
class CRecordingListener : public IRFBSession
{
public:
    void OnConnected(SOCKET_ENTRY* socket) override
    {
        m_pSocket = socket;
        ++m_nConnects;
        m_connected.SetEvent();
    }
    void OnDisconnected() override
    {
        ++m_nDisconnects;
        m_disconnected.SetEvent();
    }
    void OnFramebufferUpdate(std::unique_ptr<FramebufferUpdateMsg> message) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_updates.push_back(std::move(message));
        m_update.SetEvent();
    }
    void OnUpdateDropped() override
    {
        ++m_nDropped;
        m_dropped.SetEvent();
    }
    std::size_t UpdateCount()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_updates.size();
    }
    std::unique_ptr<FramebufferUpdateMsg> TakeUpdate(std::size_t index)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::move(m_updates.at(index));
    }

    std::atomic<SOCKET_ENTRY*> m_pSocket{nullptr};
    std::atomic<int> m_nConnects{0}, m_nDisconnects{0}, m_nDropped{0};
    CEvent m_connected{true, false}, m_disconnected{true, false};
    CEvent m_update{false, false}, m_dropped{false, false};

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<FramebufferUpdateMsg>> m_updates;
};

const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";
const std::string kVersion33 = "RFB 003.003\n";

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}
} // namespace

class RFBConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteSettings("UserName=tester\nPassword=secret\nSetType=" + std::to_string(m_nDeviceType) + "\n");
        // A slot of this test's own: what the phone records of the screen connection.
        Results::CPhoneRecorder::Get().AttachTo(Results::CResultsArea::CreatePrivate(1), 0);
        m_managerId = CreateConnectionManager();
        ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", m_server.Port()));
    }
    void TearDown() override
    {
        m_pConnection.reset();
        DestroyConnectionManager(m_managerId);
        CloseFd(m_peer);
    }

    // Connects and reads the APPCONNECT request.
    void Open(const std::string& application = "app-7")
    {
        m_pConnection = std::make_unique<CRFBConnection>(&m_listener, application);
        m_peer = m_server.Accept();
        ASSERT_GE(m_peer, 0);
        m_strRequest = ReadHeader(m_peer);
        ASSERT_FALSE(m_strRequest.empty());
    }
    // Open, a 2xx status, the version exchange and the security step: the client waits for ServerInit.
    void Handshake(const std::string& version = "RFB 003.008\n")
    {
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_TRUE(WriteAll(m_peer, kOk + version));
        ASSERT_EQ(Text(ReadExact(m_peer, 12)), kVersion33);
        ASSERT_TRUE(WriteAll(m_peer, Be32(1)));
        ASSERT_EQ(ReadExact(m_peer, 1), Bytes{1}) << "ClientInit, shared";
    }
    void ExpectClosedByClient()
    {
        EXPECT_TRUE(WaitForEof(m_peer));
        EXPECT_TRUE(m_listener.m_disconnected.Wait(kWaitMs));
        EXPECT_EQ(m_listener.m_nDisconnects.load(), 1);
    }

    // The one failure the phone recorded, as "phase cause: example"; empty while there is none.
    static std::string RecordedFailure()
    {
        const Results::PhoneSlot& slot = Results::CPhoneRecorder::Get().Slot();
        EXPECT_LE(slot.failureTotal.load(), 1u);
        const Results::FailureRecord& record = slot.failures[0];
        if (record.status.load() != Results::FailureRecord::kReady)
            return {};
        return std::string(Results::NameOf(static_cast<Results::Phase>(record.phase))) + " " +
               Results::CauseName({static_cast<Results::Cause>(record.cause), record.httpStatus}) + ": " +
               record.example;
    }

    int m_nDeviceType = 3815;
    CListener m_server;
    ConnectionManagerId m_managerId = 0;
    CRecordingListener m_listener;
    std::unique_ptr<CRFBConnection> m_pConnection;
    int m_peer = -1;
    std::string m_strRequest;
};

TEST_F(RFBConnectionTest, RequestCarriesIdentityAndApplication)
{
    ASSERT_NO_FATAL_FAILURE(Open("app-7"));
    BYTE id[10];
    GetHardwareId(id);
    std::string hwid;
    for (BYTE b : id)
    {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        hwid += hex;
    }
    const std::string firmware(GetDeviceModel(3815).pszFirmware, 7);
    EXPECT_EQ(m_strRequest, "APPCONNECT 127.0.0.1:5901 HTTP/1.0\r\n"
                            "x-username: tester\r\n"
                            "x-password: secret\r\n"
                            "x-hwid: " +
                                hwid +
                                "\r\n"
                                "x-fwvers: " +
                                firmware +
                                "\r\n"
                                "x-ittype: 2\r\n"
                                "x-application: app-7\r\n\r\n");
}

TEST_F(RFBConnectionTest, ApplicationWithLineBreakIsNeverSent)
{
    m_pConnection = std::make_unique<CRFBConnection>(&m_listener, "app\r\nx-username: admin");
    m_peer = m_server.Accept();
    ASSERT_GE(m_peer, 0);
    EXPECT_TRUE(WaitForEof(m_peer)) << "closed without a byte of the request";
    EXPECT_TRUE(m_listener.m_disconnected.Wait(kWaitMs));
    EXPECT_FALSE(m_pConnection->GetConnectedEvent().Wait(0));
}

struct StatusCase
{
    const char* name;
    const char* response;
    bool opens;
    const char* failure = ""; // what the phone records of a refused screen
};
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class RFBConnectionStatusTest : public RFBConnectionTest, public ::testing::WithParamInterface<StatusCase>
{
};

// The version the server sends in the same segment as the header must stay in the socket for the
// first stage; a refused screen is closed.
TEST_P(RFBConnectionStatusTest, StatusDecidesWhetherTheStreamOpens)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(WriteAll(m_peer, std::string(GetParam().response) + "RFB 003.008\n"));
    if (GetParam().opens)
    {
        EXPECT_TRUE(m_pConnection->GetConnectedEvent().Wait(kWaitMs));
        EXPECT_EQ(Text(ReadExact(m_peer, 12)), kVersion33);
        EXPECT_EQ(m_listener.m_nDisconnects.load(), 0);
    }
    else
    {
        ExpectClosedByClient();
        EXPECT_FALSE(m_pConnection->GetConnectedEvent().Wait(0));
    }
    EXPECT_EQ(RecordedFailure(), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RFBConnectionStatusTest,
                         ::testing::Values(StatusCase{"noReasonPhrase", "HTTP/1.0 200\r\n\r\n", true},
                                           StatusCase{"s299", "HTTP/1.1 299 Fine\r\n\r\n", true},
                                           StatusCase{"contentLengthIgnored",
                                                      "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n", true},
                                           StatusCase{"strayCr", "HTTP/1.0 200 OK\r\nX-Note: a\r\r\n\r\n",
                                                      true},
                                           StatusCase{"s199", "HTTP/1.0 199 Early\r\n\r\n", false,
                                                      "screen_connect http_199: HTTP/1.0 199 Early"},
                                           StatusCase{"s300", "HTTP/1.0 300 Moved\r\n\r\n", false,
                                                      "screen_connect http_300: HTTP/1.0 300 Moved"},
                                           StatusCase{"s404", "HTTP/1.0 404 Not Found\r\n\r\n", false,
                                                      "screen_connect http_404: HTTP/1.0 404 Not Found"},
                                           StatusCase{"noStatusLine", "no status\r\n\r\n", false,
                                                      "screen_connect bad_response: APPCONNECT response has "
                                                      "no status line"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase
{
    const char* name;
    const char* version;
    bool answered;
};
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class RFBConnectionVersionTest : public RFBConnectionTest, public ::testing::WithParamInterface<VersionCase>
{
};

// An unanswered version leaves the first stage waiting: the next version the server sends is the
// first thing answered.
TEST_P(RFBConnectionVersionTest, EveryVersionFromThreeThreeIsAnsweredWithThreeThree)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(WriteAll(m_peer, kOk + GetParam().version));
    if (!GetParam().answered)
    {
        ASSERT_TRUE(WriteAll(m_peer, kVersion33));
    }
    EXPECT_EQ(Text(ReadExact(m_peer, 12)), kVersion33);
    ASSERT_TRUE(WriteAll(m_peer, Be32(1)));
    EXPECT_EQ(ReadExact(m_peer, 1), Bytes{1});
}

INSTANTIATE_TEST_SUITE_P(Versions, RFBConnectionVersionTest,
                         ::testing::Values(VersionCase{"v3_3", "RFB 003.003\n", true},
                                           VersionCase{"v3_8", "RFB 003.008\n", true},
                                           VersionCase{"v4_1", "RFB 004.001\n", true},
                                           VersionCase{"v3_2", "RFB 003.002\n", false},
                                           VersionCase{"v3_0", "RFB 003.000\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that are no ProtocolVersion at all get no answer and close the connection (a server
// streaming them cost a log line per 12 bytes on a connection that never closed).
TEST_F(RFBConnectionTest, NoProtocolVersionAtAllIsClosedUnanswered)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(WriteAll(m_peer, kOk + "XYZ 003.008\n"));
    ExpectClosedByClient();
}

TEST_F(RFBConnectionTest, RefusalWithReasonClosesTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(WriteAll(m_peer, kOk + "RFB 003.008\n"));
    ASSERT_EQ(Text(ReadExact(m_peer, 12)), kVersion33);
    ASSERT_TRUE(WriteAll(m_peer, Concat({Be32(0), Be32(6), Bytes{'d', 'e', 'n', '\n', 'e', 'd'}})));
    ExpectClosedByClient();
    EXPECT_EQ(m_listener.m_nConnects.load(), 0);
    // The server's reason is kept, with no control character of its own.
    EXPECT_EQ(RecordedFailure(), "screen_connect rfb_protocol: the server refused the connection: den?ed");
}

// Connected, then closed by the server before any picture: lost, in the first frame's phase. A screen
// that cannot connect at all is refused, in the screen connection's.
TEST_F(RFBConnectionTest, ALostOrRefusedScreenIsRecordedInItsPhase)
{
    ASSERT_NO_FATAL_FAILURE(Handshake());
    ASSERT_TRUE(WriteAll(m_peer, ServerInit(240, 255, Format16LE(), "")));
    ASSERT_TRUE(m_listener.m_connected.Wait(kWaitMs));
    EXPECT_EQ(RecordedFailure(), "");
    CloseFd(m_peer);
    ASSERT_TRUE(m_listener.m_disconnected.Wait(kWaitMs));
    EXPECT_EQ(RecordedFailure(),
              "first_frame lost: closed by the server at step \"server message\" (end of stream)");

    Results::CPhoneRecorder::Get().AttachTo(Results::CResultsArea::CreatePrivate(1), 0);
    m_pConnection.reset();
    int port = 0;
    {
        CListener gone; // a port that was just given up: nobody listens there
        port = gone.Port();
    }
    ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", port));
    CRecordingListener listener;
    CRFBConnection connection(&listener, "app-7");
    ASSERT_TRUE(listener.m_disconnected.Wait(kWaitMs));
    EXPECT_EQ(RecordedFailure(), "screen_connect connect_refused: Connection refused");
}

// The handshake ends, and an update begins, when their bytes reached the machine, however late the
// worker read them: a neighbour connection holds it while they arrive.
TEST_F(RFBConnectionTest, HandshakeEndAndUpdateStartAreWhenTheirBytesArrived)
{
    using namespace Results;
    ORVA::Testing::CWorkerHolder neighbour;
    ASSERT_TRUE(neighbour.Connect([this] { return m_server.Accept(); }));
    CPhoneRecorder& phone = CPhoneRecorder::Get();
    const std::int64_t requestedNs = MonotonicNs();
    phone.Begin(Phase::ScreenConnect, requestedNs);
    ASSERT_NO_FATAL_FAILURE(Handshake());
    const PhoneSlot& slot = phone.Slot();
    // Loopback delivers within microseconds; a few milliseconds of margin never flake, and the held
    // worker would have added tens.
    constexpr int kHeldMs = 80;
    constexpr std::int64_t kMarginNs = 5'000'000;

    ASSERT_TRUE(neighbour.Hold(kHeldMs));
    const std::int64_t initSentNs = MonotonicNs();
    ASSERT_TRUE(WriteAll(m_peer, ServerInit(240, 255, Format16LE(), "")));
    ASSERT_TRUE(m_listener.m_connected.Wait(kWaitMs));
    const std::int64_t doneNs = slot.firstNs[Index(Milestone::HandshakeDone)].load();
    EXPECT_GE(doneNs, initSentNs);
    EXPECT_LT(doneNs, initSentNs + kMarginNs);
    EXPECT_EQ(slot.phaseBeganNs[Index(Phase::FirstFrame)].load(), doneNs);
    CHistogram screen;
    ReadHistogram(slot.phases[Index(Phase::ScreenConnect)], screen);
    ASSERT_EQ(screen.Count(), 1u);
    EXPECT_LE(screen.MaxUs(), static_cast<std::uint64_t>(doneNs - requestedNs) / 1000 + 1)
        << "from the connect, which came after the request";

    ASSERT_TRUE(neighbour.Hold(kHeldMs));
    const Bytes update = RawUpdate({{3, 4, 2, 1, 0xF800}});
    const std::int64_t updateSentNs = MonotonicNs();
    ASSERT_TRUE(WriteAll(m_peer, update.data(), 1));
    ASSERT_TRUE(WaitUntil([&] { return slot.phaseBeganNs[Index(Phase::Update)].load() != 0; }));
    const std::int64_t beganNs = slot.phaseBeganNs[Index(Phase::Update)].load();
    EXPECT_GE(beganNs, updateSentNs);
    EXPECT_LT(beganNs, updateSentNs + kMarginNs);
    ASSERT_TRUE(WriteAll(m_peer, update.data() + 1, update.size() - 1));
    ASSERT_TRUE(m_listener.m_update.Wait(kWaitMs));
    EXPECT_EQ(slot.phaseBeganNs[Index(Phase::Update)].load(), beganNs) << "an update keeps its start";
    // Both waits in the kernel were the phone's: read_lag shows them.
    CHistogram readLag;
    ReadHistogram(slot.phases[Index(Phase::ReadLag)], readLag);
    EXPECT_GE(readLag.PercentileUs(1.0), kHeldMs / 2 * 1000.0);
}

// Without a reason nothing is closed and the security stage stays: the next word is a security type.
TEST_F(RFBConnectionTest, RefusalWithoutReasonKeepsWaitingForTheSecurityType)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(WriteAll(m_peer, kOk + "RFB 003.003\n"));
    ASSERT_EQ(Text(ReadExact(m_peer, 12)), kVersion33);
    ASSERT_TRUE(WriteAll(m_peer, Concat({Be32(0), Be32(0)})));
    ASSERT_TRUE(WriteAll(m_peer, Be32(1)));
    EXPECT_EQ(ReadExact(m_peer, 1), Bytes{1});
    EXPECT_EQ(m_listener.m_nDisconnects.load(), 0);
}

TEST_F(RFBConnectionTest, ServerInitAndUpdateInOneSegment)
{
    ASSERT_NO_FATAL_FAILURE(Handshake());
    ASSERT_TRUE(WriteAll(
        m_peer, Concat({ServerInit(240, 255, Format16LE(), ""), RawUpdate({{3, 4, 2, 1, 0xF800}})})));
    ASSERT_TRUE(m_listener.m_connected.Wait(kWaitMs));
    EXPECT_NE(m_listener.m_pSocket.load(), nullptr);
    ASSERT_TRUE(m_listener.m_update.Wait(kWaitMs));
    const auto update = m_listener.TakeUpdate(0);
    ASSERT_EQ(update->m_Rectangles.size(), 1u);
    const RFBRectangle& rect = update->m_Rectangles[0];
    EXPECT_EQ(rect.m_nX, 3);
    EXPECT_EQ(rect.m_nY, 4);
    EXPECT_EQ(rect.m_nWidth, 2);
    EXPECT_EQ(rect.m_nHeight, 1);
    EXPECT_EQ(rect.m_PixelFormat, Format16LE()) << "decoded in the format of ServerInit";
    EXPECT_EQ(rect.m_Pixels, (Bytes{0xF8, 0x00, 0xF8, 0x00}));
}

// Everything the server has to say up to the first update in one segment, straight after the response
// header: every stage reads its part from the connection's buffer and the rest stays for the next,
// although poll never wakes for bytes already out of the kernel.
TEST_F(RFBConnectionTest, HeaderAndTheWholeHandshakeInOneSegment)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::uint64_t callsBefore = GetConnectionManager()->GetRecvCalls();
    ASSERT_TRUE(WriteAll(
        m_peer, Concat({Bytes(kOk.begin(), kOk.end()), Bytes(kVersion33.begin(), kVersion33.end()), Be32(1),
                        ServerInit(240, 255, Format16LE(), "phone"), RawUpdate({{0, 0, 1, 1, 0x001F}})})));
    EXPECT_TRUE(m_pConnection->GetConnectedEvent().Wait(kWaitMs));
    ASSERT_TRUE(m_listener.m_connected.Wait(kWaitMs));
    ASSERT_TRUE(m_listener.m_update.Wait(kWaitMs));
    EXPECT_EQ(m_listener.TakeUpdate(0)->m_Rectangles.at(0).m_Pixels, (Bytes{0x00, 0x1F}));
    EXPECT_EQ(Text(ReadExact(m_peer, 12)), kVersion33);
    EXPECT_EQ(ReadExact(m_peer, 1), Bytes{1}) << "ClientInit, shared";
    EXPECT_EQ(m_listener.m_nDisconnects.load(), 0);
    // One segment, one recv (two leave room for a split on the way).
    EXPECT_LE(GetConnectionManager()->GetRecvCalls() - callsBefore, 2u);
}

// Messages that change no frame are read to their end; the stream goes on.
TEST_F(RFBConnectionTest, StreamGoesOnAfterBellColourMapCutTextAndEmptyUpdate)
{
    ASSERT_NO_FATAL_FAILURE(Handshake());
    Bytes cutText = Concat({Bytes{3, 0, 0, 0}, Be32(100000)});
    cutText.resize(cutText.size() + 100000, 'x'); // above what is kept: read in pieces and dropped
    const Bytes colourMap = {1, 0, 0, 16, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(WriteAll(m_peer, Concat({ServerInit(240, 255, Format16LE(), "phone"), Bytes{2}, colourMap,
                                         cutText, Bytes{0, 0, 0, 0}, RawUpdate({{0, 0, 1, 1, 0x001F}})})));
    ASSERT_TRUE(WaitUntil([&] { return m_listener.UpdateCount() == 2; }));
    EXPECT_TRUE(m_listener.TakeUpdate(0)->m_Rectangles.empty());
    EXPECT_EQ(m_listener.TakeUpdate(1)->m_Rectangles.at(0).m_Pixels, (Bytes{0x00, 0x1F}));
    EXPECT_EQ(m_listener.m_nDisconnects.load(), 0);
}

struct BadInputCase
{
    const char* name;
    Bytes bytes; // after the security step
};
void PrintTo(const BadInputCase& c, std::ostream* os)
{
    *os << c.name;
}

class RFBConnectionBadInputTest : public RFBConnectionTest, public ::testing::WithParamInterface<BadInputCase>
{
};

TEST_P(RFBConnectionBadInputTest, ClosesTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(Handshake());
    ASSERT_TRUE(WriteAll(m_peer, GetParam().bytes));
    ExpectClosedByClient();
    EXPECT_EQ(m_listener.UpdateCount(), 0u);
}

namespace
{
ORVA::RFBPixelFormat Format(std::uint8_t bitsPerPixel)
{
    ORVA::RFBPixelFormat f = Format16LE();
    f.nBitsPerPixel = bitsPerPixel;
    return f;
}
Bytes GoodInit()
{
    return ServerInit(240, 255, Format16LE(), "phone");
}
std::vector<BadInputCase> BadInputs()
{
    Bytes longName = ServerInit(240, 255, Format16LE(), "");
    WriteBE32(longName.data() + 20, kMaxDesktopName + 1);
    return {
        {"bpp24", ServerInit(240, 255, Format(24), "")},
        {"bpp0", ServerInit(240, 255, Format(0), "")},
        {"longName", longName},
        {"messageType4", Concat({GoodInit(), Bytes{4, 0, 0, 0}})},
        {"copyRectSecond", Concat({GoodInit(), Bytes{0, 0, 0, 2}, RectHeader(0, 0, 1, 1, 0), Bytes{1, 2},
                                   RectHeader(0, 0, 1, 1, 1), Bytes{0, 0, 0, 0}})},
        {"rectWider", Concat({GoodInit(), Bytes{0, 0, 0, 1}, RectHeader(0, 0, 241, 1, 0), Bytes(482, 0)})},
        {"rectTaller", Concat({GoodInit(), Bytes{0, 0, 0, 1}, RectHeader(0, 0, 1, 256, 5)})},
        {"cutTextTooLong", Concat({GoodInit(), Bytes{3, 0, 0, 0}, Be32(kMaxCutTextLength + 1)})},
    };
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Inputs, RFBConnectionBadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RFBConnectionTest, UnsupportedSecurityTypeClosesTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(WriteAll(m_peer, kOk + "RFB 003.008\n"));
    ASSERT_EQ(Text(ReadExact(m_peer, 12)), kVersion33);
    ASSERT_TRUE(WriteAll(m_peer, Be32(2)));
    ExpectClosedByClient();
}

class RFBConnectionDeviceImageTest : public RFBConnectionTest
{
protected:
    RFBConnectionDeviceImageTest() { m_nDeviceType = 6450; }
};

// A device-image update whose tile loop does not complete is dropped, but all its bytes were read:
// the session is told so it can ask again, and the stream goes on.
TEST_F(RFBConnectionDeviceImageTest, IncompleteImageIsReportedAsDroppedAndTheStreamGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(Handshake());
    ORVA::RFBPixelFormat grey = Format(8);
    ASSERT_TRUE(
        WriteAll(m_peer, Concat({ServerInit(240, 160, grey, ""), Bytes{0, 0, 0, 1}, RectHeader(0, 0, 0, 0, 5),
                                 Bytes{0, 0, 0, 1}, RectHeader(0, 0, 1, 1, 0), Bytes{0x5A}})));
    ASSERT_TRUE(m_listener.m_dropped.Wait(kWaitMs));
    ASSERT_TRUE(m_listener.m_update.Wait(kWaitMs));
    EXPECT_EQ(m_listener.TakeUpdate(0)->m_Rectangles.at(0).m_Pixels, Bytes{0x5A});
    EXPECT_EQ(m_listener.m_nDropped.load(), 1);
    EXPECT_EQ(m_listener.m_nDisconnects.load(), 0);
}

// A server that stops in the middle of a header or an update must never hold up the destruction: the
// connection waits for the rest without holding the worker, and the close ends it.
TEST_F(RFBConnectionTest, DestructionReturnsWhileTheServerStalls)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(WriteAll(m_peer, "HTTP/1.0 200"));
    m_pConnection.reset();
    EXPECT_TRUE(WaitForEof(m_peer));
}

TEST_F(RFBConnectionTest, DestructionReturnsWhileAnUpdateStalls)
{
    ASSERT_NO_FATAL_FAILURE(Handshake());
    ASSERT_TRUE(WriteAll(m_peer, Concat({ServerInit(240, 255, Format16LE(), ""), Bytes{0, 0, 0, 1},
                                         RectHeader(0, 0, 100, 100, 0), Bytes(10, 0)})));
    ASSERT_TRUE(m_listener.m_connected.Wait(kWaitMs));
    m_pConnection.reset();
    EXPECT_TRUE(WaitForEof(m_peer));
}

// Every stage on bytes in memory, with no socket: the APPCONNECT status, the version, the security
// type, ServerInit and messages after it, arriving in two pieces at every offset and byte by byte,
// one piece per turn as a socket that never waits brings them. Each turn the connection is called
// as the worker calls it (again while it is done and bytes are left); the stages resume across every
// boundary and report exactly what one whole read reports.
TEST(RFBConnectionStagesTest, EveryStageResumesAtEverySplit)
{
    // The identity of APPCONNECT reads the model from the profile.
    WriteSettings("UserName=tester\nPassword=secret\nSetType=3815\n");
    Results::CPhoneRecorder::Get().AttachTo(Results::CResultsArea::CreatePrivate(1), 0);
    const Bytes hextile =
        Concat({Bytes{0, 0, 0, 2}, RectHeader(0, 0, 1, 1, 0), Bytes{0x12, 0x34}, RectHeader(10, 20, 2, 2, 5),
                Bytes{kHextileBackgroundSpecified, 0xAA, 0xBB}});
    const std::string prefix = kOk + "RFB 003.008\n";
    const Bytes script =
        Concat({Bytes(prefix.begin(), prefix.end()), Be32(1), ServerInit(240, 255, Format16LE(), "phone"),
                RawUpdate({{5, 6, 2, 1, 0x1234}}), Bytes{3, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}, hextile});
    std::vector<std::vector<std::size_t>> splits = {{1}};
    for (std::size_t cut = 1; cut < script.size(); ++cut)
        splits.push_back({cut, script.size()});
    for (const std::vector<std::size_t>& pieces : splits)
    {
        CRecordingListener listener;
        ConnectionManagerId managerId = 0;
        {
            // Made while no manager is held, so nothing connects it; the stages' answers then go to a
            // manager that holds no such connection, which drops them.
            ASSERT_EQ(GetConnectionManager(), nullptr);
            CRFBConnection connection(&listener, "app");
            managerId = CreateConnectionManager();
            connection.OnConnect(reinterpret_cast<SOCKET_ENTRY*>(std::uintptr_t{0x7FFF0000}));
            Testing::ChunkedDataReader reader(script.data(), script.size(), pieces,
                                              Testing::Arrival::OnePerTurn);
            for (std::size_t turn = 0; turn <= script.size() && !reader.Failed(); ++turn)
            {
                reader.Resume();
                while (connection.OnReceive(reader) == ReceiveResult::Done && reader.Buffered() > 0 &&
                       !reader.Failed())
                {
                }
                if (reader.AllArrived() && reader.Buffered() == 0)
                    break;
            }
            EXPECT_FALSE(reader.Failed()) << pieces.front() << ": " << reader.Reason();
            EXPECT_EQ(reader.GetPosition(), script.size()) << pieces.front();
        }
        DestroyConnectionManager(managerId);
        EXPECT_EQ(listener.m_nConnects.load(), 1) << pieces.front();
        EXPECT_EQ(listener.m_nDisconnects.load(), 0) << pieces.front();
        ASSERT_EQ(listener.UpdateCount(), 2u) << pieces.front();
        EXPECT_EQ(listener.TakeUpdate(0)->m_Rectangles.at(0).m_Pixels, (Bytes{0x12, 0x34, 0x12, 0x34}));
        const std::unique_ptr<FramebufferUpdateMsg> second = listener.TakeUpdate(1);
        ASSERT_EQ(second->m_Rectangles.size(), 2u) << pieces.front();
        EXPECT_EQ(second->m_Rectangles[1].m_Pixels, (Bytes{0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB}));
    }
}
