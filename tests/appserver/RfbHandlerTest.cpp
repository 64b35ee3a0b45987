// Screen connections of orva-appserver through a raw RFB client with its own Raw and Hextile decoder.
#include "ServerProcess.h"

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
// Constant, so tests that need further options copy it and append to the copy.
const std::vector<std::string> kArgs = {"--user", "tester", "--password", "s3cret"};

// Reads n bytes, high byte first: 00 f0 gives 240. n may be at most 4, and the caller must make
// sure that at + n lies within the vector, since there is no check here.
std::uint32_t BE(const std::vector<std::uint8_t>& b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// The counterpart of BE: appends the n low bytes of v, high byte first, so 0xFF54 with n = 4
// becomes 00 00 ff 54. Higher bytes are cut off without notice.
void PutBE(std::vector<std::uint8_t>& out, std::uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The firmware text decides which screen the server presents, as the device tests below rely on.
// The request ends with its blank line, so a test can append bytes that belong to the stream after
// it.
std::string AppConnectRequest(const std::string& app, const std::string& firmware,
                              const std::string& password = "s3cret")
{
    return "APPCONNECT 127.0.0.1:5901 HTTP/1.0\r\nx-username: tester\r\nx-password: " + password +
           "\r\nx-hwid: 30392d31393731323900\r\nx-fwvers: " + firmware +
           "\r\nx-ittype: 2\r\nx-application: " + app + "\r\n\r\n";
}

// What the server announces at the end of the handshake. Open() fills it, and the size given here
// also fixes the size of the frame.
struct SERVER_INIT
{
    int width = 0, height = 0;
    std::vector<std::uint8_t> format; // 16 bytes
    std::string name;
};

// A phone's screen as the test sees it: pixel values, one per pixel.
struct FRAME
{
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    // Rows lie one after another, so on a screen 240 wide (2, 1) is index 242. The coordinates are
    // not checked.
    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct RECT_INFO
{
    int x, y, w, h, encoding;
};

// Open() must succeed first; then come the connected sequence and pairs of a request and
// ReadUpdate(). The frame lives as long as the client, because an incremental update brings only
// changed areas and the rest must keep its earlier pixels. After a false result the position in
// the stream is unknown, so the connection cannot be used further.
class CRfbClient
{
public:
    // APPCONNECT, then the 3.3 handshake; false on any step that does not match.
    bool Open(std::uint16_t port, const std::string& app, const std::string& firmware)
    {
        if (!m_client.Connect(port) || !m_client.SendAll(AppConnectRequest(app, firmware)))
            return false;
        auto header = m_client.ReceiveHeader();
        if (!header || *header != "HTTP/1.0 200 OK\r\n\r\n")
            return false;
        auto version = m_client.Receive(12);
        if (!version || std::string(version->begin(), version->end()) != "RFB 003.003\n")
            return false;
        m_client.SendAll(std::string("RFB 003.003\n"));
        // In protocol 3.3 the server picks the security type and sends it as one 32-bit word. 1
        // means no authentication, so the client's next message follows at once.
        auto security = m_client.Receive(4);
        if (!security || BE(*security, 0, 4) != 1)
            return false;
        // The flag asks the server to leave other clients of the same screen connected.
        std::uint8_t shared = 1;
        m_client.SendAll(&shared, 1);
        // Width and height take 4 bytes, the pixel format 16 and the length of the name 4, which
        // makes 24. The name itself has to be read separately since its length is known only now.
        auto init = m_client.Receive(24);
        if (!init)
            return false;
        m_init.width = static_cast<int>(BE(*init, 0, 2));
        m_init.height = static_cast<int>(BE(*init, 2, 2));
        m_init.format.assign(init->begin() + 4, init->begin() + 20);
        auto name = m_client.Receive(BE(*init, 20, 4));
        if (!name)
            return false;
        m_init.name.assign(name->begin(), name->end());
        // The start value marks pixels not yet drawn. Values of one to three bytes stay below
        // 0x1000000, so no decoded pixel in these tests can equal it.
        m_frame = {
            m_init.width, m_init.height,
            std::vector<std::uint32_t>(static_cast<std::size_t>(m_init.width) * m_init.height, 0xDEADBEEF)};
        return true;
    }

    // What the plug-in sends once connected: 16-bit big-endian 5-6-5, encodings, a full request.
    void SendConnectedSequence(std::vector<std::int32_t> encodings = {0, 5})
    {
        // SetPixelFormat: type 0, three bytes of padding, then 16 bytes of format. The fourth byte
        // of 1 after the depth is true colour, the one before it big-endian; then come the maxima
        // 31, 63 and 31 and the shifts 11, 5 and 0.
        std::vector<std::uint8_t> m{0, 0, 0, 0, 16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};
        // SetEncodings: type 2, one byte of padding, the count, then four bytes per encoding.
        // Encoding numbers are signed, so the cast keeps the bit pattern of a negative one.
        m.push_back(2);
        m.push_back(0);
        PutBE(m, static_cast<std::uint32_t>(encodings.size()), 2);
        for (auto e : encodings)
            PutBE(m, static_cast<std::uint32_t>(e), 4);
        m_client.SendAll(m);
        // This counts as an update request too, so each call must be followed by a ReadUpdate()
        // before the next answer can be read.
        Request(false);
    }
    void Request(bool incremental)
    {
        // Asks for the area from (0, 0) with 240 by 255 pixels whatever the screen size. The
        // device tests expect the whole screen in reply even though theirs differs.
        std::vector<std::uint8_t> m{3,  static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0, 0, 240, 0,
                                    255};
        m_client.SendAll(m);
    }
    // Type 4 with two bytes of padding before the key symbol. A keystroke takes two calls, one for
    // down and one for up.
    void Key(std::uint32_t keysym, bool down)
    {
        std::vector<std::uint8_t> m{4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
        PutBE(m, keysym, 4);
        m_client.SendAll(m);
    }
    // Type 5 with a bit mask of the buttons held: 1 is the left button, 0 none. A click is
    // therefore two messages at the same position.
    void Pointer(std::uint8_t buttons, int x, int y)
    {
        std::vector<std::uint8_t> m{5, buttons};
        PutBE(m, static_cast<std::uint32_t>(x), 2);
        PutBE(m, static_cast<std::uint32_t>(y), 2);
        m_client.SendAll(m);
    }

    // Reads one FramebufferUpdate into the frame; bytesPerValue as the server writes pixel values.
    bool ReadUpdate(int bytesPerValue, bool bigEndian, std::vector<RECT_INFO>* rects = nullptr)
    {
        // Kept in members because Value() needs both for each pixel; they must be set before the
        // first rectangle is decoded.
        m_bytes = bytesPerValue;
        m_bigEndian = bigEndian;
        auto head = m_client.Receive(4);
        // Type 0 is FramebufferUpdate. Byte 1 is padding, and the number of rectangles is in bytes
        // 2 and 3.
        if (!head || (*head)[0] != 0)
            return false;
        int count = static_cast<int>(BE(*head, 2, 2));
        for (int i = 0; i < count; ++i)
        {
            auto r = m_client.Receive(12);
            if (!r)
                return false;
            RECT_INFO info{static_cast<int>(BE(*r, 0, 2)), static_cast<int>(BE(*r, 2, 2)),
                           static_cast<int>(BE(*r, 4, 2)), static_cast<int>(BE(*r, 6, 2)),
                           static_cast<int>(BE(*r, 8, 4))};
            // Fill() writes without a check, so a rectangle that leaves the screen has to be
            // stopped here.
            if (info.x + info.w > m_frame.width || info.y + info.h > m_frame.height)
                return false;
            if (rects)
                rects->push_back(info);
            // There is no way to skip an unknown encoding, since its length is not in the
            // rectangle header; it ends the update as a failure.
            bool ok = info.encoding == 0 ? DecodeRaw(info) : info.encoding == 5 ? DecodeHextile(info) : false;
            if (!ok)
                return false;
        }
        return true;
    }

    const SERVER_INIT& Init() const { return m_init; }
    CClient& Socket() { return m_client; }
    const FRAME& Frame() const { return m_frame; }
    // Set during decoding and not cleared again, so one look at the end of a test covers all
    // updates of the connection.
    bool m_bSawEmptySubrects = false;

private:
    // Reads one pixel value of m_bytes bytes, which may be at most 4.
    bool Value(std::uint32_t& v)
    {
        auto b = m_client.Receive(static_cast<std::size_t>(m_bytes));
        if (!b)
            return false;
        v = 0;
        for (int i = 0; i < m_bytes; ++i)
        {
            // Visits the bytes from the most significant one down. For two little-endian bytes 34
            // 12 it takes index 1, then 0, and gives 0x1234.
            int at = m_bigEndian ? i : m_bytes - 1 - i;
            v = (v << 8) | (*b)[static_cast<std::size_t>(at)];
        }
        return true;
    }
    // Does not clip: the callers have already checked the area against the screen or the tile.
    void Fill(int x, int y, int w, int h, std::uint32_t v)
    {
        for (int yy = y; yy < y + h; ++yy)
            for (int xx = x; xx < x + w; ++xx)
                m_frame.pixels[static_cast<std::size_t>(yy) * m_frame.width + xx] = v;
    }
    // Pixels come row by row from the left without padding. Also used for the raw tiles inside a
    // Hextile rectangle.
    bool DecodeRaw(const RECT_INFO& r)
    {
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x)
            {
                std::uint32_t v;
                if (!Value(v))
                    return false;
                Fill(r.x + x, r.y + y, 1, 1, v);
            }
        return true;
    }
    // Hextile as RFC 6143 gives it; a coloured subrectangle does not change the foreground.
    bool DecodeHextile(const RECT_INFO& r)
    {
        // Declared outside the tile loops because a tile that sends no colour of its own uses
        // those of an earlier tile.
        std::uint32_t bg = 0, fg = 0;
        for (int ty = r.y; ty < r.y + r.h; ty += 16)
            for (int tx = r.x; tx < r.x + r.w; tx += 16)
            {
                // Tiles at the right and bottom edge are smaller: with a height of 255 the last
                // row starts at 240 and is 15 pixels high.
                int tw = std::min(16, r.x + r.w - tx), th = std::min(16, r.y + r.h - ty);
                auto sub = m_client.Receive(1);
                if (!sub)
                    return false;
                std::uint8_t s = (*sub)[0];
                // Bit 1 means raw pixels fill the tile. The other bits do not count then, and both
                // colours stay as they were.
                if (s & 1)
                {
                    if (!DecodeRaw({tx, ty, tw, th, 0}))
                        return false;
                    continue;
                }
                // The order is fixed by the stream: background, foreground, number of
                // subrectangles. A colour is read only if its bit is set; reading one too many
                // would shift everything after it.
                if ((s & 2) && !Value(bg))
                    return false;
                if ((s & 4) && !Value(fg))
                    return false;
                // Must come before the subrectangles, which are drawn on top. A tile without any
                // is finished with this.
                Fill(tx, ty, tw, th, bg);
                if (!(s & 8))
                    continue;
                auto n = m_client.Receive(1);
                if (!n)
                    return false;
                // Bit 8 announces subrectangles, so a count of 0 decodes without harm but wastes a
                // byte. It is noted so that tests can insist the server does not send it.
                if ((*n)[0] == 0)
                    m_bSawEmptySubrects = true;
                for (int i = 0; i < (*n)[0]; ++i)
                {
                    // Starts from the foreground for each subrectangle. With bit 16 set its own
                    // colour comes before its position.
                    std::uint32_t colour = fg;
                    if ((s & 16) && !Value(colour))
                        return false;
                    auto xy = m_client.Receive(2);
                    if (!xy)
                        return false;
                    // Two values share a byte, and sizes are stored less one so that 16 fits: 31
                    // 70 means x 3, y 1, width 8, height 1.
                    int sx = (*xy)[0] >> 4, sy = (*xy)[0] & 15, sw = ((*xy)[1] >> 4) + 1,
                        sh = ((*xy)[1] & 15) + 1;
                    // A subrectangle must stay inside its tile, which is smaller than 16 at the
                    // edges; this also keeps Fill() inside the frame.
                    if (sx + sw > tw || sy + sh > th)
                        return false;
                    Fill(tx + sx, ty + sy, sw, sh, colour);
                }
            }
        return true;
    }

    CClient m_client;
    SERVER_INIT m_init;
    FRAME m_frame;
    int m_bytes = 2;
    bool m_bigEndian = true;
};

// Rows where two frames differ.
std::vector<int> ChangedRows(const FRAME& a, const FRAME& b)
{
    // A row is listed once, in rising order, because the inner loop ends at the first difference.
    // Both frames must have the same size.
    std::vector<int> rows;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.At(x, y) != b.At(x, y))
            {
                rows.push_back(y);
                break;
            }
    return rows;
}

// True once the updates have covered the whole screen, as pixels left out still hold the start
// value set by Open().
bool AllPixelsSet(const FRAME& f)
{
    return std::none_of(f.pixels.begin(), f.pixels.end(), [](std::uint32_t v) { return v == 0xDEADBEEF; });
}

QJsonObject ReadStats(const std::string& path)
{
    // Without the file the result is an empty object, so the counts read as 0 and the expectations
    // fail with a plain message.
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The title bar is dark blue (0x1A3A6B); decoded colours must come out close to it.
void ExpectTitleBlue(int r, int g, int b)
{
    // The allowance covers the loss from 5 and 6 bits per colour. Red 0x1A is 26, stored as 3 of
    // 31, and comes back as 3 * 255 / 31 = 24.
    EXPECT_NEAR(r, 0x1A, 12);
    EXPECT_NEAR(g, 0x3A, 12);
    EXPECT_NEAR(b, 0x6B, 12);
}
} // namespace

// Runs the same test once for each list of encodings the client offers.
class RawModelTest : public testing::TestWithParam<std::vector<std::int32_t>>
{
};

// Follows one connection through three updates: the first screen, a full one after a key, and an
// incremental one after a click. Each input is sent before its request, so the server has handled
// it when it answers.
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

    // Two entries mean 0 and 5. Raw stands first in that list, yet the server is expected to
    // choose Hextile whenever it is offered.
    bool hextile = GetParam().size() > 1;
    rfb.SendConnectedSequence(GetParam());
    std::vector<RECT_INFO> rects;
    ASSERT_TRUE(rfb.ReadUpdate(2, true, &rects)); // big-endian, as asked
    ASSERT_FALSE(rects.empty());
    for (const auto& r : rects)
        EXPECT_EQ(r.encoding, hextile ? 5 : 0);
    ASSERT_TRUE(AllPixelsSet(rfb.Frame()));
    std::uint32_t title = rfb.Frame().At(0, 0);
    // Red is in the top five bits, green in the next six, blue in the last five; each part is
    // scaled to 0 to 255 before the comparison.
    ExpectTitleBlue(static_cast<int>(title >> 11) * 255 / 31, static_cast<int>((title >> 5) & 63) * 255 / 63,
                    static_cast<int>(title & 31) * 255 / 31);
    // A copy is needed because the next update is decoded into the same frame.
    FRAME first = rfb.Frame();

    // 0xFF54 is the key symbol of the Down arrow.
    rfb.Key(0xFF54, true);
    rfb.Key(0xFF54, false);
    rfb.Request(false);
    ASSERT_TRUE(rfb.ReadUpdate(2, true));
    auto rows = ChangedRows(first, rfb.Frame());
    // The menu lies between the title bar (25 rows) and the clock bar; a moved highlight changes it.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](int y) { return y > 25 && y < 200; }));
    // Redrawing the menu must leave the title alone, so no row above 25 may differ.
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](int y) { return y < 25; }));

    // An incremental request answers with the changed area only.
    rfb.Pointer(1, 10, 30);
    rfb.Pointer(0, 10, 30);
    rfb.Request(true);
    rects.clear();
    ASSERT_TRUE(rfb.ReadUpdate(2, true, &rects));
    ASSERT_FALSE(rects.empty());
    // The limit is 16 and not 25 because the menu's first rows lie in the row of tiles that begins
    // at 16, and an area may start at a tile border.
    for (const auto& r : rects)
        EXPECT_GE(r.y, 16) << "the title did not change";
    EXPECT_FALSE(rfb.m_bSawEmptySubrects);

    EXPECT_EQ(server.Stop(), 0);
    auto json = ReadStats(stats);
    EXPECT_EQ(json["appconnect"].toInt(), 1);
    EXPECT_EQ(json["rfb_ready"].toInt(), 1);
    EXPECT_EQ(json["rfb_ready_times_ms"].toArray().size(), 1);
    // Press and release count separately, for the key and for the pointer.
    EXPECT_EQ(json["key_events"].toInt(), 2);
    EXPECT_EQ(json["pointer_events"].toInt(), 2);
    // One request from the connected sequence, one full request after the key and one incremental
    // request after the click, each answered by one update.
    EXPECT_EQ(json["update_requests"].toInt(), 3);
    EXPECT_EQ(json["updates_sent"].toInt(), 3);
}

INSTANTIATE_TEST_SUITE_P(Encodings, RawModelTest,
                         testing::Values(std::vector<std::int32_t>{0, 5}, std::vector<std::int32_t>{0}),
                         [](const auto& info) { return info.param.size() > 1 ? "Hextile" : "Raw"; });

// A model as its firmware text selects it: the screen size, and the bytes per pixel value the
// server writes for it, 1 for grey and 3 for colour.
struct DEVICE_CASE
{
    const char* name;
    const char* firmware;
    int width, height, bytes;
};

class DeviceImageModelTest : public testing::TestWithParam<DEVICE_CASE>
{
};

// These models get images in the device's own values. The client still asks for 16-bit colour in
// its connected sequence, but the answer must come in the width given by the case.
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
    // Reading the three colour bytes as big-endian puts the first one, red, into bits 16 to 23,
    // where the title check looks for it.
    ASSERT_TRUE(rfb.ReadUpdate(GetParam().bytes, true, &rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 0);
    EXPECT_EQ(rects[0].y, 0);
    EXPECT_EQ(rects[0].w, GetParam().width);
    EXPECT_EQ(rects[0].h, GetParam().height);
    EXPECT_EQ(rects[0].encoding, 5);
    ASSERT_TRUE(AllPixelsSet(rfb.Frame()));
    std::uint32_t title = rfb.Frame().At(0, 0);
    if (GetParam().bytes == 1)
    {
        // Grey values have four bits although each takes a whole byte, so nothing above 15 may
        // appear.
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
    int lineHeight = (GetParam().height - 2 * menuTop) / 6;
    // Aims at the middle of the line, away from rounding at its borders. For a height of 80 that
    // is 12 + 27 + 4 = 43, within rows 39 to 47.
    rfb.Pointer(1, 20, menuTop + 3 * lineHeight + lineHeight / 2);
    rfb.Pointer(0, 20, menuTop + 3 * lineHeight + lineHeight / 2);
    rfb.Request(false);
    rects.clear();
    ASSERT_TRUE(rfb.ReadUpdate(GetParam().bytes, true, &rects));
    // Here again a single rectangle is expected, although only the highlight has moved.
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

// One server takes all three requests in turn, so each refusal must also leave it able to serve
// the next connection.
TEST(RfbHandlerTest, AppConnectRefusals)
{
    CServerProcess server;
    ASSERT_TRUE(server.Start(kArgs)) << server.Output();
    struct CASE
    {
        std::string request;
        const char* response;
    };
    // The first has valid credentials but an unknown application, the second a wrong password, and
    // the third lacks the x-application line.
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

// The answer of the client decides the protocol, not the offer of the server, which must go on as
// 3.3 after this.
TEST(RfbHandlerTest, Offers38AndAccepts33Answer)
{
    auto args = kArgs;
    args.insert(args.end(), {"--rfb-version", "3.8"});
    CServerProcess server;
    ASSERT_TRUE(server.Start(args)) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.SendAll(AppConnectRequest("settings", "3908K2R")));
    ASSERT_TRUE(client.ReceiveHeader().has_value());
    auto version = client.Receive(12);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(std::string(version->begin(), version->end()), "RFB 003.008\n");
    ASSERT_TRUE(client.SendAll(std::string("RFB 003.003\n")));
    auto security = client.Receive(4);
    ASSERT_TRUE(security.has_value());
    // The four-byte word is the 3.3 form. Protocol 3.8 would send a count and a list of types
    // instead, so a server that kept to its offer fails here.
    EXPECT_EQ(*security, (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(server.Stop(), 0);
}

// The length of an unknown message cannot be told, so the server cannot find the next one and has
// to close.
TEST(RfbHandlerTest, UnknownClientMessageClosesWithOneLogLine)
{
    CServerProcess server;
    ASSERT_TRUE(server.Start(kArgs)) << server.Output();
    CRfbClient rfb;
    ASSERT_TRUE(rfb.Open(server.Port(), "phonebook", "3908K2R"));
    // The type byte alone must be enough; the server may not wait for more.
    std::uint8_t bad = 9;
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
    // The port stays 0, so the system picks a free one. getsockname() below writes it into the
    // same structure, from where it goes into the server's arguments.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the server does, so its connection is taken up even before accept()
    // is called.
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto args = kArgs;
    args.insert(args.end(), {"--rfb-upstream", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
    CServerProcess server;
    ASSERT_TRUE(server.Start(args)) << server.Output();

    CClient phone;
    ASSERT_TRUE(phone.Connect(server.Port()));
    // The extra bytes travel in the same send as the request, so the server is likely to read them
    // together with the header and must pass them on.
    ASSERT_TRUE(phone.SendAll(AppConnectRequest("phonebook", "3908K2R") + "early"));
    pollfd p{listener, POLLIN, 0};
    // Waits with a limit first, so that a relay which does not connect fails the test instead of
    // blocking it in accept().
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    int upstream = accept(listener, nullptr, nullptr);
    ASSERT_GE(upstream, 0);
    // The upstream side has sent nothing so far, so this reply comes from the server itself, ahead
    // of any relayed byte.
    auto header = phone.ReceiveHeader();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, "HTTP/1.0 200 OK\r\n\r\n");

    // MSG_NOSIGNAL turns a connection already closed into an error result; without it the signal
    // would end the whole test program.
    ASSERT_EQ(send(upstream, "RFB 003.003\n", 12, MSG_NOSIGNAL), 12);
    auto version = phone.Receive(12);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(std::string(version->begin(), version->end()), "RFB 003.003\n");
    ASSERT_TRUE(phone.SendAll(std::string("ping")));
    std::string got;
    // The bytes may arrive in one piece or several, so reading goes on until all 9 are there, 5
    // from "early" and 4 from "ping".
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
    // Closing one side must bring down the other: the phone has to see its connection end although
    // it has not closed it.
    close(upstream);
    EXPECT_TRUE(phone.WaitClosed());
    close(listener);
    EXPECT_EQ(server.Stop(), 0);
}
