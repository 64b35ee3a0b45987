/*
 * Turns regions of a rendered image into the bytes of RFB rectangles. A region first becomes a
 * PIXEL_BLOCK of prepared values, through the block function that suits the screen; EncodeRaw or
 * EncodeHextile then appends those values through a PIXEL_WRITER, which alone decides size and
 * byte order. The encoders therefore compare plain integers and know nothing of colour formats.
 * Nothing is kept between calls, so a Hextile rectangle begins with no colours carried over.
 */
#include "appserver/PixelEncoding.h"

#include <algorithm>
#include <unordered_map>

namespace AppServer
{
using namespace ORVA;

namespace
{
constexpr int kTile = kHextileTileSize;
constexpr std::size_t kMaxSubrects = 255; // the count is one byte

struct SUBRECT
{
    int x, y, w, h;
    std::uint32_t value;
};

// Maps 0..255 onto 0..max, where adding 127 before the division rounds to the nearest step: 128
// with a maximum of 31 gives (3968 + 127) / 255 = 16, and 255 gives exactly max.
std::uint32_t Scale(int component, std::uint16_t max)
{
    return static_cast<std::uint32_t>(component * max + 127) / 255;
}
} // namespace

void AppendPixelFormat(std::vector<std::uint8_t>& out, const RFBPixelFormat& format)
{
    std::uint8_t bytes[RFBPixelFormat::kWireSize];
    format.ToWire(bytes);
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

// A channel fits when its largest value, shifted into place, stays below 2 to the power of the
// pixel size: 31 at shift 11 is 63488 and fits 16 bits, 63 at shift 11 is 129024 and does not.
bool IsUsableTrueColour(const RFBPixelFormat& f)
{
    if (f.nTrueColour == 0 || (f.nBitsPerPixel != 16 && f.nBitsPerPixel != 32))
        return false;
    auto fits = [&f](std::uint16_t max, std::uint8_t shift)
    {
        return max != 0 && shift < f.nBitsPerPixel &&
               (std::uint64_t(max) << shift) < (std::uint64_t(1) << f.nBitsPerPixel);
    };
    return fits(f.nRedMax, f.nRedShift) && fits(f.nGreenMax, f.nGreenShift) && fits(f.nBlueMax, f.nBlueShift);
}

RFBPixelFormat DeviceImageFormat()
{
    // 8 bits, depth 8, little-endian, true colour 3-3-2: maxima 7, 7, 3 at shifts 5, 2, 0.
    return {8, 8, 0, 1, 7, 7, 3, 5, 2, 0};
}

void PIXEL_WRITER::Write(std::vector<std::uint8_t>& out, std::uint32_t value) const
{
    for (int i = 0; i < nBytes; ++i)
    {
        // 0x112233 in three bytes goes out as 11 22 33 when big-endian and as 33 22 11 otherwise;
        // bits above nBytes are dropped.
        int shift = bBigEndian ? 8 * (nBytes - 1 - i) : 8 * i;
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

PIXEL_BLOCK TrueColourBlock(const QImage& image, int x, int y, int w, int h, const RFBPixelFormat& f)
{
    PIXEL_BLOCK block{w, h, {}};
    block.values.reserve(static_cast<std::size_t>(w) * h);
    for (int row = 0; row < h; ++row)
    {
        // Reading the line as QRgb needs an image of 32 bits per pixel and a region wholly inside
        // it, which the caller must ensure.
        auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y + row));
        for (int col = 0; col < w; ++col)
        {
            QRgb c = line[x + col];
            block.values.push_back((Scale(qRed(c), f.nRedMax) << f.nRedShift) |
                                   (Scale(qGreen(c), f.nGreenMax) << f.nGreenShift) |
                                   (Scale(qBlue(c), f.nBlueMax) << f.nBlueShift));
        }
    }
    return block;
}

PIXEL_BLOCK GreyBlock(const QImage& image, int x, int y, int w, int h)
{
    PIXEL_BLOCK block{w, h, {}};
    block.values.reserve(static_cast<std::size_t>(w) * h);
    for (int row = 0; row < h; ++row)
    {
        auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y + row));
        // qGray gives 0..255 and its top four bits are the index, so 200 becomes 12.
        for (int col = 0; col < w; ++col)
            block.values.push_back(static_cast<std::uint32_t>(qGray(line[x + col])) >> 4);
    }
    return block;
}

PIXEL_BLOCK ColourBlock(const QImage& image, int x, int y, int w, int h)
{
    PIXEL_BLOCK block{w, h, {}};
    block.values.reserve(static_cast<std::size_t>(w) * h);
    for (int row = 0; row < h; ++row)
    {
        auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y + row));
        for (int col = 0; col < w; ++col)
            block.values.push_back(line[x + col] & 0xFFFFFFu);
    }
    return block;
}

void EncodeRaw(const PIXEL_BLOCK& block, const PIXEL_WRITER& writer, std::vector<std::uint8_t>& out)
{
    out.reserve(out.size() + block.values.size() * static_cast<std::size_t>(writer.nBytes));
    for (auto v : block.values)
        writer.Write(out, v);
}

void EncodeHextile(const PIXEL_BLOCK& block, const PIXEL_WRITER& writer, std::vector<std::uint8_t>& out)
{
    const int b = writer.nBytes;
    // The colours a decoder still holds from earlier tiles; while a valid flag is false, the next
    // tile that needs that colour must name it.
    bool bgValid = false, fgValid = false;
    std::uint32_t lastBg = 0, lastFg = 0;
    std::vector<SUBRECT> subrects;
    std::unordered_map<std::uint32_t, int> counts;
    for (int ty = 0; ty < block.nHeight; ty += kTile)
    {
        int th = std::min(kTile, block.nHeight - ty);
        for (int tx = 0; tx < block.nWidth; tx += kTile)
        {
            int tw = std::min(kTile, block.nWidth - tx);
            counts.clear();
            for (int y = 0; y < th; ++y)
                for (int x = 0; x < tw; ++x)
                    ++counts[block.At(tx + x, ty + y)];
            std::uint32_t bg = std::max_element(counts.begin(), counts.end(),
                                                [](auto& a, auto& c) { return a.second < c.second; })
                                   ->first;
            bool bgSpecified = !bgValid || bg != lastBg;
            if (counts.size() == 1)
            {
                // A tile of one colour costs a single 0 byte when the background is unchanged, and
                // it leaves the remembered foreground as it was.
                out.push_back(bgSpecified ? kHextileBackgroundSpecified : 0);
                if (bgSpecified)
                    writer.Write(out, bg);
                bgValid = true;
                lastBg = bg;
                continue;
            }

            // Greedy cover of every pixel that is not background: runs to the right, then down.
            subrects.clear();
            bool covered[kTile][kTile] = {};
            // The loops stop once a 256th subrectangle is added, one more than the count byte can
            // hold, and that size sends the tile to the raw branch.
            for (int y = 0; y < th && subrects.size() <= kMaxSubrects; ++y)
                for (int x = 0; x < tw && subrects.size() <= kMaxSubrects; ++x)
                {
                    std::uint32_t v = block.At(tx + x, ty + y);
                    if (v == bg || covered[y][x])
                        continue;
                    int w = 1;
                    while (x + w < tw && !covered[y][x + w] && block.At(tx + x + w, ty + y) == v)
                        ++w;
                    int h = 1;
                    // Another row joins only if its full width w matches and is still uncovered,
                    // so the subrectangles never overlap.
                    for (; y + h < th; ++h)
                    {
                        bool same = true;
                        for (int i = 0; i < w && same; ++i)
                            same = !covered[y + h][x + i] && block.At(tx + x + i, ty + y + h) == v;
                        if (!same)
                            break;
                    }
                    for (int yy = y; yy < y + h; ++yy)
                        for (int xx = x; xx < x + w; ++xx)
                            covered[yy][xx] = true;
                    subrects.push_back({x, y, w, h, v});
                }
            // With two values in the tile every subrectangle has the same colour, so it is named
            // once as the foreground instead of in front of each one.
            bool mono = counts.size() == 2;
            std::uint32_t fg = subrects.empty() ? 0 : subrects.front().value;
            bool fgSpecified = mono && (!fgValid || fg != lastFg);
            // With 2-byte pixels a full raw tile takes 1 + 512 = 513 bytes. A coloured tile naming
            // its background takes 4 + 4 per subrectangle, so 127 of them (512) are still sent as
            // such and 128 (516) go raw; a tie goes raw too.
            std::size_t encoded = 1 + (bgSpecified ? b : 0) + (fgSpecified ? b : 0) + 1 +
                                  subrects.size() * (mono ? 2 : 2 + static_cast<std::size_t>(b));
            std::size_t raw = 1 + static_cast<std::size_t>(tw * th * b);
            if (subrects.size() > kMaxSubrects || encoded >= raw)
            {
                out.push_back(kHextileRaw);
                for (int y = 0; y < th; ++y)
                    for (int x = 0; x < tw; ++x)
                        writer.Write(out, block.At(tx + x, ty + y));
                // Decoders disagree on what a raw tile leaves behind: name both colours again.
                bgValid = fgValid = false;
                continue;
            }
            out.push_back(static_cast<std::uint8_t>((bgSpecified ? kHextileBackgroundSpecified : 0) |
                                                    (fgSpecified ? kHextileForegroundSpecified : 0) |
                                                    kHextileAnySubrects |
                                                    (mono ? 0 : kHextileSubrectsColoured)));
            if (bgSpecified)
                writer.Write(out, bg);
            if (fgSpecified)
                writer.Write(out, fg);
            out.push_back(static_cast<std::uint8_t>(subrects.size()));
            for (const auto& s : subrects)
            {
                if (!mono)
                    writer.Write(out, s.value);
                // Position and size take four bits each, with sizes stored less one so that 16
                // fits: x 3, y 5 gives 0x35, and 16 wide by 1 high gives 0xF0.
                out.push_back(static_cast<std::uint8_t>((s.x << 4) | s.y));
                out.push_back(static_cast<std::uint8_t>(((s.w - 1) << 4) | (s.h - 1)));
            }
            bgValid = true;
            lastBg = bg;
            if (mono)
            {
                fgValid = true;
                lastFg = fg;
            }
            else
                fgValid = false; // a coloured subrectangle becomes the foreground for some decoders only
        }
    }
}
} // namespace AppServer
