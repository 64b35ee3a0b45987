/*
 * Checks the decoding of hextile streams into a complete bitmap file image held in memory, for two
 * grey sizes and one colour size. Most tests build a stream with HextileWriter or by hand, run it
 * through DecodeDeviceImage, and compare the result code, the image bytes and the trace printed to
 * stdout. Others call CreateDeviceImage or sendTile directly, and the last one goes through
 * HextileDecoder, which picks the image kind from a device type number. The trace text is compared
 * literally, so a change of wording or line breaks there fails these tests.
 */
#include "HextileFixtures.h"

#include "plugin/rfb/DeviceImage.h"
#include "plugin/rfb/HextileDecoder.h"

#include <gtest/gtest.h>

#include <string>

using namespace ORVA;
using namespace ORVA::Testing;

namespace
{
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too.
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Appears in the trace after the tile that reaches the bottom right corner, which marks the
// picture as complete.
const std::string kRedraw = "\n\r****** CSkinRFBWindow::Update - Trigger redraw\n";
const std::string kFatal = "FATAL!! UPDATE LOOP NOT COMPLETE....\n";

// A finished image gives 0, or 1 for Grey240x80. A stream that runs out gives -1, and a loop that
// ends without the final redraw gives -13.
struct Decoded
{
    int result;
    Bytes output;
    std::string trace;
};

Decoded Decode(const Bytes& data, std::uint16_t w, std::uint16_t h, EDeviceImageKind kind)
{
    Decoded d;
    MemoryDataReader reader(data.data(), static_cast<std::uint32_t>(data.size()));
    ::testing::internal::CaptureStdout();
    d.result = DecodeDeviceImage(reader, d.output, w, h, kind);
    // Pushes buffered trace text into the capture before it is read back.
    std::fflush(stdout);
    d.trace = ::testing::internal::GetCapturedStdout();
    return d;
}

// Only the first tile carries a colour; the later ones have no flags and inherit it. The stream is
// therefore one byte longer than the tile count: 150 tiles take 151 bytes. The single background
// byte suits the grey kinds only.
Bytes BackgroundTiles(unsigned tiles, std::uint8_t background)
{
    HextileWriter w;
    w.Tile(kHextileBackgroundSpecified, {background});
    for (unsigned i = 1; i < tiles; ++i)
        w.Tile(0);
    return w.Get();
}

// The headers take 14 + 40 = 54 bytes, and the grey kinds add a palette of 16 entries of 4 bytes,
// which puts their pixels at 118. The totals follow: 118 + 240 * 160 = 38518 and 54 + 320 * 240 *
// 3 = 230454.
TEST(DeviceImageTest, ImageLayoutOfEachKind)
{
    struct Case
    {
        EDeviceImageKind kind;
        std::uint32_t total, width, height, offset;
        std::uint16_t bits;
    } cases[] = {{EDeviceImageKind::Grey240x160, 38518, 240, 160, 118, 8},
                 {EDeviceImageKind::Grey240x80, 19318, 240, 80, 118, 8},
                 {EDeviceImageKind::Colour320x240, 230454, 320, 240, 54, 24}};
    for (const Case& c : cases)
    {
        const Bytes image = CreateDeviceImage(c.kind);
        ASSERT_EQ(image.size(), c.total);
        EXPECT_EQ(image[0], 'B');
        EXPECT_EQ(image[1], 'M');
        EXPECT_EQ(ReadLE32(&image[2]), c.total);
        EXPECT_EQ(ReadLE32(&image[10]), c.offset);
        EXPECT_EQ(ReadLE32(&image[14]), 40u);
        EXPECT_EQ(ReadLE32(&image[18]), c.width);
        EXPECT_EQ(ReadLE32(&image[22]), c.height);
        EXPECT_EQ(ReadLE16(&image[26]), 1);
        EXPECT_EQ(ReadLE16(&image[28]), c.bits);
        EXPECT_TRUE(std::all_of(image.begin() + 30, image.begin() + 54, [](auto b) { return b == 0; }));
        // Only the grey kinds have a palette, hence the test on the offset. Entry 1 is 0x101010
        // and entry 15 is 0xF0F0F0.
        for (unsigned i = 0; c.offset == 118 && i < 16; ++i)
            EXPECT_EQ(ReadLE32(&image[54 + 4 * i]), (i * 16) * 0x010101u);
        // A new image is filled with 0xFF, so pixels that no tile has touched can be recognised.
        EXPECT_TRUE(std::all_of(image.begin() + c.offset, image.end(), [](auto b) { return b == 0xFF; }));
    }
}

TEST(DeviceImageTest, GreyFullScreenOfBackgroundTiles)
{
    // 240 x 160 pixels make 15 x 10 = 150 tiles of 16 x 16.
    const Decoded d = Decode(BackgroundTiles(150, 0x0F), 240, 160, EDeviceImageKind::Grey240x160);
    EXPECT_EQ(d.result, 0);
    ASSERT_EQ(d.output.size(), 38518u);
    EXPECT_EQ(d.output,
              []
              {
                  Bytes expected = CreateDeviceImage(EDeviceImageKind::Grey240x160);
                  std::fill(expected.begin() + 118, expected.end(), 0x0F);
                  return expected;
              }());
    EXPECT_EQ(Count(d.trace, "\nsendTile() x="), 150u);
    // Searching backwards from position 0 can match only at the start, so this checks how the
    // trace begins.
    EXPECT_EQ(d.trace.rfind("\nsendTile() x=0, y=0, w=16, h=16 flags=1\n", 0), 0u);
    EXPECT_EQ(Count(d.trace, kRedraw), 1u);
    const std::string tail = "\nsendTile() x=224, y=144, w=16, h=16 flags=2\n" + kRedraw;
    EXPECT_EQ(d.trace.substr(d.trace.size() - tail.size()), tail);
    EXPECT_EQ(Count(d.trace, "rx = "), 0u);
}

TEST(DeviceImageTest, SizeTraceAndResultOfTheSmallGreyKind)
{
    Decoded d = Decode(BackgroundTiles(75, 0x01), 240, 80, EDeviceImageKind::Grey240x80);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.output.size(), 19318u);
    EXPECT_EQ(Count(d.trace, "rx = "), 0u);

    // A rectangle twice as high as the image is still decoded to its end, and the mismatch adds a
    // line with the rectangle's place and size to the trace.
    d = Decode(BackgroundTiles(150, 0x01), 240, 160, EDeviceImageKind::Grey240x80);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.trace.rfind("rx = 0, ry = 0, rw = 240, rh = 160\n", 0), 0u);
    // W x H + 118 would be 38,518 bytes: never more than the image holds.
    EXPECT_EQ(d.output.size(), 19318u);
}

TEST(DeviceImageTest, OversizedColourRectangleGivesAtMostTheImage)
{
    // The first tile takes 4 of the 501 bytes, which leaves 497 for the other 499 tiles.
    const Decoded d = Decode(BackgroundTiles(25 * 20, 0x01), 400, 320, EDeviceImageKind::Colour320x240);
    // Grey bytes of one per pixel are read three at a time here: the stream runs out.
    EXPECT_EQ(d.result, -1);
    HextileWriter w;
    w.Tile(kHextileBackgroundSpecified, {1, 2, 3});
    for (int i = 1; i < 25 * 20; ++i)
        w.Tile(0);
    const Decoded ok = Decode(w.Get(), 400, 320, EDeviceImageKind::Colour320x240);
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(ok.output.size(), 230454u);
}

TEST(DeviceImageTest, ColourPixelsAreStoredReversedInTheBottomUpRows)
{
    Bytes image = CreateDeviceImage(EDeviceImageKind::Colour320x240);
    const std::uint8_t block[6] = {1, 2, 3, 4, 5, 6};
    ::testing::internal::CaptureStdout();
    // The two pixels are 1 2 3 and 4 5 6. Each is stored with its bytes reversed, so the row
    // begins 3 2 1 6.
    sendTile(image, EDeviceImageKind::Colour320x240, block, 0, 0, 2, 1, 1);
    sendTile(image, EDeviceImageKind::Colour320x240, block, 319, 239, 2, 1, 2); // clipped at the edge
    const std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace,
              "\nsendTile() x=0, y=0, w=2, h=1 flags=1\n\nsendTile() x=319, y=239, w=2, h=1 flags=2\n" +
                  kRedraw);
    const std::size_t top = 54 + 230400 - 960; // screen row 0 is the buffer's last row
    EXPECT_EQ((Bytes{image[top], image[top + 1], image[top + 2], image[top + 3]}), (Bytes{3, 2, 1, 6}));
    // Screen row 239 is the first row in the buffer, and its pixel 319 starts at 319 * 3 = 957.
    EXPECT_EQ((Bytes{image[54 + 957], image[54 + 958], image[54 + 959]}), (Bytes{3, 2, 1}));
    // This byte begins the next buffer row. It keeps its fill value, so the clipped second pixel
    // did not spill over.
    EXPECT_EQ(image[54 + 960], 0xFF);
}

// The limit depends on the kind: grey warns from 129 subrectangles, colour already from 128. The
// warning does not stop the decoding.
TEST(DeviceImageTest, SubrectCountWarnings)
{
    struct Case
    {
        EDeviceImageKind kind;
        std::uint8_t count;
        bool warns;
    } cases[] = {{EDeviceImageKind::Grey240x80, 128, false},
                 {EDeviceImageKind::Grey240x80, 129, true},
                 {EDeviceImageKind::Colour320x240, 127, false},
                 {EDeviceImageKind::Colour320x240, 128, true}};
    for (const Case& c : cases)
    {
        Bytes data = {kHextileAnySubrects, c.count};
        // An uncoloured subrectangle is two bytes, place and size. All zeros means one pixel at
        // the tile's top left corner.
        data.resize(data.size() + c.count * 2u, 0);
        const Decoded d = Decode(data, 16, 16, c.kind);
        EXPECT_EQ(Count(d.trace, "WARNING nSubrects: " + std::to_string(c.count) + "\n"), c.warns ? 1u : 0u);
        EXPECT_GE(d.result, 0) << d.trace;
    }
}

TEST(DeviceImageTest, ColouredSubrectBecomesTheForeground)
{
    // Grey 240 x 80, two tiles in the first row with a coloured subrect, then a plain one; the rest
    // background only.
    HextileWriter w;
    w.Tile(kHextileBackgroundSpecified | kHextileAnySubrects | kHextileSubrectsColoured, {0x02}, {},
           {{0x00, 0x00, {0x09}}});
    // This subrectangle brings no colour of its own and is drawn in 0x09, left over from the tile
    // before. Place 0x11 is x 1, y 1 within the second tile, so screen pixel (17, 1).
    w.Tile(kHextileAnySubrects, {}, {}, {{0x11, 0x00}});
    for (int i = 2; i < 75; ++i)
        w.Tile(0);
    const Decoded d = Decode(w.Get(), 240, 80, EDeviceImageKind::Grey240x80);
    ASSERT_EQ(d.result, 1) << d.trace;
    // Rows are stored bottom up: pixel (0, 0) is at 118 + 19200 - 240 = 19078.
    auto at = [&](unsigned x, unsigned y) { return d.output[118 + 19200 - (y + 1) * 240 + x]; };
    EXPECT_EQ(at(0, 0), 0x09);
    EXPECT_EQ(at(1, 0), 0x02);
    EXPECT_EQ(at(17, 1), 0x09);
    EXPECT_EQ(at(16, 0), 0x02);
}

TEST(DeviceImageTest, IncompleteLoopsAndFailedReads)
{
    // The last grey tile declares subrectangles but has none: the redraw never comes.
    Bytes data = BackgroundTiles(74, 0x03);
    data.push_back(kHextileAnySubrects);
    data.push_back(0);
    Decoded d = Decode(data, 240, 80, EDeviceImageKind::Grey240x80);
    EXPECT_EQ(d.result, -13);
    EXPECT_EQ(d.trace.substr(d.trace.size() - kFatal.size()), kFatal);
    // A failed decode hands back no partial image.
    EXPECT_TRUE(d.output.empty());

    d = Decode({}, 0, 0, EDeviceImageKind::Grey240x160); // an empty rectangle
    EXPECT_EQ(d.result, -13);

    data = BackgroundTiles(150, 0x03);
    // The cuts leave nothing at all, a flag byte without its background, and a stream that lacks
    // only the last tile's flag byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, data.size() - 1})
    {
        d = Decode(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut)), 240, 160,
                   EDeviceImageKind::Grey240x160);
        EXPECT_EQ(d.result, -1) << cut;
    }
}

TEST(DeviceImageTest, HextileDecoderDispatchesToTheDeviceImage)
{
    struct Case
    {
        int type;
        std::uint16_t w, h;
        std::size_t size;
    } cases[] = {{6430, 240, 80, 19318}, {6450, 240, 160, 38518}, {6460, 240, 160, 38518}};
    for (const Case& c : cases)
    {
        const Bytes data = BackgroundTiles((c.w / 16u) * (c.h / 16u), 0x05);
        MemoryDataReader reader(data.data(), static_cast<std::uint32_t>(data.size()));
        Bytes out;
        ::testing::internal::CaptureStdout();
        const bool ok = HextileDecoder(FormatBits(8), c.type).Decode(reader, out, c.w, c.h, 3, 4);
        ::testing::internal::GetCapturedStdout();
        // Both 0 and 1 from the device image count as success here, since the 240 x 80 kind
        // returns 1.
        EXPECT_TRUE(ok) << c.type;
        EXPECT_EQ(out.size(), c.size) << c.type;
    }
    // -13 is a failure of the rectangle.
    const Bytes data = {kHextileAnySubrects, 0};
    MemoryDataReader reader(data.data(), 2);
    Bytes out;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(HextileDecoder(FormatBits(8), 6450).Decode(reader, out, 16, 16, 0, 0));
    ::testing::internal::GetCapturedStdout();
}
} // namespace
