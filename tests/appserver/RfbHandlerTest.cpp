// Screen connections of orva-appserver through a raw RFB client with its own Raw and Hextile decoder.
#include "RfbClient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace AppServerTest;

namespace
{
const std::vector<std::string> kArgs = {"--user", "tester", "--password", "s3cret"};

// Rows where two frames differ.
std::vector<int> ChangedRows(const FRAME& a, const FRAME& b)
{
    // The loop bounds come from a alone, so b must be at least as large; the callers pass two
    // frames of one connection.
    std::vector<int> rows;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.At(x, y) != b.At(x, y))
            {
                // One differing pixel settles the row, so leaving the inner loop here lists each
                // row once, in ascending order.
                rows.push_back(y);
                break;
            }
    return rows;
}

// The title bar is dark blue (0x1A3A6B); decoded colours must come out close to it.
void ExpectTitleBlue(int r, int g, int b)
{
    // The margin of 12 covers what 16-bit colour loses: a five-bit channel moves in steps of about
    // 8, so 0x1A (26) comes back as 24 when stored as 3 of 31.
    EXPECT_NEAR(r, 0x1A, 12);
    EXPECT_NEAR(g, 0x3A, 12);
    EXPECT_NEAR(b, 0x6B, 12);
}
} // namespace

// The parameter is the encoding list handed to SendConnectedSequence, so the same session runs
// once with 5 offered beside 0 and once with 0 alone.
class RawModelTest : public testing::TestWithParam<std::vector<std::int32_t>>
{
};

TEST_P(RawModelTest, HandshakeFirstUpdateAndKeyDownMovesTheHighlight)
{
    std::string stats = TempPath("stats.json");
    auto args = kArgs;
    args.insert(args.end(), {"--stats", stats, "--fps", "10"});
    CServerProcess server;
    ASSERT_TRUE(server.Start(args)) << server.Output();
    CRfbClient rfb;
    ASSERT_TRUE(rfb.Open(server.Port(), "phonebook", "3908K2R"));
    EXPECT_EQ(rfb.Init().width, 240);
    EXPECT_EQ(rfb.Init().height, 255);
    // 16 bpp, depth 16, little-endian, true colour, 31/63/31, shifts 11/5/0.
    EXPECT_EQ(rfb.Init().format,
              (std::vector<std::uint8_t>{16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}));
    EXPECT_EQ(rfb.Init().name, "ORVA Phonebook");

    // A second entry means that 5 was offered as well, and then each rectangle must use it; with 0
    // alone the server has to stay with raw pixels.
    bool hextile = GetParam().size() > 1;
    rfb.SendConnectedSequence(GetParam());
    std::vector<RECT_INFO> rects;
    ASSERT_TRUE(rfb.ReadUpdate(2, true, &rects)); // big-endian, as asked
    ASSERT_FALSE(rects.empty());
    for (const auto& r : rects)
        EXPECT_EQ(r.encoding, hextile ? 5 : 0);
    ASSERT_TRUE(AllPixelsSet(rfb.Frame()));
    std::uint32_t title = rfb.Frame().At(0, 0);
    // Red is the top five bits, green the middle six and blue the low five, each scaled to 0..255.
    // For example 0x19CD splits into 3, 14 and 13, which become 24, 56 and 106.
    ExpectTitleBlue(static_cast<int>(title >> 11) * 255 / 31, static_cast<int>((title >> 5) & 63) * 255 / 63,
                    static_cast<int>(title & 31) * 255 / 31);
    // This has to be a copy, because the next ReadUpdate changes the client's own frame and the
    // two are compared afterwards.
    FRAME first = rfb.Frame();

    rfb.Key(0xFF54, true);
    rfb.Key(0xFF54, false);
    // A full request rather than an incremental one, so the comparison does not depend on what the
    // server considers changed.
    rfb.Request(false);
    ASSERT_TRUE(rfb.ReadUpdate(2, true));
    auto rows = ChangedRows(first, rfb.Frame());
    // The menu lies between the title bar (25 rows) and the clock bar; a moved highlight changes it.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](int y) { return y > 25 && y < 200; }));
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](int y) { return y < 25; }));

    // An incremental request answers with the changed area only.
    rfb.Pointer(1, 10, 30);
    // Row 30 falls on the first menu line, while the Down key left the highlight on the second, so
    // this click has something to change. Press and release count as two pointer events in the
    // statistics.
    rfb.Pointer(0, 10, 30);
    rfb.Request(true);
    // Emptied so that the checks below see the rectangles of this update and not those of the
    // first one.
    rects.clear();
    ASSERT_TRUE(rfb.ReadUpdate(2, true, &rects));
    ASSERT_FALSE(rects.empty());
    for (const auto& r : rects)
        EXPECT_GE(r.y, 16) << "the title did not change";
    EXPECT_FALSE(rfb.m_bSawEmptySubrects);

    // The server is stopped before its statistics file is read, and a status of 0 shows that it
    // ended normally on the signal.
    EXPECT_EQ(server.Stop(), 0);
    auto json = ReadStats(stats);
    EXPECT_EQ(json["appconnect"].toInt(), 1);
    EXPECT_EQ(json["rfb_ready"].toInt(), 1);
    EXPECT_EQ(json["rfb_ready_times_ms"].toArray().size(), 1);
    EXPECT_EQ(json["key_events"].toInt(), 2);
    EXPECT_EQ(json["pointer_events"].toInt(), 2);
    // One request belongs to the connected sequence and two are the Request calls above; each was
    // answered by one update. A message added to this test changes these totals.
    EXPECT_EQ(json["update_requests"].toInt(), 3);
    EXPECT_EQ(json["updates_sent"].toInt(), 3);
}

INSTANTIATE_TEST_SUITE_P(Encodings, RawModelTest,
                         testing::Values(std::vector<std::int32_t>{0, 5}, std::vector<std::int32_t>{0}),
                         [](const auto& info) { return info.param.size() > 1 ? "Hextile" : "Raw"; });

// The announced screen size and the bytes per pixel on the wire that go with a firmware string.
// The value of bytes also picks the colour check: 1 means grey values, otherwise three colour
// bytes are expected.
struct DEVICE_CASE
{
    const char* name;
    const char* firmware;
    int width, height, bytes;
};

class DeviceImageModelTest : public testing::TestWithParam<DEVICE_CASE>
{
};

TEST_P(DeviceImageModelTest, WholeScreenAsHextileDeviceValues)
{
    CServerProcess server;
    auto args = kArgs;
    args.insert(args.end(), {"--fps", "10"});
    ASSERT_TRUE(server.Start(args)) << server.Output();
    CRfbClient rfb;
    ASSERT_TRUE(rfb.Open(server.Port(), "messages", GetParam().firmware));
    EXPECT_EQ(rfb.Init().width, GetParam().width);
    EXPECT_EQ(rfb.Init().height, GetParam().height);
    EXPECT_EQ(rfb.Init().format[0], 8); // a format the client cannot convert: device images
    rfb.SendConnectedSequence();
    std::vector<RECT_INFO> rects;
    ASSERT_TRUE(rfb.ReadUpdate(GetParam().bytes, true, &rects));
    // The whole screen must come as a single rectangle, and the answer to the click further down
    // is held to the same rule.
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 0);
    EXPECT_EQ(rects[0].y, 0);
    EXPECT_EQ(rects[0].w, GetParam().width);
    EXPECT_EQ(rects[0].h, GetParam().height);
    EXPECT_EQ(rects[0].encoding, 5);
    ASSERT_TRUE(AllPixelsSet(rfb.Frame()));
    std::uint32_t title = rfb.Frame().At(0, 0);
    // A grey value cannot be compared with the title's blue, so here the pixels only have to stay
    // within 0 to 15 and the title has to be among the dark ones.
    if (GetParam().bytes == 1)
    {
        EXPECT_TRUE(std::all_of(rfb.Frame().pixels.begin(), rfb.Frame().pixels.end(),
                                [](std::uint32_t v) { return v <= 15; }));
        EXPECT_LT(title, 6u); // dark
    }
    else
        ExpectTitleBlue(static_cast<int>(title >> 16), static_cast<int>((title >> 8) & 255),
                        static_cast<int>(title & 255)); // red byte first on the wire
    FRAME first = rfb.Frame();

    // A click on the fourth menu line moves the highlight there.
    int menuTop = std::max(12, GetParam().height / 10);
    // This repeats the server's menu layout and must follow it if that changes. At 240 x 80 the
    // top is 12 and a line (80 - 24) / 6 = 9 rows, so the click lands on row 12 + 27 + 4 = 43,
    // inside the fourth line's rows 39 to 47.
    int lineHeight = (GetParam().height - 2 * menuTop) / 6;
    rfb.Pointer(1, 20, menuTop + 3 * lineHeight + lineHeight / 2);
    rfb.Pointer(0, 20, menuTop + 3 * lineHeight + lineHeight / 2);
    rfb.Request(false);
    rects.clear();
    ASSERT_TRUE(rfb.ReadUpdate(GetParam().bytes, true, &rects));
    ASSERT_EQ(rects.size(), 1u);
    auto rows = ChangedRows(first, rfb.Frame());
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](int y)
                            { return y >= menuTop + 3 * lineHeight && y < menuTop + 4 * lineHeight; }));
    EXPECT_FALSE(rfb.m_bSawEmptySubrects);
    EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, DeviceImageModelTest,
                         testing::Values(DEVICE_CASE{"Grey6430", "3913K7W", 240, 80, 1},
                                         DEVICE_CASE{"Grey6450", "3914K7P", 240, 160, 1},
                                         DEVICE_CASE{"Colour6475", "3916K7M", 320, 240, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RfbHandlerTest, AppConnectRefusals)
{
    // One server takes all the refused requests in turn, so a refusal must not keep it from
    // answering the next connection.
    CServerProcess server;
    ASSERT_TRUE(server.Start(kArgs)) << server.Output();
    struct CASE
    {
        std::string request;
        const char* response;
    };
    // The first request names an unknown application and the second has a wrong password. The
    // third is written out by hand, with the right credentials but no application named.
    for (const CASE& c :
         {CASE{AppConnectRequest("nosuchapp", "3908K2R"), "HTTP/1.0 404 Not Found\r\n\r\n"},
          CASE{AppConnectRequest("phonebook", "3908K2R", "guess"), "HTTP/1.0 403 Forbidden\r\n\r\n"},
          CASE{"APPCONNECT 127.0.0.1:5901 HTTP/1.0\r\nx-username: tester\r\nx-password: s3cret\r\n"
               "x-hwid: 30393132353030303000\r\nx-fwvers: 3908K2R\r\nx-ittype: 2\r\n\r\n",
               "HTTP/1.0 400 Bad Request\r\n\r\n"}})
    {
        CClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_TRUE(client.SendAll(c.request));
        auto header = client.ReceiveHeader();
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(*header, c.response);
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST(RfbHandlerTest, Offers38AndAccepts33Answer)
{
    auto args = kArgs;
    args.insert(args.end(), {"--rfb-version", "3.8"});
    CServerProcess server;
    ASSERT_TRUE(server.Start(args)) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.SendAll(AppConnectRequest("settings", "3908K2R")));
    // The HTTP answer must be read off first, because the RFB bytes follow it on the same stream.
    ASSERT_TRUE(client.ReceiveHeader().has_value());
    auto version = client.Receive(12);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(std::string(version->begin(), version->end()), "RFB 003.008\n");
    ASSERT_TRUE(client.SendAll(std::string("RFB 003.003\n")));
    // With protocol 3.3 the server picks the security type itself and sends it as a four-byte
    // big-endian number, here 1 for no authentication. A 3.8 session would get a counted list of
    // types instead, so these bytes show that the client's answer decides and not the offer.
    auto security = client.Receive(4);
    ASSERT_TRUE(security.has_value());
    EXPECT_EQ(*security, (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(RfbHandlerTest, UnknownClientMessageClosesWithOneLogLine)
{
    CServerProcess server;
    ASSERT_TRUE(server.Start(kArgs)) << server.Output();
    CRfbClient rfb;
    ASSERT_TRUE(rfb.Open(server.Port(), "phonebook", "3908K2R"));
    std::uint8_t bad = 9;
    // The type byte is sent without any body, so the server has to give up on the type alone and
    // not wait for more.
    ASSERT_TRUE(rfb.Socket().SendAll(&bad, 1));
    EXPECT_TRUE(rfb.Socket().WaitClosed());
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Output().find("unknown client message type 9, closed"), std::string::npos)
        << server.Output();
}

TEST(RfbHandlerTest, UpstreamRelayPassesBytesBothWaysAndCloses)
{
    // The upstream RFB server is this test: a listening socket on a free loopback port.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, which lets the system choose a free one; getsockname then reads it
    // back. The listener must exist before the server starts, since its port goes into the
    // arguments.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto args = kArgs;
    args.insert(args.end(), {"--rfb-upstream", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
    CServerProcess server;
    ASSERT_TRUE(server.Start(args)) << server.Output();

    CClient phone;
    ASSERT_TRUE(phone.Connect(server.Port()));
    // The extra five bytes travel right behind the request, before the phone has seen any answer,
    // so the relay has to keep them for the upstream side.
    ASSERT_TRUE(phone.SendAll(AppConnectRequest("phonebook", "3908K2R") + "early"));
    pollfd p{listener, POLLIN, 0};
    // Polling first bounds the wait; accept alone would block for good if the server did not
    // connect.
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    int upstream = accept(listener, nullptr, nullptr);
    ASSERT_GE(upstream, 0);
    auto header = phone.ReceiveHeader();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, "HTTP/1.0 200 OK\r\n\r\n");

    // MSG_NOSIGNAL turns a connection that is already closed into a failed check instead of a
    // SIGPIPE that ends the test program.
    ASSERT_EQ(send(upstream, "RFB 003.003\n", 12, MSG_NOSIGNAL), 12);
    auto version = phone.Receive(12);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(std::string(version->begin(), version->end()), "RFB 003.003\n");
    ASSERT_TRUE(phone.SendAll(std::string("ping")));
    std::string got;
    // TCP keeps no message borders, so the 5 + 4 bytes may arrive in one piece or several and are
    // gathered until all 9 are there.
    while (got.size() < 9)
    {
        pollfd u{upstream, POLLIN, 0};
        ASSERT_EQ(poll(&u, 1, kWaitMs), 1);
        char buffer[64];
        ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "earlyping"); // bytes after the request header go upstream too
    // Closing only the upstream end tests that the relay passes the close on to the phone.
    close(upstream);
    EXPECT_TRUE(phone.WaitClosed());
    close(listener);
    EXPECT_EQ(server.Stop(), 0);
}
