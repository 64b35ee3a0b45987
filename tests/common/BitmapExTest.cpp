/*
 * Builds small BMP files in memory, loads them into CBitmapEx and checks the pixels and headers
 * after loading, converting, flipping, scaling and making device bitmaps. Rows count from the
 * bottom, as in the file, in both MakeImage and PixelAt, while device bitmaps start with the top
 * row. Pixel bytes are in the order blue, green, red and a fourth byte. ExpectInvariants follows
 * most changes of size or depth, to show that the headers still describe the pixels.
 */
#include "common/BitmapEx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
using Bytes = std::vector<BYTE>;

// A BMP file image: headers, `palette` entries (4 bytes each) and the given pixel rows.
Bytes MakeImage(std::int32_t width, std::int32_t height, WORD bits, DWORD coloursUsed, const Bytes& palette,
                const Bytes& rows)
{
    // The headers take 14 + 40 = 54 bytes. Nothing is checked here: rows must come already padded
    // to 4 bytes, and coloursUsed need not match the palette, which lets tests build contradictory
    // files.
    Bytes image(54);
    BITMAPFILEHEADER file{};
    file.bfType = 'B' | ('M' << 8);
    file.bfSize = static_cast<DWORD>(54 + palette.size() + rows.size());
    file.bfOffBits = static_cast<DWORD>(54 + palette.size());
    BITMAPINFOHEADER info{};
    info.biSize = 40;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = bits;
    info.biClrUsed = coloursUsed;
    std::memcpy(image.data(), &file, 14);
    std::memcpy(image.data() + 14, &info, 40);
    image.insert(image.end(), palette.begin(), palette.end());
    image.insert(image.end(), rows.begin(), rows.end());
    return image;
}

Bytes GreyPalette()
{
    Bytes p;
    // Entry i has the grey value 16 * i, so index 1 reads as 16 and index 15 as 240.
    for (int i = 0; i < 16; ++i)
        p.insert(p.end(), {BYTE(i * 16), BYTE(i * 16), BYTE(i * 16), 0});
    return p;
}

// Row 0 is the first stored row, the bottom one. The picture must be loaded, since the pixel
// pointer is used unchecked.
Bytes PixelAt(const CBitmapEx& bmp, int x, int row)
{
    const BYTE* p = bmp.GetPixels() + row * bmp.GetRowBytes() + x * bmp.GetBytesPerPixel();
    return Bytes(p, p + bmp.GetBytesPerPixel());
}

// The offset is 54 even after loading an 8-bit file, since the pixels are then 32 bits and no
// palette lies in between. The unary plus makes a value of a header field, so the macros do not
// bind a reference to a field that packing may have left unaligned.
void ExpectInvariants(const CBitmapEx& bmp)
{
    EXPECT_EQ(bmp.GetImageBytes(), +bmp.GetInfoHeader().biHeight * bmp.GetRowBytes());
    EXPECT_EQ(+bmp.GetFileHeader().bfSize, DWORD(bmp.GetImageBytes()) + 54);
    EXPECT_EQ(+bmp.GetFileHeader().bfOffBits, 54u);
}

// The palette has 64 bytes. Taking the colour count 0 to mean 256 entries would need 1024 and run
// past the end of this image.
TEST(BitmapExTest, EightBitWithoutColoursUsedTakesSixteenEntries)
{
    // 2 x 1 pixels of indices 15 and 1, a row padded to 4 bytes, straight after 16 entries.
    const Bytes image = MakeImage(2, 1, 8, 0, GreyPalette(), {15, 1, 0, 0});
    CBitmapEx bmp;
    bmp.LoadFromImage(image.data(), image.size());
    ASSERT_NE(bmp.GetPixels(), nullptr);
    EXPECT_EQ(bmp.GetPaletteCount(), 16);
    EXPECT_EQ(+bmp.GetInfoHeader().biBitCount, 32);
    EXPECT_EQ(PixelAt(bmp, 0, 0), (Bytes{240, 240, 240, 0}));
    EXPECT_EQ(PixelAt(bmp, 1, 0), (Bytes{16, 16, 16, 0}));
    ExpectInvariants(bmp);
}

TEST(BitmapExTest, DepthsConvertToThirtyTwoBits)
{
    // The 16-bit values are low byte first: 0x1F, 0x00 is 0x001F, the blue channel at 31, and
    // 0x00, 0x7C is 0x7C00, red at 31. Each is shifted left by 3, giving 248. The fourth byte
    // becomes 0 except for 32-bit input, which keeps its own.
    struct Case
    {
        WORD bits;
        std::int32_t width;
        Bytes rows;
        Bytes firstPixel, lastPixel;
    } cases[] = {
        // 24 bits, 3 wide: 9 bytes padded to 12.
        {24, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}, {1, 2, 3, 0}, {7, 8, 9, 0}},
        // 16 bits 5-5-5: all channels 31 widen to 248.
        {16, 1, {0xFF, 0x7F, 0, 0}, {248, 248, 248, 0}, {248, 248, 248, 0}},
        {16, 2, {0x1F, 0x00, 0x00, 0x7C}, {248, 0, 0, 0}, {0, 0, 248, 0}},
        {32, 1, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases)
    {
        const Bytes image = MakeImage(c.width, 1, c.bits, 0, {}, c.rows);
        CBitmapEx bmp;
        bmp.LoadFromImage(image.data(), image.size());
        ASSERT_NE(bmp.GetPixels(), nullptr) << c.bits;
        EXPECT_EQ(bmp.GetRowBytes(), c.width * 4);
        EXPECT_EQ(bmp.GetPaletteCount(), 0);
        EXPECT_EQ(PixelAt(bmp, 0, 0), c.firstPixel) << c.bits;
        EXPECT_EQ(PixelAt(bmp, c.width - 1, 0), c.lastPixel) << c.bits;
        ExpectInvariants(bmp);
    }
}

TEST(BitmapExTest, ImagesTheHeadersCannotDescribeAreRefused)
{
    // Two 24-bit pixels take 6 bytes, padded to 8, so two rows need exactly 16.
    const Bytes good = MakeImage(2, 2, 24, 0, {}, Bytes(16, 7));
    // Overwrites bytes in a copy of the good image, so each case has one fault. The offsets fall
    // in the headers: 14 header size, 18 width, 22 height, 26 planes, 28 bit count.
    auto patched = [&](std::size_t offset, std::initializer_list<BYTE> bytes)
    {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
        return b;
    };
    // Numbers are low byte first, so the top-down case has height -2 and the huge one width 32767,
    // far more than the data holds. "palette over 256" does supply all 257 entries, so only the
    // count is wrong; "palette beyond length" claims 200 entries and brings 4.
    struct Case
    {
        const char* name;
        Bytes image;
        std::size_t length;
    } cases[] = {
        {"not BM", patched(0, {'B', 'A'}), good.size()},
        {"header size", patched(14, {12}), good.size()},
        {"planes", patched(26, {2}), good.size()},
        {"4 bits", patched(28, {4}), good.size()},
        {"12 bits", patched(28, {12}), good.size()},
        {"zero width", patched(18, {0, 0, 0, 0}), good.size()},
        {"top-down", patched(22, {0xFE, 0xFF, 0xFF, 0xFF}), good.size()},
        {"huge", patched(18, {0xFF, 0x7F, 0, 0}), good.size()},
        {"one byte short", good, good.size() - 1},
        {"headers only", good, 54},
        {"shorter than headers", good, 20},
        {"palette over 256", MakeImage(1, 1, 8, 257, Bytes(257 * 4, 0), {0, 0, 0, 0}), 54 + 257 * 4 + 4},
        {"palette beyond length", MakeImage(1, 1, 8, 200, Bytes(16, 0), {0, 0, 0, 0}), 54 + 16 + 4},
    };
    for (const Case& c : cases)
    {
        CBitmapEx bmp;
        // A valid picture is loaded first, so the null pointer afterwards shows that a refused
        // image drops the old picture.
        const Bytes loaded = MakeImage(1, 1, 32, 0, {}, {1, 2, 3, 4});
        bmp.LoadFromImage(loaded.data(), loaded.size());
        ASSERT_NE(bmp.GetPixels(), nullptr);
        bmp.LoadFromImage(c.image.data(), c.length);
        EXPECT_EQ(bmp.GetPixels(), nullptr) << c.name;
        HBITMAP h = nullptr;
        bmp.CreateDeviceBitmap(&h);
        EXPECT_EQ(h, nullptr) << c.name;
    }
    CBitmapEx bmp;
    bmp.LoadFromImage(good.data(), good.size());
    EXPECT_NE(bmp.GetPixels(), nullptr);
    bmp.LoadFromImage(nullptr, 100); // null leaves the picture
    EXPECT_NE(bmp.GetPixels(), nullptr);
}

TEST(BitmapExTest, ConvertTo565Packing)
{
    const Bytes image = MakeImage(3, 1, 32, 0, {}, {255, 255, 255, 0, 128, 128, 128, 0, 0, 0, 255, 0});
    CBitmapEx bmp;
    bmp.LoadFromImage(image.data(), image.size());
    bmp.ConvertTo565();
    EXPECT_EQ(+bmp.GetInfoHeader().biBitCount, 16);
    EXPECT_EQ(bmp.GetRowBytes(), 6); // not padded to 4
    EXPECT_EQ(PixelAt(bmp, 0, 0), (Bytes{0xFF, 0xFF}));
    // 128s: red 16, green 32, blue 16.
    EXPECT_EQ(PixelAt(bmp, 1, 0), (Bytes{(32 << 5 | 16) & 0xFF, (16 << 11 | 32 << 5) >> 8}));
    // Full red is 31 << 11 = 0xF800, stored low byte first as 00 F8.
    EXPECT_EQ(PixelAt(bmp, 2, 0), (Bytes{0x00, 0xF8}));
    ExpectInvariants(bmp);
    // Only depth and sizes are checked afterwards, because 5-6-5 values read as 5-5-5 do not give
    // the same colours back.
    bmp.ConvertTo32Bits(); // 16 bits are read back as 5-5-5
    EXPECT_EQ(+bmp.GetInfoHeader().biBitCount, 32);
    ExpectInvariants(bmp);
}

TEST(BitmapExTest, FlipRows)
{
    // Height 1 has nothing to swap, and with height 3 the middle row must stay: 0, 1, 2 becomes 2,
    // 1, 0.
    for (std::int32_t height : {1, 3})
    {
        Bytes rows;
        for (int r = 0; r < height; ++r)
            rows.insert(rows.end(), {BYTE(r), 0, 0, 0});
        const Bytes image = MakeImage(1, height, 32, 0, {}, rows);
        CBitmapEx bmp;
        bmp.LoadFromImage(image.data(), image.size());
        bmp.FlipRows();
        for (int r = 0; r < height; ++r)
            EXPECT_EQ(PixelAt(bmp, 0, r)[0], height - 1 - r);
    }
}

TEST(BitmapExTest, ScaleNearestUsesFixedPointSteps)
{
    // Each pixel stores its own column and row, so a scaled pixel tells which source pixel it was
    // taken from.
    Bytes rows;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            rows.insert(rows.end(), {BYTE(x), BYTE(y), 0, 0});
    const Bytes image = MakeImage(32, 32, 32, 0, {}, rows);
    CBitmapEx bmp;
    bmp.LoadFromImage(image.data(), image.size());
    bmp.ScaleNearest(13, 13);
    EXPECT_EQ(+bmp.GetInfoHeader().biWidth, 13);
    EXPECT_EQ(bmp.GetRowBytes(), 52);
    ExpectInvariants(bmp);
    // Step truncate(32 / 13 * 256) = 630: column 12 reads (12 * 630) >> 8 = 29.
    EXPECT_EQ(PixelAt(bmp, 12, 12), (Bytes{29, 29, 0, 0}));
    // Column 1 reads (1 * 630) >> 8 = 2; the fraction is cut off, not rounded.
    EXPECT_EQ(PixelAt(bmp, 1, 0), (Bytes{2, 0, 0, 0}));
    bmp.ScaleNearest(0, -5); // below 1 is taken as 1
    EXPECT_EQ(+bmp.GetInfoHeader().biWidth, 1);
    EXPECT_EQ(+bmp.GetInfoHeader().biHeight, 1);

    // Not 32 bits per pixel: refused, the picture stays as it is.
    CBitmapEx sixteen;
    sixteen.LoadFromImage(image.data(), image.size());
    sixteen.ConvertTo565();
    sixteen.ScaleNearest(64, 64);
    EXPECT_EQ(+sixteen.GetInfoHeader().biWidth, 32);
    // Still 32 x 32 pixels of 2 bytes, so neither the headers nor the pixels took on the requested
    // 64 x 64.
    EXPECT_EQ(sixteen.GetImageBytes(), 32 * 32 * 2);
}

TEST(BitmapExTest, DeviceBitmapsTopRowFirst)
{
    // Bottom row blue, top row red.
    const Bytes image = MakeImage(1, 2, 32, 0, {}, {255, 0, 0, 0, 0, 0, 255, 0});
    CBitmapEx bmp;
    bmp.LoadFromImage(image.data(), image.size());

    HBITMAP h32 = nullptr, h16 = nullptr;
    bmp.CreateDeviceBitmap(&h32);
    bmp.CreateDeviceBitmap565(&h16);
    ASSERT_NE(h32, nullptr);
    ASSERT_NE(h16, nullptr);
    BYTE bits32[8] = {}, bits16[4] = {};
    EXPECT_EQ(GetBitmapBits(h32, 8, bits32), 8);
    EXPECT_EQ(GetBitmapBits(h16, 4, bits16), 4);
    // The top row comes first, red and then blue, the reverse of the stored order. In 16 bits
    // these are 0xF800 and 0x001F, low byte first.
    EXPECT_EQ((Bytes(bits32, bits32 + 8)), (Bytes{0, 0, 255, 0, 255, 0, 0, 0}));
    EXPECT_EQ((Bytes(bits16, bits16 + 4)), (Bytes{0x00, 0xF8, 0x1F, 0x00}));
    // The object is left as it was, and a handle already there is never replaced.
    EXPECT_EQ(PixelAt(bmp, 0, 0), (Bytes{255, 0, 0, 0}));
    EXPECT_EQ(+bmp.GetInfoHeader().biBitCount, 32);
    // The call gets a copy of the handle, so h32 stays valid for the steps below whatever happens
    // to kept.
    HBITMAP kept = h32;
    bmp.CreateDeviceBitmap(&kept);
    EXPECT_EQ(kept, h32);

    CBitmapEx copy;
    copy.LoadFromBitmapHandle(h32);
    ASSERT_NE(copy.GetPixels(), nullptr);
    EXPECT_EQ(PixelAt(copy, 0, 0), (Bytes{255, 0, 0, 0})); // bottom row first again
    EXPECT_EQ(PixelAt(copy, 0, 1), (Bytes{0, 0, 255, 0}));
    ExpectInvariants(copy);
    // The caller owns the created bitmaps and deletes each once; kept is the same handle as h32
    // and is not deleted again.
    DeleteObject(h32);
    DeleteObject(h16);

    // A null handle loads nothing, and without a picture both create calls leave the handle null.
    CBitmapEx empty;
    HBITMAP none = nullptr;
    empty.LoadFromBitmapHandle(nullptr);
    empty.CreateDeviceBitmap(&none);
    empty.CreateDeviceBitmap565(&none);
    EXPECT_EQ(none, nullptr);
}
} // namespace
