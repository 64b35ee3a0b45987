#include "plugin/rfb/FramePicture.h"

#include <array>

namespace ORVA
{
namespace
{
// A device bitmap's limit on either side.
constexpr int kMaxPictureSide = 32767;

// One 8-bit value per channel value, so a pixel costs three lookups.
template <unsigned Max> constexpr std::array<std::uint8_t, Max + 1> ScaledChannel()
{
    // ConvertPixels' scaling, for 24 and 32-bit displays.
    std::array<std::uint8_t, Max + 1> table{};
    for (unsigned c = 0; c <= Max; ++c)
        table[c] = static_cast<std::uint8_t>(c * 255 / Max);
    return table;
}

template <unsigned Bits> constexpr std::array<std::uint8_t, (1u << Bits)> WidenedChannel()
{
    // How a 16-bit display shows a channel: its top bits repeated below it.
    std::array<std::uint8_t, (1u << Bits)> table{};
    for (unsigned c = 0; c < (1u << Bits); ++c)
        table[c] = static_cast<std::uint8_t>((c << (8 - Bits)) | (c >> (2 * Bits - 8)));
    return table;
}

constexpr auto kScaled5 = ScaledChannel<31>();
constexpr auto kScaled6 = ScaledChannel<63>();
constexpr auto kWidened5 = WidenedChannel<5>();
constexpr auto kWidened6 = WidenedChannel<6>();

void From16Bits(const RFBPixelFormat& format, int displayBitsPerPixel, const std::uint8_t* source,
                QImage& picture)
{
    // On a 16-bit display ConvertPixels swaps the two bytes whatever the format says, and the bitmap
    // reads the word little-endian: the pixel is the bytes read most significant first. Otherwise a
    // format declaring little-endian is read most significant byte first, one declaring big-endian
    // least significant first.
    const bool highByteFirst = displayBitsPerPixel == 16 || format.nBigEndian == 0;
    const auto& red = displayBitsPerPixel == 16 ? kWidened5 : kScaled5;
    const auto& green = displayBitsPerPixel == 16 ? kWidened6 : kScaled6;
    const int width = picture.width();
    for (int y = 0; y < picture.height(); ++y)
    {
        auto* out = reinterpret_cast<QRgb*>(picture.scanLine(y));
        const std::uint8_t* p = source + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 2;
        for (int x = 0; x < width; ++x, p += 2)
        {
            const unsigned v = highByteFirst ? (unsigned{p[0]} << 8) | p[1] : (unsigned{p[1]} << 8) | p[0];
            out[x] = qRgb(red[v >> 11], green[(v >> 5) & 63], red[v & 31]);
        }
    }
}

void FromSameDepth(std::span<const std::uint8_t> source, unsigned bytesPerPixel, QImage& picture)
{
    // ConvertPixels swaps every pair of bytes of the whole buffer (an odd last byte stays), and the
    // bitmap reads blue, green, red from each pixel's first three bytes.
    const std::size_t swapped = source.size() & ~std::size_t{1};
    auto at = [&](std::size_t k) { return k < swapped ? source[k ^ 1] : source[k]; };
    const int width = picture.width();
    std::size_t k = 0;
    for (int y = 0; y < picture.height(); ++y)
    {
        auto* out = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x, k += bytesPerPixel)
            out[x] = qRgb(at(k + 2), at(k + 1), at(k));
    }
}
} // namespace

bool ConvertsPixels(const RFBPixelFormat& format, int displayBitsPerPixel)
{
    const int bpp = format.nBitsPerPixel;
    return (bpp == 16 &&
            (displayBitsPerPixel == 32 || displayBitsPerPixel == 24 || displayBitsPerPixel == 15)) ||
           bpp == displayBitsPerPixel;
}

QImage MakeFramePicture(const RFBPixelFormat& format, int displayBitsPerPixel,
                        std::span<const std::uint8_t> pixels, int width, int height)
{
    const bool bitmapDepth =
        displayBitsPerPixel == 16 || displayBitsPerPixel == 24 || displayBitsPerPixel == 32;
    if (!bitmapDepth || !ConvertsPixels(format, displayBitsPerPixel) || width < 1 || height < 1 ||
        width > kMaxPictureSide || height > kMaxPictureSide)
        return {};
    const std::size_t needed =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * format.BytesPerPixel();
    if (pixels.size() < needed)
        return {};
    QImage picture(width, height, QImage::Format_RGB32);
    if (picture.isNull())
        return {};
    if (format.nBitsPerPixel == 16)
        From16Bits(format, displayBitsPerPixel, pixels.data(), picture);
    else
        FromSameDepth(pixels.first(needed), format.BytesPerPixel(), picture);
    return picture;
}
} // namespace ORVA
