#pragma once
// Hextile for the device-image models: tiles are drawn into an image of the phone's whole screen in
// the layout of a bitmap file (file header, info header, grey palette, bottom-up rows), with debug
// traces on standard output. Runs on the thread that reads the update; each decode owns its image.
#include "plugin/base/DeviceModels.h"
#include "plugin/control/DataReader.h"

#include <cstdint>
#include <vector>

namespace ORVA
{
// A device image starts as a bitmap file does: a file header, then an info header.
inline constexpr unsigned kDeviceImageFileHeaderBytes = 14;
inline constexpr unsigned kDeviceImageInfoHeaderBytes = 40;
inline constexpr unsigned kDeviceImageHeaderBytes = kDeviceImageFileHeaderBytes + kDeviceImageInfoHeaderBytes;

struct DeviceImageGeometry
{
    unsigned nWidth;
    unsigned nHeight;
    unsigned nBitsPerPixel;
    unsigned nBytesPerPixel;
    unsigned nRowStride;
    unsigned nPaletteBytes;
    unsigned nPixelAreaBytes;
    unsigned TotalBytes() const { return kDeviceImageHeaderBytes + nPaletteBytes + nPixelAreaBytes; }
};
DeviceImageGeometry GetDeviceImageGeometry(EDeviceImageKind kind);

// The headers, the 16-entry grey palette (grey kinds) and a pixel area of 0xFF bytes.
std::vector<std::uint8_t> CreateDeviceImage(EDeviceImageKind kind);

// Draws a block of width x height pixels (bytes per pixel of the kind, rows top to bottom) at screen
// position (x, y); pixels outside the screen are skipped. Flags bit 2 traces a redraw.
void sendTile(std::vector<std::uint8_t>& image, EDeviceImageKind kind, const std::uint8_t* block, int x,
              int y, int width, int height, int flags);

// The tile loop over a rectangle of width x height placed at (0, 0). Returns 0 (grey 240 x 160,
// colour) or 1 (grey 240 x 80) with the image's first bytes in `output`, -1 on a failed read, -13
// when the update loop did not complete.
int DecodeDeviceImage(DataReader& reader, std::vector<std::uint8_t>& output, std::uint16_t width,
                      std::uint16_t height, EDeviceImageKind kind);
} // namespace ORVA
