#pragma once
// The RFB pixel format record: 16 bytes in wire order, maxima held in host order.
#include "plugin/rfb/RfbConstants.h"

#include <cstdint>
#include <cstring>

namespace ORVA
{
struct RFBPixelFormat
{
    std::uint8_t nBitsPerPixel = 0;
    std::uint8_t nDepth = 0;
    std::uint8_t nBigEndian = 0;
    std::uint8_t nTrueColour = 0;
    std::uint16_t nRedMax = 0;
    std::uint16_t nGreenMax = 0;
    std::uint16_t nBlueMax = 0;
    std::uint8_t nRedShift = 0;
    std::uint8_t nGreenShift = 0;
    std::uint8_t nBlueShift = 0;
    std::uint8_t nPadding[3] = {0, 0, 0};

    static constexpr std::size_t kWireSize = 16;

    // From the 16 wire bytes (ServerInit, SetPixelFormat).
    static RFBPixelFormat FromWire(const std::uint8_t* p)
    {
        RFBPixelFormat f;
        f.nBitsPerPixel = p[0];
        f.nDepth = p[1];
        f.nBigEndian = p[2];
        f.nTrueColour = p[3];
        f.nRedMax = ReadBE16(p + 4);
        f.nGreenMax = ReadBE16(p + 6);
        f.nBlueMax = ReadBE16(p + 8);
        f.nRedShift = p[10];
        f.nGreenShift = p[11];
        f.nBlueShift = p[12];
        std::memcpy(f.nPadding, p + 13, 3);
        return f;
    }
    void ToWire(std::uint8_t* p) const
    {
        p[0] = nBitsPerPixel;
        p[1] = nDepth;
        p[2] = nBigEndian;
        p[3] = nTrueColour;
        WriteBE16(p + 4, nRedMax);
        WriteBE16(p + 6, nGreenMax);
        WriteBE16(p + 8, nBlueMax);
        p[10] = nRedShift;
        p[11] = nGreenShift;
        p[12] = nBlueShift;
        std::memcpy(p + 13, nPadding, 3);
    }
    unsigned BytesPerPixel() const { return nBitsPerPixel / 8u; }

    // 16-bit true colour 5-6-5 (red 11, green 5, blue 0), in the given byte order: what the phone asks
    // the server for, and what ServerInit declares for the raw-pixel models (little-endian).
    static RFBPixelFormat Rgb565(bool bigEndian)
    {
        RFBPixelFormat f;
        f.nBitsPerPixel = 16;
        f.nDepth = 16;
        f.nBigEndian = bigEndian ? 1 : 0;
        f.nTrueColour = 1;
        f.nRedMax = 31;
        f.nGreenMax = 63;
        f.nBlueMax = 31;
        f.nRedShift = 11;
        f.nGreenShift = 5;
        f.nBlueShift = 0;
        return f;
    }
    bool operator==(const RFBPixelFormat&) const = default;
};
static_assert(sizeof(RFBPixelFormat) == RFBPixelFormat::kWireSize);
} // namespace ORVA
