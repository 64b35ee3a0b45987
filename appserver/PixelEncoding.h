#pragma once
// The two encodings the server writes, Raw and Hextile, and the pixel formats it writes them in.
// Pixel values are prepared per screen kind and written with a fixed size and byte order.
#include "plugin/base/RfbWire.h"

#include <QImage>

#include <cstdint>
#include <span>
#include <vector>

namespace AppServer
{
using ORVA::RFBPixelFormat;

// The 16 bytes of the wire record, appended.
void AppendPixelFormat(std::vector<std::uint8_t>& out, const RFBPixelFormat& format);
// Formats we can write true-colour pixels in: 16 or 32 bits, maxima that fit their shifts.
bool IsUsableTrueColour(const RFBPixelFormat& format);

// What the device-image models' ServerInit declares: 8 bits per pixel, which the client cannot
// convert, so it takes the frames as device images.
RFBPixelFormat DeviceImageFormat();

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
PIXEL_BLOCK TrueColourBlock(const QImage& image, int x, int y, int w, int h, const RFBPixelFormat& format);
// Grey palette indices 0..15 of an image region.
PIXEL_BLOCK GreyBlock(const QImage& image, int x, int y, int w, int h);
// 0xRRGGBB per pixel of an image region.
PIXEL_BLOCK ColourBlock(const QImage& image, int x, int y, int w, int h);

void EncodeRaw(const PIXEL_BLOCK& block, const PIXEL_WRITER& writer, std::vector<std::uint8_t>& out);
// Hextile: per 16 x 16 tile a background, a foreground and subrectangles where they are smaller than
// the raw tile, the raw tile otherwise. Every tile with subrectangles has at least one, so the device
// image decoders always complete their redraw state on the last tile.
void EncodeHextile(const PIXEL_BLOCK& block, const PIXEL_WRITER& writer, std::vector<std::uint8_t>& out);
} // namespace AppServer
