#pragma once
#include "plugin/base/RfbWire.h"
#include "plugin/rfb/IDecoder.h"

namespace ORVA
{
// Raw encoding: width x height pixels of bits-per-pixel / 8 bytes, rows top to bottom.
class RawDecoder : public IDecoder
{
public:
    explicit RawDecoder(const RFBPixelFormat& format) : m_PixelFormat(format) {}
    // False for an empty rectangle, a zero depth, a size above kMaxRectangleBytes or a short read
    // (the output is then empty).
    bool Decode(DataReader& reader, std::vector<std::uint8_t>& output, std::uint16_t width,
                std::uint16_t height, std::uint16_t x, std::uint16_t y) override;

private:
    RFBPixelFormat m_PixelFormat;
};
} // namespace ORVA
