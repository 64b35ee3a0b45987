#include "plugin/rfb/RFBRectangle.h"

#include "plugin/base/ByteOrder.h"
#include "plugin/base/Settings.h"
#include "plugin/control/DataReader.h"
#include "plugin/rfb/HextileDecoder.h"
#include "plugin/rfb/RawDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace ORVA
{
namespace
{
// Copies up to `count` bytes, cut to what both buffers hold from their offsets; true when a byte of
// the destination changed.
bool CopyClamped(const std::vector<std::uint8_t>& src, std::uint64_t srcOff, std::vector<std::uint8_t>& dst,
                 std::uint64_t dstOff, std::uint64_t count)
{
    if (srcOff >= src.size() || dstOff >= dst.size())
        return false;
    count = std::min({count, src.size() - srcOff, dst.size() - dstOff});
    if (count == 0 || std::memcmp(dst.data() + dstOff, src.data() + srcOff, count) == 0)
        return false;
    std::memmove(dst.data() + dstOff, src.data() + srcOff, count);
    return true;
}

// The first and one past the last byte in which the two runs differ; {0, 0} when they are equal.
std::pair<std::size_t, std::size_t> DifferingBytes(const std::uint8_t* a, const std::uint8_t* b,
                                                   std::size_t count)
{
    if (std::memcmp(a, b, count) == 0)
        return {0, 0};
    std::size_t first = 0;
    for (; first + 8 <= count; first += 8)
        if (std::memcmp(a + first, b + first, 8) != 0)
            break;
    while (a[first] == b[first])
        ++first;
    std::size_t end = count;
    for (; end >= first + 8; end -= 8)
        if (std::memcmp(a + end - 8, b + end - 8, 8) != 0)
            break;
    while (a[end - 1] == b[end - 1])
        --end;
    return {first, end};
}
} // namespace

void RFBRectangle::Clear()
{
    m_nX = m_nY = m_nWidth = m_nHeight = 0;
    m_nEncoding = 0;
    m_PixelFormat = RFBPixelFormat{};
    m_Pixels.clear();
}

void RFBRectangle::Init(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                        const RFBPixelFormat& format, std::int32_t encoding,
                        std::span<const std::uint8_t> data)
{
    // The size is checked before any member changes, so the exception leaves the old rectangle
    // intact. The data must not point into m_Pixels, which assign overwrites.
    if (encoding == kEncodingRaw)
    {
        const std::optional<std::size_t> size = RectangleBytes(width, height, format.nBitsPerPixel);
        if (!size || (!data.empty() && data.size() != *size))
            throw std::invalid_argument("Invalid buffer size.");
        if (data.empty())
            m_Pixels.assign(*size, 0);
        else
            m_Pixels.assign(data.begin(), data.end());
    }
    else
    {
        m_Pixels.assign(data.begin(), data.end());
    }
    m_nX = x;
    m_nY = y;
    m_nWidth = width;
    m_nHeight = height;
    m_PixelFormat = format;
    m_nEncoding = encoding;
}

void RFBRectangle::Fill(std::uint32_t colour)
{
    // The colour holds at most four pixel bytes.
    const std::size_t b = std::min<std::size_t>(m_PixelFormat.BytesPerPixel(), sizeof colour);
    // Also guards the division below.
    if (b == 0)
        return;
    std::uint8_t bytes[sizeof colour];
    std::memcpy(bytes, &colour, sizeof colour);
    const std::uint64_t pixels = std::min<std::uint64_t>(PixelCount(), m_Pixels.size() / b);
    std::uint8_t* p = m_Pixels.data();
    for (std::uint64_t i = 0; i < pixels; ++i, p += b)
        std::memcpy(p, bytes, b);
}

bool RFBRectangle::Blit(const RFBRectangle& source, FrameArea* changed)
{
    const std::int64_t dx = m_nX, dy = m_nY, dw = m_nWidth, dh = m_nHeight;
    const std::int64_t sx = source.m_nX, sy = source.m_nY, sw = source.m_nWidth, sh = source.m_nHeight;
    const std::int64_t left = std::max(dx, sx), top = std::max(dy, sy);
    const std::int64_t right = std::min(dx + dw, sx + sw), bottom = std::min(dy + dh, sy + sh);
    if (left >= right || top >= bottom)
        return false;
    const std::uint64_t b = m_PixelFormat.BytesPerPixel();
    const bool deviceImage = GetDeviceTypeCode() != kDefaultDeviceType;
    bool anyChanged = false;
    // The changed pixels' bounds, in bytes of a row and in rows (relative to left and top).
    std::uint64_t firstByte = UINT64_MAX, endByte = 0;
    std::int64_t firstRow = -1, lastRow = -1;
    const std::uint64_t rowBytes = b * static_cast<std::uint64_t>(right - left);
    for (std::int64_t r = top; r < bottom; ++r)
    {
        const auto srcOff = b * static_cast<std::uint64_t>((r - sy) * sw + left - sx);
        const auto dstOff = b * static_cast<std::uint64_t>((r - dy) * dw + left - dx);
        if (srcOff >= source.m_Pixels.size() || dstOff >= m_Pixels.size())
            continue;
        const std::uint64_t count =
            std::min({rowBytes, source.m_Pixels.size() - srcOff, m_Pixels.size() - dstOff});
        const auto [first, end] = DifferingBytes(m_Pixels.data() + dstOff, source.m_Pixels.data() + srcOff,
                                                 static_cast<std::size_t>(count));
        if (first == end)
            continue;
        // Only the bytes that differ: the rest of the row is the same already.
        std::memmove(m_Pixels.data() + dstOff + first, source.m_Pixels.data() + srcOff + first, end - first);
        anyChanged = true;
        firstByte = std::min<std::uint64_t>(firstByte, first);
        endByte = std::max<std::uint64_t>(endByte, end);
        if (firstRow < 0)
            firstRow = r - top;
        lastRow = r - top;
    }
    // Device images carry bytes beyond their pixel area (headers, palette); a full-screen image thus
    // replaces the frame byte for byte. For raw 16 and 32-bit pixels nothing lies beyond.
    if (deviceImage)
    {
        const std::uint64_t srcBytes = source.m_Pixels.size();
        const std::uint64_t pixelArea = source.PixelCount() * source.m_PixelFormat.nBitsPerPixel / 8;
        if (srcBytes > source.PixelCount() && srcBytes > pixelArea)
        {
            const auto srcOff = b * static_cast<std::uint64_t>((bottom - sy) * sw + left - sx);
            const auto dstOff = b * static_cast<std::uint64_t>((bottom - dy) * dw + left - dx);
            anyChanged |= CopyClamped(source.m_Pixels, srcOff, m_Pixels, dstOff, srcBytes - pixelArea);
        }
    }
    if (anyChanged && changed != nullptr)
    {
        if (deviceImage || b == 0 || firstRow < 0)
            *changed = FrameArea{0, 0, m_nWidth, m_nHeight};
        else
        {
            const auto firstPixel = static_cast<std::int64_t>(firstByte / b);
            const auto endPixel = static_cast<std::int64_t>((endByte + b - 1) / b);
            *changed =
                FrameArea{static_cast<int>(left - dx + firstPixel), static_cast<int>(top - dy + firstRow),
                          static_cast<int>(endPixel - firstPixel), static_cast<int>(lastRow - firstRow + 1)};
        }
    }
    return anyChanged;
}

bool RFBRectangle::ExtractPixels(std::vector<std::uint8_t>& output) const
{
    if (m_Pixels.empty())
        return true;
    // The reader takes a 32-bit length, which the cast below would otherwise cut short.
    if (m_Pixels.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    MemoryDataReader reader(m_Pixels.data(), static_cast<std::uint32_t>(m_Pixels.size()));
    if (m_nEncoding == kEncodingRaw)
        return RawDecoder(m_PixelFormat).Decode(reader, output, m_nWidth, m_nHeight, m_nX, m_nY);
    if (m_nEncoding == kEncodingHextile)
        return HextileDecoder(m_PixelFormat, GetDeviceTypeCode())
            .Decode(reader, output, m_nWidth, m_nHeight, m_nX, m_nY);
    return false;
}

bool ConvertPixels(const RFBPixelFormat& format, int displayBitsPerPixel, std::vector<std::uint8_t>& bytes)
{
    const int bpp = format.nBitsPerPixel;
    const std::size_t pairs = bytes.size() / 2;
    auto value = [&](std::size_t i) -> unsigned
    { return format.nBigEndian == 0 ? ReadBE16(&bytes[2 * i]) : ReadLE16(&bytes[2 * i]); };
    // Full range maps to full range, rounding down: 31 of 31 gives 255, 16 of 31 gives 131.
    auto scale = [](unsigned channel, unsigned max)
    { return static_cast<std::uint8_t>(channel * 255 / max); };
    if (bpp == 16 && (displayBitsPerPixel == 32 || displayBitsPerPixel == 24))
    {
        const std::size_t out = displayBitsPerPixel / 8;
        // A separate buffer, since the pixels grow from two bytes to three or four. An odd last
        // input byte is dropped.
        std::vector<std::uint8_t> result(pairs * out);
        for (std::size_t i = 0; i < pairs; ++i)
        {
            const unsigned v = value(i);
            std::uint8_t* p = result.data() + i * out;
            p[0] = scale(v & 31, 31);
            p[1] = scale((v >> 5) & 63, 63);
            p[2] = scale(v >> 11, 31);
            if (out == 4)
                p[3] = 0;
        }
        bytes = std::move(result);
        return true;
    }
    if (bpp == 16 && displayBitsPerPixel == 15)
    {
        for (std::size_t i = 0; i < pairs; ++i)
        {
            const unsigned v = value(i);
            // Red and green move down one bit and green loses its lowest, so 0xFFFF becomes
            // 0x7FFF. The result is written high byte first, whichever order was read.
            const unsigned w = ((v >> 1) & 0x7FE0) | (v & 0x1F);
            WriteBE16(&bytes[2 * i], static_cast<std::uint16_t>(w));
        }
        return true;
    }
    if (bpp == displayBitsPerPixel)
    {
        // Equal depths need only the byte order reversed: 12 34 becomes 34 12, and an odd last
        // byte stays.
        for (std::size_t i = 0; i < pairs; ++i)
            std::swap(bytes[2 * i], bytes[2 * i + 1]);
        return true;
    }
    return false;
}
} // namespace ORVA
