#pragma once
// RFB pixel formats and the two encodings the server writes: Raw and Hextile. Pixel values are
// prepared per screen kind and written with a fixed size and byte order.
#include <QImage>

#include <cstdint>
#include <span>
#include <vector>

namespace AppServer
{
struct PIXEL_FORMAT
{
    std::uint8_t nBitsPerPixel = 16;
    std::uint8_t nDepth = 16;
    bool bBigEndian = false;
    bool bTrueColour = true;
    std::uint16_t nRedMax = 31, nGreenMax = 63, nBlueMax = 31;
    std::uint8_t nRedShift = 11, nGreenShift = 5, nBlueShift = 0;

    // The 16 bytes of the wire record (three padding bytes at the end).
    void AppendTo(std::vector<std::uint8_t>& out) const;
    static PIXEL_FORMAT FromWire(std::span<const std::uint8_t> sixteen);
    // Formats we can write true-colour pixels in: 16 or 32 bits, maxima that fit their shifts.
    bool IsUsableTrueColour() const;
    bool operator==(const PIXEL_FORMAT&) const = default;
};

// What the device-image models' ServerInit declares: 8 bits per pixel, which the client cannot
// convert, so it takes the frames as device images.
PIXEL_FORMAT DeviceImageFormat();

// How each pixel value is written: its byte count and order.
struct PIXEL_WRITER
{
    int nBytes = 2;
    bool bBigEndian = false;
    void Write(std::vector<std::uint8_t>& out, std::uint32_t value) const;
};

// A rectangle of prepared pixel values, row by row.
struct PIXEL_BLOCK
{
    int nWidth = 0;
    int nHeight = 0;
    std::vector<std::uint32_t> values;
    std::uint32_t At(int x, int y) const { return values[static_cast<std::size_t>(y) * nWidth + x]; }
};

// Raw pixel values of an image region in a true-colour format.
PIXEL_BLOCK TrueColourBlock(const QImage& image, int x, int y, int w, int h, const PIXEL_FORMAT& format);
// Grey palette indices 0..15 of an image region.
PIXEL_BLOCK GreyBlock(const QImage& image, int x, int y, int w, int h);
// 0xRRGGBB per pixel of an image region.
PIXEL_BLOCK ColourBlock(const QImage& image, int x, int y, int w, int h);

void EncodeRaw(const PIXEL_BLOCK& block, const PIXEL_WRITER& writer, std::vector<std::uint8_t>& out);
// Hextile: per 16 x 16 tile a background, a foreground and subrectangles where they are smaller than
// the raw tile, the raw tile otherwise. Every tile with subrectangles has at least one, so the device
// image decoders always complete their redraw state on the last tile.
void EncodeHextile(const PIXEL_BLOCK& block, const PIXEL_WRITER& writer, std::vector<std::uint8_t>& out);

inline constexpr std::int32_t kEncodingRaw = 0;
inline constexpr std::int32_t kEncodingHextile = 5;
} // namespace AppServer
