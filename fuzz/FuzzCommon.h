#pragma once
// Shared set-up of the fuzz targets: a receive over the input, a check that traps, quiet standard output
// (the device-image traces) and the choice of model and pixel format from the first input bytes.
#include "plugin/base/Settings.h"
#include "plugin/rfb/PixelFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace ORVA::Fuzz
{
// A receive that hands out the input in order and fails once it is used up.
struct MemoryReceive
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool operator()(std::span<BYTE> out)
    {
        if (out.size() > size - pos)
            return false;
        if (!out.empty())
            std::memcpy(out.data(), data + pos, out.size());
        pos += out.size();
        return true;
    }
};

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

inline void Quiet()
{
    std::FILE* f = std::freopen("/dev/null", "w", stdout);
    (void)f;
}

struct Model
{
    int nDeviceType;
    unsigned nWidth, nHeight; // framebuffer
};
inline Model PickModel(std::uint8_t b)
{
    static constexpr Model kModels[] = {{3815, 240, 255}, {4700, 240, 255}, {6430, 240, 80},
                                        {6450, 240, 160}, {6460, 240, 160}, {6475, 320, 240},
                                        {3815, 240, 320}, {9999, 240, 320}};
    return kModels[b % (sizeof kModels / sizeof kModels[0])];
}

inline RFBPixelFormat PickFormat(std::uint8_t b)
{
    static constexpr std::uint8_t kBits[] = {16, 8, 32, 24, 0, 12, 255, 16};
    RFBPixelFormat f = RFBPixelFormat::Rgb565((b >> 3) & 1);
    f.nBitsPerPixel = kBits[b % 8];
    return f;
}
} // namespace ORVA::Fuzz
