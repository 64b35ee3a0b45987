/*
 * Decodes a Hextile stream into raw pixel bytes by composing rectangles, with no shortcuts. Tiles
 * are read from left to right and top to bottom; each is painted with its background, covered by
 * its subrectangles in stream order and then blitted into the whole, whose pixels are extracted at
 * the end. Background and foreground carry over from tile to tile, so no tile can be decoded on
 * its own. A short read returns false before the output is touched.
 */
#include "tests/support/ReferenceHextileDecoder.h"

#include "plugin/base/RfbWire.h"
#include "plugin/rfb/RFBRectangle.h"

#include <algorithm>

namespace ORVA::Testing
{
bool ReferenceHextileDecode(DataReader& reader, std::vector<std::uint8_t>& output,
                            const RFBPixelFormat& format, std::uint16_t width, std::uint16_t height)
{
    const unsigned b = format.BytesPerPixel();
    if (format.nBitsPerPixel % 8 != 0 || b == 0 || b > 4)
        return false;
    RFBRectangle whole;
    whole.Init(0, 0, width, height, format, kEncodingRaw);
    // These live outside the tile loops: a tile without the matching bit uses the last colour
    // read.
    std::uint32_t background = 0, foreground = 0;
    for (unsigned ty = 0; ty < height; ty += 16)
    {
        // The last row and column are cut to what remains: a height of 40 gives tiles of 16, 16
        // and 8 lines.
        const auto th = static_cast<std::uint16_t>(std::min(16u, height - ty));
        for (unsigned tx = 0; tx < width; tx += 16)
        {
            const auto tw = static_cast<std::uint16_t>(std::min(16u, width - tx));
            std::uint8_t subencoding = 0;
            if (!reader.Read(&subencoding, 1))
                return false;
            RFBRectangle tile;
            if (subencoding & kHextileRaw)
            {
                std::vector<std::uint8_t> data(std::size_t{tw} * th * b);
                if (!reader.Read(data.data(), static_cast<unsigned>(data.size())))
                    return false;
                tile.Init(static_cast<std::uint16_t>(tx), static_cast<std::uint16_t>(ty), tw, th, format,
                          kEncodingRaw, data);
                whole.Blit(tile);
                // A raw tile reads no colours, whatever its other bits say, and leaves both
                // carried colours unchanged.
                continue;
            }
            if ((subencoding & kHextileBackgroundSpecified) && !reader.Read(&background, b))
                return false;
            if ((subencoding & kHextileForegroundSpecified) && !reader.Read(&foreground, b))
                return false;
            tile.Init(static_cast<std::uint16_t>(tx), static_cast<std::uint16_t>(ty), tw, th, format,
                      kEncodingRaw);
            tile.Fill(background);
            if (subencoding & kHextileAnySubrects)
            {
                std::uint8_t count = 0;
                if (!reader.Read(&count, 1))
                    return false;
                for (unsigned i = 0; i < count; ++i)
                {
                    std::uint32_t colour = foreground;
                    if (subencoding & kHextileSubrectsColoured)
                    {
                        // Cleared because fewer than four bytes may be read, which would leave
                        // foreground bits above them.
                        colour = 0;
                        if (!reader.Read(&colour, b))
                            return false;
                    }
                    std::uint8_t position = 0, size = 0;
                    if (!reader.Read(&position, 1) || !reader.Read(&size, 1))
                        return false;
                    RFBRectangle subrect;
                    // Position 0x21 with size 0x30 is a box 4 wide and 1 high, 2 right of and 1
                    // below the tile's corner.
                    subrect.Init(static_cast<std::uint16_t>(tx + (position >> 4)),
                                 static_cast<std::uint16_t>(ty + (position & 15)),
                                 static_cast<std::uint16_t>((size >> 4) + 1),
                                 static_cast<std::uint16_t>((size & 15) + 1), format, kEncodingRaw);
                    subrect.Fill(colour);
                    tile.Blit(subrect);
                }
            }
            whole.Blit(tile);
        }
    }
    return whole.ExtractPixels(output);
}
} // namespace ORVA::Testing
