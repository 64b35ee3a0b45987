#pragma once
// The picture a frame of raw pixels shows on the local display, made from the frame's bytes in one
// pass: the colours ConvertPixels, a device bitmap of the display's depth and its drawing give together
// (a 16-bit display widens 5-6-5 by repeating the top bits, 24 and 32 bits scale each channel to
// 0..255), without the intermediate buffers.
#include "plugin/base/RfbWire.h"
#include "plugin/rfb/RFBRectangle.h"

#include <QImage>

#include <cstdint>
#include <span>

namespace ORVA
{
// Whether ConvertPixels converts this format for this display; a frame it does not convert holds a
// device image.
bool ConvertsPixels(const RFBPixelFormat& format, int displayBitsPerPixel);

// A Format_RGB32 picture of width x height from `pixels` (rows top to bottom, no padding, the
// format's bits per pixel). Null when ConvertsPixels is false, the display depth is not 16, 24 or 32,
// a side is outside what a device bitmap takes (1..32767), or `pixels` holds fewer bytes than the
// picture needs.
QImage MakeFramePicture(const RFBPixelFormat& format, int displayBitsPerPixel,
                        std::span<const std::uint8_t> pixels, int width, int height);
// Makes the areas of `picture` (one MakeFramePicture made for this format and display, of the
// frame's sides) anew from the frame's `pixels`, each pixel exactly as MakeFramePicture makes it;
// areas are cut to the picture. False, and the picture untouched, when MakeFramePicture would give
// null, and for three-byte pixels (whose conversion reaches across pixels).
bool UpdateFramePicture(const RFBPixelFormat& format, int displayBitsPerPixel,
                        std::span<const std::uint8_t> pixels, std::span<const FrameArea> areas,
                        QImage& picture);
} // namespace ORVA
