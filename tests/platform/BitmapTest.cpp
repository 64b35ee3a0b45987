/*
 * Tests GDI-style bitmaps by passing pixels in and reading them back by three routes: GetObject
 * for the layout, GetBitmapBits for the raw rows and BitmapToImage for the colours. Handles come
 * from CreateBitmap with raw rows or from CreateBitmapFromPicture with a QImage, and DeleteObject
 * ends them. Refused input shows as a null handle, 0, FALSE or a null image. The last test covers
 * the display depth, separate process state set by a call or an environment variable.
 */
#include "platform/Bitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{
struct LayoutCase
{
    int width;
    int height;
    UINT bits;
    int rowBytes; // rows padded to whole 16-bit words
};

TEST(BitmapTest, LayoutsAndBitsRoundTrip)
{
    // A row takes ((width * bits + 15) / 16) * 2 bytes: 3 pixels of 24 bits are 72 bits, so 87 /
    // 16 = 5 words or 10 bytes, the last one padding.
    const LayoutCase cases[] = {
        {1, 1, 16, 2},  {3, 2, 16, 6},       {1, 3, 24, 4},  {2, 2, 24, 6},
        {3, 2, 24, 10}, {240, 255, 16, 480}, {3, 2, 32, 12}, {320, 240, 32, 1280},
    };
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.bits));
        std::vector<BYTE> bits(static_cast<size_t>(c.rowBytes) * c.height);
        for (size_t i = 0; i < bits.size(); ++i)
            bits[i] = static_cast<BYTE>(i * 7 + 1);
        HBITMAP bitmap = CreateBitmap(c.width, c.height, 1, c.bits, bits.data());
        ASSERT_NE(bitmap, nullptr);
        // The caller's buffer is copied, not kept.
        bits.assign(bits.size(), 0);
        for (size_t i = 0; i < bits.size(); ++i)
            bits[i] = static_cast<BYTE>(i * 7 + 1);

        BITMAP info;
        ASSERT_EQ(GetObject(bitmap, &info), static_cast<int>(sizeof(BITMAP)));
        EXPECT_EQ(info.bmWidth, c.width);
        EXPECT_EQ(info.bmHeight, c.height);
        EXPECT_EQ(info.bmWidthBytes, c.rowBytes);
        EXPECT_EQ(info.bmPlanes, 1);
        EXPECT_EQ(info.bmBitsPixel, c.bits);

        // Eight spare bytes filled with 0xEE show that the count returned is the bitmap's size,
        // not the size asked for, and where writing stops.
        std::vector<BYTE> out(bits.size() + 8, 0xEE);
        EXPECT_EQ(GetBitmapBits(bitmap, static_cast<long>(out.size()), out.data()),
                  static_cast<long>(bits.size()));
        EXPECT_TRUE(std::equal(bits.begin(), bits.end(), out.begin()));
        EXPECT_EQ(out[bits.size()], 0xEE); // nothing beyond the bitmap is written

        std::vector<BYTE> part(3, 0xEE);
        EXPECT_EQ(GetBitmapBits(bitmap, 2, part.data()), 2);
        EXPECT_EQ(part[0], bits[0]);
        EXPECT_EQ(part[1], bits[1]);
        EXPECT_EQ(part[2], 0xEE);
        EXPECT_TRUE(DeleteObject(bitmap));
    }
}

TEST(BitmapTest, NullBitsGiveZeroedBitmap)
{
    HBITMAP bitmap = CreateBitmap(5, 3, 1, 24, nullptr);
    ASSERT_NE(bitmap, nullptr);
    // 5 pixels of 24 bits take 15 bytes, padded to 16, and three such rows make 48. The 0xEE fill
    // ensures that the zeros come from the bitmap.
    std::vector<BYTE> out(48, 0xEE);
    ASSERT_EQ(GetBitmapBits(bitmap, static_cast<long>(out.size()), out.data()), 48);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](BYTE b) { return b == 0; }));
    EXPECT_TRUE(DeleteObject(bitmap));
}

TEST(BitmapTest, RefusesWhatGdiRefuses)
{
    struct
    {
        int width, height;
        UINT planes, bits;
    } const bad[] = {
        {4, 4, 1, 8},   {4, 4, 1, 1},      {4, 4, 1, 15},     {4, 4, 1, 0},
        {4, 4, 2, 32},  {0, 4, 1, 32},     {4, 0, 1, 32},     {-1, 4, 1, 32},
        {4, -3, 1, 16}, {32768, 1, 1, 16}, {1, 32768, 1, 16}, {4, 4, 1, 0x80000020u},
    };
    // The table covers unsupported depths, a second plane, sides of zero or less and sides above
    // 32767. In 0x80000020 the low 16 bits are 32, a supported depth, so the check must see the
    // full value and not a narrowed one.
    for (const auto& c : bad)
        EXPECT_EQ(CreateBitmap(c.width, c.height, c.planes, c.bits, nullptr), nullptr)
            << c.width << "x" << c.height << " planes " << c.planes << " bits " << c.bits;

    BITMAP info;
    EXPECT_EQ(GetObject(nullptr, &info), 0);
    EXPECT_EQ(GetBitmapBits(nullptr, 4, &info), 0);
    EXPECT_TRUE(BitmapToImage(nullptr).isNull());
    EXPECT_FALSE(DeleteObject(nullptr));

    HBITMAP bitmap = CreateBitmap(2, 2, 1, 32, nullptr);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(GetBitmapBits(bitmap, 0, &info), 0);
    EXPECT_EQ(GetBitmapBits(bitmap, -5, &info), 0);
    EXPECT_TRUE(DeleteObject(bitmap));
    // A deleted handle is refused, not dereferenced.
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_EQ(GetObject(bitmap, &info), 0);
}

struct ColourCase
{
    UINT bits;
    std::vector<BYTE> pixel; // one pixel in the device layout
    QRgb expected;
};

TEST(BitmapTest, ImageShowsEachLayoutsColours)
{
    // 16-bit pixels are 5-6-5 words with the low byte first. {0x10, 0x84} is 0x8410: red 16, green
    // 32, blue 16. Widening repeats the top bits below, so 16 becomes 16 * 8 + 16 / 4 = 132 and 32
    // becomes 32 * 4 + 32 / 16 = 130. The deeper layouts store blue, green, red in that order.
    const ColourCase cases[] = {
        {16, {0x00, 0xF8}, qRgb(255, 0, 0)},
        {16, {0xE0, 0x07}, qRgb(0, 255, 0)},
        {16, {0x1F, 0x00}, qRgb(0, 0, 255)},
        {16, {0x10, 0x84}, qRgb(132, 130, 132)},
        {24, {0x10, 0x20, 0x30}, qRgb(0x30, 0x20, 0x10)},
        {32, {0x10, 0x20, 0x30, 0xFF}, qRgb(0x30, 0x20, 0x10)},
    };
    for (const ColourCase& c : cases)
    {
        SCOPED_TRACE(c.bits);
        // 3 x 2 with the pixel at the last column of the second row, so row padding must be honoured.
        const int rowBytes = ((3 * static_cast<int>(c.bits) + 15) / 16) * 2;
        std::vector<BYTE> bits(static_cast<size_t>(rowBytes) * 2, 0);
        // At 24 bits a row is 10 bytes, so the pixel starts at 10 + 2 * 3 = 16 and byte 19 is
        // padding.
        std::copy(c.pixel.begin(), c.pixel.end(), bits.begin() + rowBytes + 2 * (c.bits / 8));
        HBITMAP bitmap = CreateBitmap(3, 2, 1, c.bits, bits.data());
        ASSERT_NE(bitmap, nullptr);
        QImage image = BitmapToImage(bitmap);
        ASSERT_EQ(image.size(), QSize(3, 2));
        EXPECT_EQ(image.format(), QImage::Format_RGB32);
        EXPECT_EQ(image.pixel(2, 1), c.expected);
        EXPECT_EQ(image.pixel(2, 0), qRgb(0, 0, 0));
        EXPECT_EQ(image.pixel(1, 1), qRgb(0, 0, 0));
        EXPECT_TRUE(DeleteObject(bitmap));
    }
}

// A bitmap made from a picture draws as that picture without a copy, and its bits are what a bitmap
// of bits would have held for the same picture (fourth byte of a 32-bit pixel 0, padding 0).
TEST(BitmapTest, PictureBitmapsDrawTheirPictureAndGiveTheSameBits)
{
    for (const LayoutCase& c : {LayoutCase{3, 2, 16, 6}, LayoutCase{3, 2, 24, 10}, LayoutCase{3, 2, 32, 12}})
    {
        SCOPED_TRACE(c.bits);
        std::vector<BYTE> bits(static_cast<size_t>(c.rowBytes) * c.height, 0);
        // The inner loop stops at the end of the pixel data, 9 of the 10 bytes in a 24-bit row, so
        // the padding keeps its 0.
        for (int y = 0; y < c.height; ++y)
            for (int i = 0; i < c.width * static_cast<int>(c.bits) / 8; ++i)
                if (c.bits != 32 || i % 4 != 3)
                    bits[static_cast<size_t>(y * c.rowBytes + i)] = static_cast<BYTE>(y * 50 + i * 23 + 9);
        HBITMAP fromBits = CreateBitmap(c.width, c.height, 1, c.bits, bits.data());
        const QImage picture = BitmapToImage(fromBits);
        HBITMAP fromPicture = CreateBitmapFromPicture(picture, c.bits);
        ASSERT_NE(fromPicture, nullptr);
        // Equal addresses, not just equal pixels, prove that no copy was made. QImage objects
        // share their data, and constBits() reads the address without detaching, whereas bits()
        // could detach.
        EXPECT_EQ(BitmapToImage(fromPicture).constBits(), picture.constBits());
        BITMAP info;
        ASSERT_NE(GetObject(fromPicture, &info), 0);
        EXPECT_EQ(info.bmBitsPixel, c.bits);
        EXPECT_EQ(info.bmWidthBytes, c.rowBytes);
        std::vector<BYTE> out(bits.size() + 4, 0xEE);
        EXPECT_EQ(GetBitmapBits(fromPicture, static_cast<long>(out.size()), out.data()),
                  static_cast<long>(bits.size()));
        out.resize(bits.size());
        EXPECT_EQ(out, bits);
        DeleteObject(fromBits);
        DeleteObject(fromPicture);
    }
    EXPECT_EQ(CreateBitmapFromPicture(QImage(), 32), nullptr);
    EXPECT_EQ(CreateBitmapFromPicture(QImage(2, 2, QImage::Format_RGB32), 8), nullptr);
}

TEST(BitmapTest, DisplayDepthCanBeForced)
{
    unsetenv("ORVA_DISPLAY_BPP");
    SetDisplayBitsPerPixel(0);
    EXPECT_EQ(GetDisplayBitsPerPixel(), 32);
    // The variable is read again on each query, not cached: 16 takes effect at once, and the
    // unsupported 8 falls back to 32.
    setenv("ORVA_DISPLAY_BPP", "16", 1);
    EXPECT_EQ(GetDisplayBitsPerPixel(), 16);
    setenv("ORVA_DISPLAY_BPP", "8", 1);
    EXPECT_EQ(GetDisplayBitsPerPixel(), 32);
    SetDisplayBitsPerPixel(24);
    EXPECT_EQ(GetDisplayBitsPerPixel(), 24);
    SetDisplayBitsPerPixel(12); // ignored
    EXPECT_EQ(GetDisplayBitsPerPixel(), 24);
    SetDisplayBitsPerPixel(0);
    unsetenv("ORVA_DISPLAY_BPP");
    EXPECT_EQ(GetDisplayBitsPerPixel(), 32);
}
} // namespace
