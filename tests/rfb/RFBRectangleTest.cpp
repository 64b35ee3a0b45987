#include "HextileFixtures.h"

#include "plugin/base/Settings.h"
#include "plugin/rfb/DeviceImage.h"
#include "plugin/rfb/RFBRectangle.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

using namespace ORVA;
using namespace ORVA::Testing;

namespace
{
class RFBRectangleTest : public ::testing::Test
{
protected:
    void SetUp() override { SetDeviceTypeCode(3815); }
    // Some tests here switch the global code to 6450 or 6460; putting it back keeps that from
    // reaching tests outside this fixture.
    void TearDown() override { SetDeviceTypeCode(3815); }

    // A 16-bit rectangle whose pixel i holds the bytes (i, tag).
    static RFBRectangle Numbered(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                                 std::uint8_t tag)
    {
        Bytes data(std::size_t{w} * h * 2);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        {
            // The index is cut to a byte, so it is unique up to 256 pixels, which a 16 x 16
            // rectangle just reaches.
            data[2 * i] = static_cast<std::uint8_t>(i);
            data[2 * i + 1] = tag;
        }
        RFBRectangle r;
        r.Init(x, y, w, h, Format16(), kEncodingRaw, data);
        return r;
    }
};

TEST_F(RFBRectangleTest, InitSizesRawBuffers)
{
    RFBRectangle r;
    // Without data a raw rectangle gets a zeroed buffer of its full size: 2 * 2 pixels of 2 bytes
    // are 8.
    r.Init(1, 2, 2, 2, Format16(), kEncodingRaw);
    EXPECT_EQ(r.m_Pixels, Bytes(8, 0));
    EXPECT_EQ(r.m_nX, 1);
    EXPECT_EQ(r.m_nY, 2);
    const Bytes seven(7, 1);
    try
    {
        r.Init(0, 0, 2, 2, Format16(), kEncodingRaw, seven);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "Invalid buffer size.");
    }
    // Other encodings keep their bytes whatever their size.
    r.Init(0, 0, 2, 2, Format16(), kEncodingHextile, seven);
    EXPECT_EQ(r.m_Pixels, seven);
    // A size that would allocate gigabytes is refused like a wrong one.
    EXPECT_THROW(r.Init(0, 0, 65535, 65535, FormatBits(32), kEncodingRaw), std::invalid_argument);
    r.Clear();
    EXPECT_TRUE(r.m_Pixels.empty());
    EXPECT_EQ(r.m_nWidth, 0);
}

TEST_F(RFBRectangleTest, FillWritesThePixelBytesAsTheyLieInMemory)
{
    for (std::uint8_t bits : {8, 16, 24, 32})
    {
        RFBRectangle r;
        r.Init(0, 0, 3, 2, FormatBits(bits), kEncodingRaw);
        // Copying the bytes into the integer, instead of writing a constant, makes the expected
        // order hold on any processor. Fill has to use the first b of them: 11 22 33 for each
        // 24-bit pixel.
        const std::uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
        std::uint32_t colour = 0;
        std::memcpy(&colour, bytes, 4);
        r.Fill(colour);
        const unsigned b = bits / 8u;
        ASSERT_EQ(r.m_Pixels.size(), 6u * b);
        for (std::size_t i = 0; i < r.m_Pixels.size(); ++i)
            EXPECT_EQ(r.m_Pixels[i], bytes[i % b]) << int(bits);
    }
}

TEST_F(RFBRectangleTest, BlitCopiesOnlyTheOverlap)
{
    struct Case
    {
        std::uint16_t sx, sy, sw, sh;
    } cases[] = {{8, 8, 16, 16}, {40, 0, 4, 4}, {0, 20, 4, 4}, {3, 5, 4, 2}};
    for (const Case& c : cases)
    {
        RFBRectangle dst = Numbered(0, 0, 16, 16, 0xD0);
        const RFBRectangle before = dst;
        const RFBRectangle src = Numbered(c.sx, c.sy, c.sw, c.sh, 0x50);
        const bool overlaps = c.sx < 16 && c.sy < 16;
        EXPECT_EQ(dst.Blit(src), overlaps); // it changed what it covered
        EXPECT_FALSE(dst.Blit(src));        // the same pixels again change nothing
        for (unsigned y = 0; y < 16; ++y)
            for (unsigned x = 0; x < 16; ++x)
            {
                const std::size_t o = (y * 16 + x) * 2;
                const bool inside = x >= c.sx && x < c.sx + c.sw && y >= c.sy && y < c.sy + c.sh;
                if (inside)
                {
                    const std::size_t i = (y - c.sy) * c.sw + (x - c.sx);
                    EXPECT_EQ(dst.m_Pixels[o], static_cast<std::uint8_t>(i));
                    EXPECT_EQ(dst.m_Pixels[o + 1], 0x50);
                }
                else
                {
                    EXPECT_EQ(dst.m_Pixels[o + 1], before.m_Pixels[o + 1]) << x << "," << y;
                }
            }
    }
}

// The area a blit reports is the bounds of the pixels that changed, not of the source.
TEST_F(RFBRectangleTest, BlitTellsTheBoundsOfWhatChanged)
{
    RFBRectangle frame = Numbered(0, 0, 16, 10, 0xD0);
    RFBRectangle update = frame; // a whole-screen update
    update.m_nX = 0;
    auto set = [&](int x, int y, std::uint8_t value) { update.m_Pixels[(y * 16 + x) * 2 + 1] = value; };
    set(3, 2, 0x01);
    set(7, 4, 0x02); // only the second byte of this pixel differs
    set(5, 6, 0x03);
    FrameArea area;
    ASSERT_TRUE(frame.Blit(update, &area));
    EXPECT_EQ(frame.m_Pixels, update.m_Pixels);
    EXPECT_EQ(area.x, 3);
    EXPECT_EQ(area.y, 2);
    EXPECT_EQ(area.width, 5);  // columns 3 to 7
    EXPECT_EQ(area.height, 5); // rows 2 to 6
    // A source placed elsewhere: its frame coordinates.
    const RFBRectangle small = Numbered(9, 8, 4, 2, 0x77);
    ASSERT_TRUE(frame.Blit(small, &area));
    EXPECT_EQ(area.x, 9);
    EXPECT_EQ(area.y, 8);
    EXPECT_EQ(area.width, 4);
    EXPECT_EQ(area.height, 2);
    const FrameArea untouched = area;
    EXPECT_FALSE(frame.Blit(small, &area));
    EXPECT_EQ(area.x, untouched.x); // nothing changed: nothing told
}

TEST_F(RFBRectangleTest, BlitNeverLeavesEitherBuffer)
{
    // Buffers shorter than their declared size (as another encoding may leave them): rows are cut.
    RFBRectangle shortSource;
    // Init checks the size of raw data, so the short buffer goes in as Hextile and is marked raw
    // afterwards. Its 20 bytes are one row of 8 pixels and 2 pixels of the next. No byte of the
    // target is 0x77 beforehand, so the count shows exactly what was copied.
    shortSource.Init(0, 0, 8, 8, Format16(), kEncodingHextile, Bytes(20, 0x77));
    shortSource.m_nEncoding = kEncodingRaw;
    RFBRectangle dst = Numbered(0, 0, 8, 8, 0xD0);
    dst.Blit(shortSource);
    EXPECT_EQ(std::count(dst.m_Pixels.begin(), dst.m_Pixels.end(), 0x77), 20);

    RFBRectangle shortDest;
    // Room for five pixels: the buffer must not grow, and byte 9, the tag of the fifth pixel, must
    // still be written.
    shortDest.Init(0, 0, 8, 8, Format16(), kEncodingHextile, Bytes(10, 0));
    shortDest.Blit(Numbered(0, 0, 8, 8, 0x50));
    EXPECT_EQ(shortDest.m_Pixels.size(), 10u);
    EXPECT_EQ(shortDest.m_Pixels[9], 0x50);

    // The bytes beyond a pixel area are copied only for the device-image models, and only as far as
    // the destination reaches.
    SetDeviceTypeCode(6450);
    // At 8 bits the pixel area is 16 bytes. The source has 100 bytes more and the target 10, so 16
    // + 10 = 26 bytes must change and the other 90 stay behind.
    RFBRectangle big;
    big.Init(0, 0, 4, 4, FormatBits(8), kEncodingHextile, Bytes(16 + 100, 0x33));
    RFBRectangle small;
    small.Init(0, 0, 4, 4, FormatBits(8), kEncodingHextile, Bytes(16 + 10, 0));
    small.Blit(big);
    EXPECT_EQ(small.m_Pixels, Bytes(26, 0x33));
}

TEST_F(RFBRectangleTest, FullScreenDeviceImageReplacesTheFrameByteForByte)
{
    const Bytes image = CreateDeviceImage(EDeviceImageKind::Grey240x160);
    Bytes changed = image;
    // The first 118 bytes are equal in both images, so this test says nothing about whether they
    // are copied.
    for (std::size_t i = 118; i < changed.size(); ++i)
        changed[i] = static_cast<std::uint8_t>(i);
    RFBRectangle frame, update;
    frame.Init(0, 0, 240, 160, FormatBits(8), kEncodingHextile, image);
    update.Init(0, 0, 240, 160, FormatBits(8), kEncodingHextile, changed);
    // The images are longer than their 240 * 160 = 38400 pixel bytes. Init takes any length as
    // Hextile, and the raw mark is set afterwards so that Blit treats the bytes as pixels.
    frame.m_nEncoding = update.m_nEncoding = kEncodingRaw;

    SetDeviceTypeCode(3815); // raw-pixel model: only the pixel area
    // Works on a copy, because the second half of the test needs the frame as it was.
    RFBRectangle raw = frame;
    raw.Blit(update);
    EXPECT_TRUE(std::equal(raw.m_Pixels.begin(), raw.m_Pixels.begin() + 38400, changed.begin()));
    EXPECT_TRUE(std::equal(raw.m_Pixels.begin() + 38400, raw.m_Pixels.end(), image.begin() + 38400));

    SetDeviceTypeCode(6460);
    frame.Blit(update);
    EXPECT_EQ(frame.m_Pixels, changed);
}

TEST_F(RFBRectangleTest, ExtractPixelsByEncoding)
{
    // A rectangle without pixels succeeds and leaves the caller's bytes alone, unlike the short
    // buffer below, which fails and empties them.
    Bytes out = {9};
    RFBRectangle empty;
    EXPECT_TRUE(empty.ExtractPixels(out));
    EXPECT_EQ(out, Bytes{9});

    RFBRectangle raw = Numbered(0, 0, 2, 2, 1);
    raw.m_Pixels.push_back(0xEE); // extra bytes are not pixels
    EXPECT_TRUE(raw.ExtractPixels(out));
    EXPECT_EQ(out, Bytes(raw.m_Pixels.begin(), raw.m_Pixels.begin() + 8));

    raw.m_Pixels.resize(5);
    EXPECT_FALSE(raw.ExtractPixels(out));
    EXPECT_TRUE(out.empty());

    RFBRectangle hextile;
    // The rectangle keeps its bytes encoded until ExtractPixels decodes them: subencoding 2 gives
    // a background only, which fills both pixels.
    hextile.Init(0, 0, 2, 1, Format16(), kEncodingHextile, HextileWriter().Tile(2, {0xAB, 0xCD}).Get());
    out.clear();
    EXPECT_TRUE(hextile.ExtractPixels(out));
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD, 0xAB, 0xCD}));

    // A CopyRect rectangle names a place to copy from and brings no pixels, so there is nothing to
    // extract.
    hextile.m_nEncoding = kEncodingCopyRect;
    EXPECT_FALSE(hextile.ExtractPixels(out));
}

TEST(ConvertPixelsTest, Table)
{
    RFBPixelFormat little = Format16(), big = Format16();
    little.nBigEndian = 0;
    // The second row, worked out: F8 00 in the big-endian format is read as 0x00F8, which gives
    // red 0, green 7 of 63 and blue 24 of 31. Scaled to 255 these are 0, 28 and 197, stored blue
    // first with a zero fourth byte. An odd last byte is dropped when pixels change size, but kept
    // where bytes are merely swapped in pairs.
    struct Case
    {
        RFBPixelFormat format;
        int display;
        Bytes in;
        bool ok;
        Bytes out;
    } cases[] = {
        // A little-endian format is read most significant byte first: F8 00 is pure red.
        {little, 32, {0xF8, 0x00}, true, {0, 0, 255, 0}},
        {big, 32, {0xF8, 0x00}, true, {197, 28, 0, 0}},
        {little, 32, {0xFF, 0xFF, 0x07, 0xE0, 0x01}, true, {255, 255, 255, 0, 0, 255, 0, 0}},
        {little, 24, {0x00, 0x1F, 0xF8, 0x00}, true, {255, 0, 0, 0, 0, 255}},
        {little, 15, {0xFF, 0xFF, 0x07, 0xE0}, true, {0x7F, 0xFF, 0x03, 0xE0}},
        {big, 15, {0x1F, 0x00}, true, {0x00, 0x1F}},
        {little, 16, {1, 2, 3, 4, 5}, true, {2, 1, 4, 3, 5}},
        {FormatBits(32), 32, {1, 2, 3, 4}, true, {2, 1, 4, 3}},
        {FormatBits(8), 32, {1, 2, 3}, false, {1, 2, 3}},
        {FormatBits(8), 16, {1, 2}, false, {1, 2}},
        {FormatBits(32), 16, {1, 2}, false, {1, 2}},
    };
    for (const Case& c : cases)
    {
        // The conversion works in place, so each case gets a copy; for the refused formats the
        // comparison shows that the bytes were not touched.
        Bytes bytes = c.in;
        EXPECT_EQ(ConvertPixels(c.format, c.display, bytes), c.ok);
        EXPECT_EQ(bytes, c.out) << int(c.format.nBitsPerPixel) << " -> " << c.display;
    }
}
} // namespace
