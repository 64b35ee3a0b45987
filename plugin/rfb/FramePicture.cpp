#include "plugin/rfb/FramePicture.h"

#include <algorithm>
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

// Every 16-bit value's colour, one lookup a pixel: for a 16-bit display and for the others. Made by
// the compiler, so the tables are read-only data every phone process shares.
using ColourTable = std::array<QRgb, 65536>;
template <class Channel> constexpr ColourTable MakeColourTable(const Channel& red, const auto& green)
{
    ColourTable table{};
    for (unsigned v = 0; v < 65536; ++v)
        table[v] = qRgb(red[v >> 11], green[(v >> 5) & 63], red[v & 31]);
    return table;
}
constexpr ColourTable kWidenedColours = MakeColourTable(kWidened5, kWidened6);
constexpr ColourTable kScaledColours = MakeColourTable(kScaled5, kScaled6);

const ColourTable& ColoursOf16Bits(bool widened)
{
    return widened ? kWidenedColours : kScaledColours;
}

void From16Bits(const RFBPixelFormat& format, int displayBitsPerPixel, const std::uint8_t* source,
                const FrameArea& area, QImage& picture)
{
    // On a 16-bit display ConvertPixels swaps the two bytes whatever the format says, and the bitmap
    // reads the word little-endian: the pixel is the bytes read most significant first. Otherwise a
    // format declaring little-endian is read most significant byte first, one declaring big-endian
    // least significant first.
    const bool highByteFirst = displayBitsPerPixel == 16 || format.nBigEndian == 0;
    const ColourTable& colours = ColoursOf16Bits(displayBitsPerPixel == 16);
    const auto width = static_cast<std::size_t>(picture.width());
    for (int y = area.y; y < area.y + area.height; ++y)
    {
        auto* out = reinterpret_cast<QRgb*>(picture.scanLine(y));
        const std::uint8_t* p = source + (static_cast<std::size_t>(y) * width + area.x) * 2;
        for (int x = area.x; x < area.x + area.width; ++x, p += 2)
            out[x] = colours[highByteFirst ? (unsigned{p[0]} << 8) | p[1] : (unsigned{p[1]} << 8) | p[0]];
    }
}

void FromSameDepth(std::span<const std::uint8_t> source, unsigned bytesPerPixel, const FrameArea& area,
                   QImage& picture)
{
    // ConvertPixels swaps every pair of bytes of the whole buffer (an odd last byte stays), and the
    // bitmap reads blue, green, red from each pixel's first three bytes.
    const std::size_t swapped = source.size() & ~std::size_t{1};
    auto at = [&](std::size_t k) { return k < swapped ? source[k ^ 1] : source[k]; };
    const auto width = static_cast<std::size_t>(picture.width());
    for (int y = area.y; y < area.y + area.height; ++y)
    {
        auto* out = reinterpret_cast<QRgb*>(picture.scanLine(y));
        std::size_t k = (static_cast<std::size_t>(y) * width + area.x) * bytesPerPixel;
        for (int x = area.x; x < area.x + area.width; ++x, k += bytesPerPixel)
            out[x] = qRgb(at(k + 2), at(k + 1), at(k));
    }
}

// Whether a picture of these sides can be made for this format and display, and the bytes it reads.
std::size_t PictureBytes(const RFBPixelFormat& format, int displayBitsPerPixel, int width, int height)
{
    const bool bitmapDepth =
        displayBitsPerPixel == 16 || displayBitsPerPixel == 24 || displayBitsPerPixel == 32;
    if (!bitmapDepth || !ConvertsPixels(format, displayBitsPerPixel) || width < 1 || height < 1 ||
        width > kMaxPictureSide || height > kMaxPictureSide)
        return 0;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * format.BytesPerPixel();
}

void Convert(const RFBPixelFormat& format, int displayBitsPerPixel, std::span<const std::uint8_t> pixels,
             const FrameArea& area, QImage& picture)
{
    if (format.nBitsPerPixel == 16)
        From16Bits(format, displayBitsPerPixel, pixels.data(), area, picture);
    else
        FromSameDepth(pixels, format.BytesPerPixel(), area, picture);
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
    const std::size_t needed = PictureBytes(format, displayBitsPerPixel, width, height);
    if (needed == 0 || pixels.size() < needed)
        return {};
    QImage picture(width, height, QImage::Format_RGB32);
    if (picture.isNull())
        return {};
    Convert(format, displayBitsPerPixel, pixels.first(needed), FrameArea{0, 0, width, height}, picture);
    return picture;
}

bool UpdateFramePicture(const RFBPixelFormat& format, int displayBitsPerPixel,
                        std::span<const std::uint8_t> pixels, std::span<const FrameArea> areas,
                        QImage& picture)
{
    const int width = picture.width(), height = picture.height();
    const std::size_t needed = PictureBytes(format, displayBitsPerPixel, width, height);
    // Three-byte pixels: the byte pairs ConvertPixels swaps reach across pixels.
    if (needed == 0 || pixels.size() < needed || format.BytesPerPixel() % 2 != 0 ||
        picture.format() != QImage::Format_RGB32)
        return false;
    for (const FrameArea& area : areas)
    {
        const int left = std::max(area.x, 0), top = std::max(area.y, 0);
        const int right = std::min(area.x + area.width, width),
                  bottom = std::min(area.y + area.height, height);
        if (left < right && top < bottom)
            Convert(format, displayBitsPerPixel, pixels.first(needed),
                    FrameArea{left, top, right - left, bottom - top}, picture);
    }
    return true;
}
} // namespace ORVA
