#include "plugin/rfb/HextileDecoder.h"

#include "plugin/base/RfbWire.h"
#include "plugin/rfb/DeviceImage.h"
#include "plugin/rfb/RFBRectangle.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace ORVA
{
namespace
{
// Whole bytes only: a colour is kept in 32 bits, and a zero pixel size would decode nothing and report
// success.
bool ComposesPixels(const RFBPixelFormat& format)
{
    const unsigned bits = format.nBitsPerPixel;
    return bits % 8 == 0 && bits != 0 && bits <= 32;
}

constexpr unsigned kTile = kHextileTileSize;
// Largest run of bytes read at once: all subrectangles of a tile (255 of at most 4 + 2 bytes), or a raw
// tile of 16 x 16 pixels of at most 4 bytes.
constexpr unsigned kMaxTileRead = 255 * (4 + 2);
static_assert(kMaxTileRead >= kTile * kTile * 4);

// Sixteen bytes of one colour repeated; any pixel-aligned window of it is the same bytes.
template <unsigned B> struct Pattern
{
    std::uint8_t bytes[16];
    explicit Pattern(const std::uint8_t* colour)
    {
        if constexpr (B == 1)
        {
            std::memset(bytes, colour[0], sizeof bytes);
        }
        else if constexpr (B == 2 || B == 4)
        {
            // Broadcast with one multiply: this runs for every coloured subrectangle.
            std::conditional_t<B == 2, std::uint16_t, std::uint32_t> pixel;
            std::memcpy(&pixel, colour, B);
            const std::uint64_t word = pixel * (B == 2 ? 0x0001000100010001ull : 0x0000000100000001ull);
            std::memcpy(bytes, &word, 8);
            std::memcpy(bytes + 8, &word, 8);
        }
        else
        {
            for (unsigned i = 0; i < sizeof bytes; ++i)
                bytes[i] = colour[i % B];
        }
    }
};

template <unsigned N> inline void Store(std::uint8_t* dst, const std::uint8_t* src)
{
    std::memcpy(dst, src, N); // one fixed-size store
}

// Writes n bytes (at most one 16-pixel row, a whole number of pixels) of the pattern with a few
// possibly overlapping fixed-size stores instead of a loop per pixel. Overlaps land on pixel
// boundaries because 16 is a multiple of the pixel size.
template <unsigned B> inline void FillRow(std::uint8_t* dst, unsigned n, const Pattern<B>& pattern)
{
    const std::uint8_t* p = pattern.bytes;
    if constexpr (B == 3)
    {
        for (unsigned i = 0; i < n; i += 3)
            std::memcpy(dst + i, p, 3);
    }
    else if (n >= 16)
    {
        Store<16>(dst, p);
        if (n > 32)
            Store<16>(dst + 16, p);
        if (n > 48)
            Store<16>(dst + 32, p);
        if (n > 16)
            Store<16>(dst + n - 16, p);
    }
    else if (n >= 8)
    {
        Store<8>(dst, p);
        Store<8>(dst + n - 8, p);
    }
    else if (n >= 4)
    {
        Store<4>(dst, p);
        Store<4>(dst + n - 4, p);
    }
    else if (n >= 2)
    {
        Store<2>(dst, p);
        Store<2>(dst + n - 2, p);
    }
    else if (n == 1)
    {
        dst[0] = p[0];
    }
}

template <unsigned B>
inline void FillRect(std::uint8_t* dst, std::size_t stride, unsigned w, unsigned h, const Pattern<B>& pattern)
{
    const unsigned n = w * B;
    for (unsigned r = 0; r < h; ++r, dst += stride)
        FillRow<B>(dst, n, pattern);
}

// Tiles are written straight into the output: each tile's background, then its subrectangles clipped
// to the tile, then the next tile. Every pixel of the rectangle belongs to exactly one tile, so this
// gives the same bytes as building every tile and subrectangle as a rectangle and copying it up.
template <unsigned B>
bool ComposeTiles(DataReader& reader, std::uint8_t* out, unsigned width, unsigned height)
{
    const std::size_t stride = std::size_t{width} * B;
    std::uint8_t background[4] = {}, foreground[4] = {};
    Pattern<B> backgroundPattern(background), foregroundPattern(foreground);
    std::uint8_t buffer[kMaxTileRead];
    for (unsigned ty = 0; ty < height; ty += kTile)
    {
        const unsigned th = std::min(kTile, height - ty);
        for (unsigned tx = 0; tx < width; tx += kTile)
        {
            const unsigned tw = std::min(kTile, width - tx);
            std::uint8_t* tile = out + ty * stride + std::size_t{tx} * B;
            std::uint8_t subencoding = 0;
            if (!reader.Read(&subencoding, 1))
                return false;
            if (subencoding & kHextileRaw)
            {
                const unsigned rowBytes = tw * B;
                if (!reader.Read(buffer, rowBytes * th))
                    return false;
                if (tw == kTile)
                    for (unsigned r = 0; r < th; ++r)
                        Store<kTile * B>(tile + r * stride, buffer + r * rowBytes);
                else
                    for (unsigned r = 0; r < th; ++r)
                        std::memcpy(tile + r * stride, buffer + r * rowBytes, rowBytes);
                continue;
            }
            if (subencoding & kHextileBackgroundSpecified)
            {
                if (!reader.Read(background, B))
                    return false;
                backgroundPattern = Pattern<B>(background);
            }
            if (subencoding & kHextileForegroundSpecified)
            {
                if (!reader.Read(foreground, B))
                    return false;
                foregroundPattern = Pattern<B>(foreground);
            }
            FillRect<B>(tile, stride, tw, th, backgroundPattern);
            if (!(subencoding & kHextileAnySubrects))
                continue;
            std::uint8_t count = 0;
            if (!reader.Read(&count, 1))
                return false;
            const bool coloured = subencoding & kHextileSubrectsColoured;
            const unsigned each = 2 + (coloured ? B : 0);
            if (count == 0)
                continue;
            if (!reader.Read(buffer, count * each))
                return false;
            const std::uint8_t* p = buffer;
            for (unsigned i = 0; i < count; ++i, p += each)
            {
                const std::uint8_t position = p[each - 2], size = p[each - 1];
                const unsigned sx = position >> 4, sy = position & 15;
                if (sx >= tw || sy >= th)
                    continue;
                const unsigned sw = std::min((size >> 4) + 1u, tw - sx);
                const unsigned sh = std::min((size & 15) + 1u, th - sy);
                std::uint8_t* dst = tile + sy * stride + std::size_t{sx} * B;
                if (coloured)
                    FillRect<B>(dst, stride, sw, sh, Pattern<B>(p));
                else
                    FillRect<B>(dst, stride, sw, sh, foregroundPattern);
            }
        }
    }
    return true;
}
} // namespace

bool HextileDecoder::Decodes(const RFBPixelFormat& format, int deviceType)
{
    switch (HextileDecodingOf(deviceType))
    {
    case EHextileDecoding::Compose:
        return ComposesPixels(format);
    case EHextileDecoding::DeviceImage:
        return true;
    case EHextileDecoding::None:
        break;
    }
    return false;
}

std::optional<std::size_t> HextileDecoder::EncodedBytes(DataReader& reader, std::size_t offset,
                                                        const RFBPixelFormat& format, int deviceType,
                                                        unsigned width, unsigned height, Walk& walk)
{
    const DeviceModel* model = FindDeviceModel(deviceType);
    const bool deviceImage = model != nullptr && model->eHextile == EHextileDecoding::DeviceImage;
    // Composing refuses a size above the bound before it reads; a device image reads every tile.
    if (!deviceImage && !RectangleBytes(width, height, format.nBitsPerPixel))
        return std::size_t{0};
    const unsigned b =
        deviceImage ? GetDeviceImageGeometry(model->eDeviceImage).nBytesPerPixel : format.BytesPerPixel();
    const unsigned columns = (width + kTile - 1) / kTile;
    const unsigned tiles = columns * ((height + kTile - 1) / kTile);
    // Walked over a view of what is buffered, refreshed only when a header lies beyond it (the buffer
    // may move as it grows); the walk's place lives in locals and goes back to `walk` at the end.
    const std::uint8_t* data = reader.Data() + offset;
    std::size_t have = reader.Buffered() > offset ? reader.Buffered() - offset : 0;
    unsigned tile = walk.nTile;
    std::size_t at = walk.nBytes;
    const auto arrived = [&](std::size_t index)
    {
        if (index < have)
            return true;
        if (!reader.Ensure(offset + index + 1))
            return false;
        data = reader.Data() + offset;
        have = reader.Buffered() - offset;
        return true;
    };
    for (; tile < tiles; ++tile)
    {
        if (!arrived(at))
            break;
        const std::uint8_t subencoding = data[at];
        std::size_t next = at + 1;
        if (subencoding & kHextileRaw)
        {
            const unsigned tx = tile % columns * kTile, ty = tile / columns * kTile;
            next += std::size_t{std::min(kTile, width - tx)} * std::min(kTile, height - ty) * b;
        }
        else
        {
            if (subencoding & kHextileBackgroundSpecified)
                next += b;
            if (subencoding & kHextileForegroundSpecified)
                next += b;
            if (subencoding & kHextileAnySubrects)
            {
                if (!arrived(next))
                    break;
                const std::size_t each = 2 + ((subencoding & kHextileSubrectsColoured) ? b : 0);
                next += 1 + std::size_t{data[next]} * each;
            }
        }
        at = next;
    }
    walk.nTile = tile;
    walk.nBytes = at;
    if (tile < tiles)
        return std::nullopt;
    return at;
}

bool HextileDecoder::Decode(DataReader& reader, std::vector<std::uint8_t>& output, std::uint16_t width,
                            std::uint16_t height, std::uint16_t, std::uint16_t)
{
    const DeviceModel* model = FindDeviceModel(m_nDeviceType);
    switch (model ? model->eHextile : EHextileDecoding::None)
    {
    case EHextileDecoding::Compose:
        return Compose(reader, output, width, height);
    case EHextileDecoding::DeviceImage:
        return DecodeDeviceImage(reader, output, width, height, model->eDeviceImage) >= 0;
    case EHextileDecoding::None:
        break;
    }
    return false;
}

bool HextileDecoder::Compose(DataReader& reader, std::vector<std::uint8_t>& output, unsigned width,
                             unsigned height)
{
    if (!ComposesPixels(m_PixelFormat))
        return false;
    const unsigned b = m_PixelFormat.BytesPerPixel();
    const std::optional<std::size_t> size = RectangleBytes(width, height, m_PixelFormat.nBitsPerPixel);
    if (!size)
        return false;
    if (*size == 0)
        return true; // an empty rectangle has no tiles and leaves the output alone
    // A failed decode leaves the output as it was: decode in place only into an empty output.
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t>& target = output.empty() ? output : scratch;
    target.resize(*size);
    bool ok = false;
    switch (b)
    {
    case 1:
        ok = ComposeTiles<1>(reader, target.data(), width, height);
        break;
    case 2:
        ok = ComposeTiles<2>(reader, target.data(), width, height);
        break;
    case 3:
        ok = ComposeTiles<3>(reader, target.data(), width, height);
        break;
    default:
        ok = ComposeTiles<4>(reader, target.data(), width, height);
        break;
    }
    if (!ok)
    {
        if (&target == &output)
            output.clear();
        return false;
    }
    if (&target != &output)
        output.swap(scratch);
    return true;
}
} // namespace ORVA
