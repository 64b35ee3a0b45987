#pragma once
// Shared set-up of the fuzz targets: a check that traps, quiet standard output
// (the device-image traces) and the choice of model and pixel format from the first input bytes.
#include "plugin/base/RfbWire.h"
#include "plugin/base/Settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace ORVA::Fuzz
{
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
// Every row of the model table, the full-screen form of the models that have one, and a code outside
// the table.
inline Model PickModel(std::uint8_t b)
{
    constexpr std::size_t kRows = std::size(kDeviceModels);
    constexpr std::size_t kChoices = kRows + 2;
    const std::size_t at = b % kChoices;
    if (at < kRows)
        return {kDeviceModels[at].nCode, unsigned(kDeviceModels[at].nWidth),
                unsigned(kDeviceModels[at].nHeight)};
    if (at == kRows)
    {
        const DeviceModel model = GetDeviceModel(kDefaultDeviceType, true);
        return {model.nCode, unsigned(model.nWidth), unsigned(model.nHeight)};
    }
    return {9999, unsigned(kOtherDeviceModel.nWidth), unsigned(kOtherDeviceModel.nHeight)};
}

inline RFBPixelFormat PickFormat(std::uint8_t b)
{
    static constexpr std::uint8_t kBits[] = {16, 8, 32, 24, 0, 12, 255, 16};
    RFBPixelFormat f = RFBPixelFormat::Rgb565((b >> 3) & 1);
    f.nBitsPerPixel = kBits[b % 8];
    return f;
}
} // namespace ORVA::Fuzz
