#include "plugin/rfb/DeviceImage.h"

#include "plugin/base/RfbWire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace ORVA
{
namespace
{
constexpr unsigned kTile = kHextileTileSize;
constexpr unsigned kGreyPaletteEntries = 16;
// All subrectangles of one tile: 255 of at most 3 colour bytes and 2 position/size bytes.
constexpr unsigned kMaxSubrectBytes = 255 * (3 + 2);
} // namespace

// The row strides are already multiples of four, as bitmap rows must be, so no row padding is
// needed: 320 x 3 = 960. The total for the 240 x 80 grey kind is 54 + 64 + 19200 = 19318 bytes. An
// unlisted kind gets the 240 x 160 layout.
DeviceImageGeometry GetDeviceImageGeometry(EDeviceImageKind kind)
{
    switch (kind)
    {
    case EDeviceImageKind::Grey240x80:
        return {240, 80, 8, 1, 240, 64, 19200};
    case EDeviceImageKind::Colour320x240:
        return {320, 240, 24, 3, 960, 0, 230400};
    case EDeviceImageKind::Grey240x160:
    default:
        return {240, 160, 8, 1, 240, 64, 38400};
    }
}

std::vector<std::uint8_t> CreateDeviceImage(EDeviceImageKind kind)
{
    const DeviceImageGeometry g = GetDeviceImageGeometry(kind);
    std::vector<std::uint8_t> image(g.TotalBytes(), 0);
    std::uint8_t* p = image.data();
    p[0] = 'B';
    p[1] = 'M';
    WriteLE32(p + 2, g.TotalBytes());
    // Pixels start after the headers and palette: at byte 118 for the grey kinds, 54 for colour.
    WriteLE32(p + 10, kDeviceImageHeaderBytes + g.nPaletteBytes);
    WriteLE32(p + 14, kDeviceImageInfoHeaderBytes);
    WriteLE32(p + 18, g.nWidth);
    // A positive height marks the rows as bottom-up, the order in which sendTile writes them.
    WriteLE32(p + 22, g.nHeight);
    WriteLE16(p + 26, 1);
    WriteLE16(p + 28, static_cast<std::uint16_t>(g.nBitsPerPixel));
    if (g.nPaletteBytes != 0)
    {
        for (unsigned i = 0; i < kGreyPaletteEntries; ++i)
        {
            std::uint8_t* entry = p + kDeviceImageHeaderBytes + 4 * i;
            entry[0] = entry[1] = entry[2] = static_cast<std::uint8_t>(i * 16);
        }
    }
    std::memset(p + kDeviceImageHeaderBytes + g.nPaletteBytes, 0xFF, g.nPixelAreaBytes);
    return image;
}

void sendTile(std::vector<std::uint8_t>& image, EDeviceImageKind kind, const std::uint8_t* block, int x,
              int y, int width, int height, int flags)
{
    std::printf("\nsendTile() x=%d, y=%d, w=%d, h=%d flags=%d\n", x, y, width, height, flags);
    if (flags & 2)
        std::printf("\n\r****** CSkinRFBWindow::Update - Trigger redraw\n");
    const DeviceImageGeometry g = GetDeviceImageGeometry(kind);
    if (image.size() < g.TotalBytes() || x < 0 || y < 0)
        return;
    const std::size_t end = g.TotalBytes();
    for (int i = 0; i < height; ++i)
    {
        const unsigned row = static_cast<unsigned>(y + i);
        if (row >= g.nHeight)
            break;
        for (int j = 0; j < width; ++j)
        {
            const unsigned column = static_cast<unsigned>(x + j);
            if (column >= g.nWidth)
                break;
            // Rows are counted back from the end: with 19318 bytes and a stride of 240, row 0
            // starts at 19078 and row 79 at 118, the first pixel byte.
            std::uint8_t* dst = image.data() + end - std::size_t{row + 1} * g.nRowStride +
                                std::size_t{column} * g.nBytesPerPixel;
            const std::uint8_t* src = block + (std::size_t(i) * width + j) * g.nBytesPerPixel;
            if (g.nBytesPerPixel == 1)
            {
                dst[0] = src[0];
            }
            else
            {
                // Bitmaps store blue first, so the block's byte order is reversed.
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        }
    }
}

int DecodeDeviceImage(DataReader& reader, std::vector<std::uint8_t>& output, std::uint16_t width,
                      std::uint16_t height, EDeviceImageKind kind)
{
    const DeviceImageGeometry g = GetDeviceImageGeometry(kind);
    const bool colour = kind == EDeviceImageKind::Colour320x240;
    const unsigned bpp = g.nBytesPerPixel;
    const unsigned W = width, H = height;
    if (W != g.nWidth || H != g.nHeight)
        std::printf("rx = %d, ry = %d, rw = %d, rh = %d\n", 0, 0, static_cast<int>(W), static_cast<int>(H));

    std::vector<std::uint8_t> image;
    try
    {
        image = CreateDeviceImage(kind);
    }
    catch (const std::bad_alloc&)
    {
        return -1;
    }

    // The first send lowers this to 1 and the closing tiles raise it to 2 again; a 1 left after
    // the loops is reported as incomplete.
    int redraw = 2;
    bool started = false;
    auto send = [&](const std::uint8_t* block, unsigned x, unsigned y, unsigned w, unsigned h)
    {
        if (!started && redraw == 2)
        {
            redraw = 1;
            started = true;
        }
        sendTile(image, kind, block, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                 static_cast<int>(h), redraw);
    };

    // Kept outside the loops because a hextile tile that specifies no colour inherits the earlier
    // one.
    std::uint8_t background[3] = {}, foreground[3] = {};
    std::uint8_t block[kTile * kTile * 3];
    std::uint8_t subrects[kMaxSubrectBytes];
    for (unsigned ty = 0; ty < H; ty += kTile)
    {
        const unsigned th = std::min(kTile, H - ty);
        const bool lastRow = ty + kTile >= H;
        for (unsigned tx = 0; tx < W; tx += kTile)
        {
            const unsigned tw = std::min(kTile, W - tx);
            const bool lastTile = lastRow && tx + kTile >= W;
            std::uint8_t subencoding = 0;
            if (!reader.Read(&subencoding, 1))
                return -1;
            if (subencoding & kHextileRaw)
            {
                if (!reader.Read(block, tw * th * bpp))
                    return -1;
                if (lastTile)
                    redraw = 2;
                send(block, tx, ty, tw, th);
                continue;
            }
            if ((subencoding & kHextileBackgroundSpecified) && !reader.Read(background, bpp))
                return -1;
            for (unsigned i = 0; i < tw * th; ++i)
                std::memcpy(block + i * bpp, background, bpp);
            const bool anySubrects = subencoding & kHextileAnySubrects;
            if (colour ? lastRow : (lastTile && !anySubrects))
                redraw = 2;
            // The background goes out first because subrectangles are painted over it. The block
            // can then be reused, as sendTile has copied its pixels into the image.
            send(block, tx, ty, tw, th);
            if ((subencoding & kHextileForegroundSpecified) && !reader.Read(foreground, bpp))
                return -1;
            if (!anySubrects)
                continue;
            std::uint8_t count = 0;
            if (!reader.Read(&count, 1))
                return -1;
            if (colour ? count >= 128 : count > 128)
                std::printf("WARNING nSubrects: %d\n", count);
            const bool coloured = subencoding & kHextileSubrectsColoured;
            const unsigned each = 2 + (coloured ? bpp : 0);
            if (count != 0 && !reader.Read(subrects, count * each))
                return -1;
            const std::uint8_t* p = subrects;
            for (unsigned i = 0; i < count; ++i, p += each)
            {
                if (coloured)
                    std::memcpy(foreground, p, bpp);
                // The high nibble is x or width, the low one y or height, with sides stored less
                // one: position 0x53 and size 0x21 mean 3 x 2 pixels at (5, 3) in the tile.
                const std::uint8_t position = p[each - 2], size = p[each - 1];
                // Clipped to its tile: a subrectangle never draws over its neighbours.
                const unsigned sx = std::min<unsigned>(position >> 4, tw);
                const unsigned sy = std::min<unsigned>(position & 15, th);
                // The start was limited first, so tw - sx cannot wrap. In a tile 8 wide, a start
                // of 10 becomes 8 and the width 0, so nothing is drawn.
                const unsigned sw = std::min((size >> 4) + 1u, tw - sx);
                const unsigned sh = std::min((size & 15) + 1u, th - sy);
                for (unsigned k = 0; k < sw * sh; ++k)
                    std::memcpy(block + k * bpp, foreground, bpp);
                if (colour ? lastRow : (lastTile && i + 1 == count))
                    redraw = 2;
                send(block, tx + sx, ty + sy, sw, sh);
            }
        }
    }
    // An empty rectangle never enters the loops and leaves redraw at 2, so it needs its own test.
    if (W == 0 || H == 0 || redraw == 1)
    {
        std::printf("FATAL!! UPDATE LOOP NOT COMPLETE....\n");
        return -13;
    }
    // Never more than the image holds, whatever size the rectangle declared.
    const std::uint64_t wanted = kDeviceImageHeaderBytes + g.nPaletteBytes + std::uint64_t{W} * H * bpp;
    // The size is computed in 64 bits because 65535 x 65535 x 3 overflows 32. A 240 x 80 rectangle
    // on the 240 x 160 kind yields 19318 of the image's 38518 bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, image.size()));
    output.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
    return kind == EDeviceImageKind::Grey240x80 ? 1 : 0;
}
} // namespace ORVA
