// The picture made in one pass from a raw frame against the way it was made before: ConvertPixels,
// rows padded for a device bitmap, CreateBitmap, BitmapToImage. Every colour a 16-bit pixel can hold,
// in both declared byte orders, on each display depth, and the same-depth formats with odd widths
// (where the pair swap crosses pixels and rows need padding).
#include "plugin/rfb/FramePicture.h"
#include "platform/Bitmap.h"
#include "plugin/rfb/RFBRectangle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace ORVA;

namespace
{
using Bytes = std::vector<std::uint8_t>;

RFBPixelFormat FormatOf(int bitsPerPixel, int bigEndian)
{
    RFBPixelFormat format = RFBPixelFormat::Rgb565(bigEndian != 0);
    format.nBitsPerPixel = static_cast<std::uint8_t>(bitsPerPixel);
    return format;
}

// The picture as the controller used to make it; null where it made none.
QImage ThroughABitmap(const RFBPixelFormat& format, int depth, Bytes pixels, int width, int height)
{
    if (!ConvertPixels(format, depth, pixels))
        return {};
    const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(depth / 8);
    const std::size_t padded = (row + 1) & ~std::size_t{1};
    Bytes rows(padded * static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y)
        std::memcpy(rows.data() + y * padded, pixels.data() + y * row, row);
    HBITMAP bitmap = CreateBitmap(width, height, 1, static_cast<UINT>(depth), rows.data());
    QImage image = BitmapToImage(bitmap).copy();
    DeleteObject(bitmap);
    return image;
}

void ExpectSameBytes(const QImage& made, const QImage& before)
{
    ASSERT_FALSE(before.isNull());
    ASSERT_FALSE(made.isNull());
    ASSERT_EQ(made.format(), before.format());
    ASSERT_EQ(made.size(), before.size());
    for (int y = 0; y < made.height(); ++y)
        ASSERT_EQ(std::memcmp(made.constScanLine(y), before.constScanLine(y), 4 * made.width()), 0)
            << "row " << y;
}

struct PictureCase
{
    const char* name;
    int bitsPerPixel;
    int bigEndian;
    int depth;
    int width;
};

class FramePictureTest : public ::testing::TestWithParam<PictureCase>
{
};

TEST_P(FramePictureTest, SameBytesAsThroughADeviceBitmap)
{
    const PictureCase& c = GetParam();
    const RFBPixelFormat format = FormatOf(c.bitsPerPixel, c.bigEndian);
    const int bytesPerPixel = c.bitsPerPixel / 8;
    // 16 bits: every value (all of them but a few at odd widths); otherwise a spread of bytes.
    const int height = c.bitsPerPixel == 16 ? 65536 / c.width : 7;
    Bytes pixels(static_cast<std::size_t>(c.width) * height * bytesPerPixel);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = c.bitsPerPixel == 16
                        ? static_cast<std::uint8_t>(i % 2 == 0 ? (i / 2) >> 8 : (i / 2) & 0xFF)
                        : static_cast<std::uint8_t>(i * 37 + 11);
    ExpectSameBytes(MakeFramePicture(format, c.depth, pixels, c.width, height),
                    ThroughABitmap(format, c.depth, pixels, c.width, height));
}

// Changed in place, area by area: the same bytes as a picture made whole from the changed pixels
// (three-byte pixels are refused and their picture left as it was).
TEST_P(FramePictureTest, ChangedAreasMadeInPlaceAreTheWholePicturesBytes)
{
    const PictureCase& c = GetParam();
    const RFBPixelFormat format = FormatOf(c.bitsPerPixel, c.bigEndian);
    const int bytesPerPixel = c.bitsPerPixel / 8;
    const int width = c.width, height = 9;
    Bytes pixels(static_cast<std::size_t>(width) * height * bytesPerPixel);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
    QImage picture = MakeFramePicture(format, c.depth, pixels, width, height);
    ASSERT_FALSE(picture.isNull());
    const std::vector<FrameArea> areas = {{width - 1, 0, 1, height}, {0, 3, width, 2}, {1, 7, 40, 40}};
    for (const FrameArea& a : areas)
        for (int y = a.y; y < std::min(a.y + a.height, height); ++y)
            for (int x = a.x; x < std::min(a.x + a.width, width); ++x)
                for (int b = 0; b < bytesPerPixel; ++b)
                    pixels[(static_cast<std::size_t>(y) * width + x) * bytesPerPixel + b] ^= 0xA5;
    const QImage before = picture.copy();
    const bool updated = UpdateFramePicture(format, c.depth, pixels, areas, picture);
    EXPECT_EQ(updated, bytesPerPixel != 3);
    ExpectSameBytes(picture, updated ? MakeFramePicture(format, c.depth, pixels, width, height) : before);
}

INSTANTIATE_TEST_SUITE_P(Depths, FramePictureTest,
                         ::testing::Values(PictureCase{"Declared_little_on_32", 16, 0, 32, 256},
                                           PictureCase{"Declared_big_on_32", 16, 1, 32, 256},
                                           PictureCase{"Declared_little_on_24", 16, 0, 24, 256},
                                           PictureCase{"Declared_big_on_24", 16, 1, 24, 256},
                                           PictureCase{"Declared_little_on_16", 16, 0, 16, 256},
                                           PictureCase{"Declared_big_on_16", 16, 1, 16, 256},
                                           PictureCase{"Odd_width_on_24", 16, 0, 24, 3},
                                           PictureCase{"Same_depth_24_odd_width", 24, 0, 24, 5},
                                           PictureCase{"Same_depth_32", 32, 0, 32, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FramePictureTest, ConvertsWhereConvertPixelsDoesAndNothingElse)
{
    for (int bits : {8, 16, 24, 32})
        for (int depth : {8, 15, 16, 24, 32})
        {
            Bytes scratch(8, 0x5A);
            EXPECT_EQ(ConvertsPixels(FormatOf(bits, 0), depth),
                      ConvertPixels(FormatOf(bits, 0), depth, scratch))
                << bits << " -> " << depth;
        }
}

TEST(FramePictureTest, NoPictureFromTooFewBytesOrWhatABitmapCannotHold)
{
    const RFBPixelFormat format = FormatOf(16, 0);
    const Bytes pixels(2 * 4 * 3, 0xFF);
    EXPECT_FALSE(MakeFramePicture(format, 32, pixels, 4, 3).isNull());
    EXPECT_TRUE(MakeFramePicture(format, 32, std::span(pixels).first(pixels.size() - 1), 4, 3).isNull());
    EXPECT_TRUE(MakeFramePicture(format, 15, pixels, 4, 3).isNull()); // no 15-bit device bitmap
    EXPECT_TRUE(MakeFramePicture(format, 32, pixels, 0, 3).isNull());
    EXPECT_TRUE(MakeFramePicture(FormatOf(8, 0), 32, pixels, 4, 3).isNull()); // a device image
}
} // namespace
