#pragma once
#include "plugin/base/RfbWire.h"
#include "plugin/rfb/IDecoder.h"

#include <cstddef>
#include <optional>

namespace ORVA
{
// Hextile encoding, decoded as the model table says for the device type: the raw-pixel models compose
// the tiles into raw pixel bytes; the device-image models draw them into a device image.
class HextileDecoder : public IDecoder
{
public:
    HextileDecoder(const RFBPixelFormat& format, int deviceType)
        : m_nDeviceType(deviceType), m_PixelFormat(format)
    {
    }
    // Whether Decode reads Hextile of this pixel format on this device type: device images take any
    // format, composing whole bytes of 8 to 32 bits, codes outside the model table none.
    static bool Decodes(const RFBPixelFormat& format, int deviceType);
    // How far a walk of a rectangle's tile headers has got: the next tile and the bytes before it.
    struct Walk
    {
        unsigned nTile = 0;
        std::size_t nBytes = 0;
    };
    // The bytes of a width x height Hextile rectangle whose data starts `offset` bytes into what the
    // reader holds, found by walking the tile headers only (as many bytes as Decode reads, none when
    // it would refuse the size before reading), so the rectangle can be decoded once it is all here.
    // Nothing when the reader is Waiting for a tile header or has failed; `walk` then says where the
    // next call goes on, so bytes that trickle in are walked once. Decodes() must hold.
    static std::optional<std::size_t> EncodedBytes(DataReader& reader, std::size_t offset,
                                                   const RFBPixelFormat& format, int deviceType,
                                                   unsigned width, unsigned height, Walk& walk);
    // Composing: on success the output holds width x height pixels; on failure it is left as it was.
    // Fails on a failed read, a pixel size other than 8, 16, 24 or 32 bits, or a size above
    // kMaxRectangleBytes.
    bool Decode(DataReader& reader, std::vector<std::uint8_t>& output, std::uint16_t width,
                std::uint16_t height, std::uint16_t x, std::uint16_t y) override;

private:
    bool Compose(DataReader& reader, std::vector<std::uint8_t>& output, unsigned width, unsigned height);

    int m_nDeviceType;
    RFBPixelFormat m_PixelFormat;
};
} // namespace ORVA
