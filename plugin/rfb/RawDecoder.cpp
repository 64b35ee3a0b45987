#include "plugin/rfb/RawDecoder.h"

#include "plugin/rfb/RFBRectangle.h"

namespace ORVA
{
bool RawDecoder::Decode(DataReader& reader, std::vector<std::uint8_t>& output, std::uint16_t width,
                        std::uint16_t height, std::uint16_t, std::uint16_t)
{
    const unsigned bpp = m_PixelFormat.nBitsPerPixel;
    if (width == 0 || height == 0 || bpp == 0)
        return false;
    const std::optional<std::size_t> n = RectangleBytes(width, height, bpp);
    if (!n)
    {
        output.clear();
        return false;
    }
    // Resizing to the size it already has writes nothing, so a reused buffer costs one copy.
    output.resize(*n);
    if (!reader.Read(output.data(), static_cast<unsigned>(*n)))
    {
        output.clear();
        return false;
    }
    return true;
}
} // namespace ORVA
