#pragma once
// Builders of Hextile byte fixtures and the pixel formats the tests use.
#include "plugin/base/RfbWire.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ORVA::Testing
{
using Bytes = std::vector<std::uint8_t>;

// 16-bit 5-6-5 big-endian: what the recorded stream and the raw-pixel models use.
inline RFBPixelFormat Format16()
{
    return RFBPixelFormat::Rgb565(true);
}
inline RFBPixelFormat FormatBits(std::uint8_t bitsPerPixel)
{
    // Only the pixel size changes; the 5-6-5 layout and the byte order stay, which is enough where
    // pixels are just copied.
    RFBPixelFormat f = Format16();
    f.nBitsPerPixel = bitsPerPixel;
    return f;
}

struct Subrect
{
    std::uint8_t nPosition;
    std::uint8_t nSize;
    Bytes colour = {}; // only with SubrectsColoured
};

// Appends tiles to a byte stream in the order the decoder reads them.
class HextileWriter
{
public:
    HextileWriter& Raw(const Bytes& pixels)
    {
        m_Bytes.push_back(kHextileRaw);
        Append(pixels);
        return *this;
    }
    HextileWriter& Tile(std::uint8_t subencoding, const Bytes& background = {}, const Bytes& foreground = {},
                        std::initializer_list<Subrect> subrects = {})
    {
        m_Bytes.push_back(subencoding);
        Append(background);
        Append(foreground);
        if (subencoding & kHextileAnySubrects)
        {
            // The count is one byte, so a tile can take at most 255 subrectangles.
            m_Bytes.push_back(static_cast<std::uint8_t>(subrects.size()));
            for (const Subrect& s : subrects)
            {
                Append(s.colour);
                m_Bytes.push_back(s.nPosition);
                m_Bytes.push_back(s.nSize);
            }
        }
        return *this;
    }
    HextileWriter& Byte(std::uint8_t b)
    {
        m_Bytes.push_back(b);
        return *this;
    }
    // The reference lives only as long as the writer; tests that use a temporary writer copy the
    // bytes in the same expression.
    const Bytes& Get() const { return m_Bytes; }

private:
    void Append(const Bytes& b) { m_Bytes.insert(m_Bytes.end(), b.begin(), b.end()); }
    Bytes m_Bytes;
};

inline Bytes Repeat(const Bytes& pixel, std::size_t count)
{
    Bytes out;
    for (std::size_t i = 0; i < count; ++i)
        out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

inline std::uint64_t Fnv1a64(const std::uint8_t* data, std::size_t size)
{
    // Xor comes before the multiplication, which makes this FNV-1a and not FNV-1. The product
    // wraps at 64 bits by design.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i)
    {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}
} // namespace ORVA::Testing
