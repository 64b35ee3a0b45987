#include "common/results/Thumbnail.h"

#include <algorithm>
#include <cstring>

namespace Results
{
namespace
{
// Reading a region while its phone writes it: the sequence lock retries this often, then gives up.
constexpr int kReadTries = 4;

// The four channels of a 2 x 2 block summed (each sum at most 4 x 255), as 5-6-5 with rounding.
inline std::uint16_t Pack565(std::uint32_t sumR, std::uint32_t sumG, std::uint32_t sumB)
{
    return static_cast<std::uint16_t>(((sumR + 2) >> 5) << 11 | ((sumG + 2) >> 4) << 5 | ((sumB + 2) >> 5));
}

// B G R X words: red and blue summed in two 16-bit lanes at once, green in a third.
void Scale32(const PictureView& picture, std::uint16_t* out, int width, int height)
{
    constexpr std::uint32_t kLanes = 0x00FF00FF;
    for (int y = 0; y < height; ++y)
    {
        const int y0 = 2 * y, y1 = std::min(2 * y + 1, picture.height - 1);
        const auto* top = reinterpret_cast<const std::uint32_t*>(picture.bits + static_cast<std::size_t>(y0) *
                                                                                    picture.rowBytes);
        const auto* bottom = reinterpret_cast<const std::uint32_t*>(
            picture.bits + static_cast<std::size_t>(y1) * picture.rowBytes);
        std::uint16_t* row = out + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x)
        {
            const int x0 = 2 * x, x1 = std::min(2 * x + 1, picture.width - 1);
            const std::uint32_t a = top[x0], b = top[x1], c = bottom[x0], d = bottom[x1];
            const std::uint32_t rb = (a & kLanes) + (b & kLanes) + (c & kLanes) + (d & kLanes);
            const std::uint32_t g =
                ((a >> 8) & 0xFF) + ((b >> 8) & 0xFF) + ((c >> 8) & 0xFF) + ((d >> 8) & 0xFF);
            row[x] = Pack565(rb >> 16, g, rb & 0xFFFF);
        }
    }
}

// The other layouts, pixel by pixel: rare (forced display depths), so plain is enough.
void ScaleOther(const PictureView& picture, std::uint16_t* out, int width, int height)
{
    auto rgb = [&](int x, int y, std::uint32_t& r, std::uint32_t& g, std::uint32_t& b)
    {
        const std::uint8_t* row = picture.bits + static_cast<std::size_t>(y) * picture.rowBytes;
        if (picture.bitsPerPixel == 24)
        {
            const std::uint8_t* p = row + 3 * x;
            b += p[0], g += p[1], r += p[2];
            return;
        }
        const std::uint8_t* p = row + 2 * x;
        const unsigned w = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
        const unsigned r5 = (w >> 11) & 0x1F, g6 = (w >> 5) & 0x3F, b5 = w & 0x1F;
        r += (r5 << 3) | (r5 >> 2), g += (g6 << 2) | (g6 >> 4), b += (b5 << 3) | (b5 >> 2);
    };
    for (int y = 0; y < height; ++y)
    {
        const int y0 = 2 * y, y1 = std::min(2 * y + 1, picture.height - 1);
        for (int x = 0; x < width; ++x)
        {
            const int x0 = 2 * x, x1 = std::min(2 * x + 1, picture.width - 1);
            std::uint32_t r = 0, g = 0, b = 0;
            rgb(x0, y0, r, g, b);
            rgb(x1, y0, r, g, b);
            rgb(x0, y1, r, g, b);
            rgb(x1, y1, r, g, b);
            out[static_cast<std::size_t>(y) * width + x] = Pack565(r, g, b);
        }
    }
}
} // namespace

int ThumbnailSide(int side, int maximum)
{
    return std::clamp((side + 1) / 2, 1, maximum);
}

bool ScaleToThumbnail(const PictureView& picture, std::uint16_t* out, int& width, int& height)
{
    const int bytesPerPixel = picture.bitsPerPixel / 8;
    if (picture.bits == nullptr || picture.width < 1 || picture.height < 1 ||
        (picture.bitsPerPixel != 16 && picture.bitsPerPixel != 24 && picture.bitsPerPixel != 32) ||
        picture.rowBytes < picture.width * bytesPerPixel)
        return false;
    // A picture larger than any screen is cut to the part the region holds.
    PictureView cut = picture;
    cut.width = std::min(picture.width, 2 * kThumbnailMaxWidth);
    cut.height = std::min(picture.height, 2 * kThumbnailMaxHeight);
    width = ThumbnailSide(cut.width, kThumbnailMaxWidth);
    height = ThumbnailSide(cut.height, kThumbnailMaxHeight);
    if (cut.bitsPerPixel == 32)
        Scale32(cut, out, width, height);
    else
        ScaleOther(cut, out, width, height);
    return true;
}

bool ReadThumbnail(const ThumbnailRegion& region, Thumbnail& out)
{
    for (int attempt = 0; attempt < kReadTries; ++attempt)
    {
        const std::uint32_t before = region.sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        const std::uint32_t published = region.published.load(std::memory_order_relaxed);
        if (published == 0)
            return false;
        const int width = region.width.load(std::memory_order_relaxed);
        const int height = region.height.load(std::memory_order_relaxed);
        const int sourceWidth = region.sourceWidth.load(std::memory_order_relaxed);
        const int sourceHeight = region.sourceHeight.load(std::memory_order_relaxed);
        const std::int64_t shownNs = region.shownNs.load(std::memory_order_relaxed);
        if (width < 1 || height < 1 || width > kThumbnailMaxWidth || height > kThumbnailMaxHeight)
            return false;
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        const std::size_t words = (pixels + 3) / 4;
        out.pixels.resize(words * 4);
        auto* into = reinterpret_cast<std::uint64_t*>(out.pixels.data());
        for (std::size_t i = 0; i < words; ++i)
            into[i] = std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(region.words[i]))
                          .load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (region.sequence.load(std::memory_order_relaxed) != before)
            continue; // the phone wrote meanwhile: read it again
        out.pixels.resize(pixels);
        out.width = width;
        out.height = height;
        out.sourceWidth = sourceWidth;
        out.sourceHeight = sourceHeight;
        out.published = published;
        out.shownNs = shownNs;
        return true;
    }
    return false;
}

CThumbnailWriter::CThumbnailWriter(ThumbnailRegion* region) : m_pRegion(region), m_pixels(kThumbnailMaxPixels)
{
}

std::int64_t CThumbnailWriter::PictureShown(const PictureView& picture, std::int64_t nowNs)
{
    if (m_pRegion == nullptr || !ScaleToThumbnail(picture, m_pixels.data(), m_nWidth, m_nHeight))
        return 0;
    m_nSourceWidth = picture.width;
    m_nSourceHeight = picture.height;
    m_nShownNs = nowNs;
    m_bPending = true;
    return PublishDue(nowNs);
}

std::int64_t CThumbnailWriter::PublishDue(std::int64_t nowNs)
{
    if (!m_bPending)
        return 0;
    const std::int64_t dueNs = m_nPublishedNs == 0 ? nowNs : m_nPublishedNs + kThumbnailIntervalNs;
    if (nowNs < dueNs)
        return dueNs - nowNs;
    Publish(nowNs);
    return 0;
}

void CThumbnailWriter::Publish(std::int64_t nowNs)
{
    ThumbnailRegion& region = *m_pRegion;
    const std::uint32_t sequence = region.sequence.load(std::memory_order_relaxed);
    region.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    region.width.store(static_cast<std::uint16_t>(m_nWidth), std::memory_order_relaxed);
    region.height.store(static_cast<std::uint16_t>(m_nHeight), std::memory_order_relaxed);
    region.sourceWidth.store(static_cast<std::uint16_t>(std::min(m_nSourceWidth, 65535)),
                             std::memory_order_relaxed);
    region.sourceHeight.store(static_cast<std::uint16_t>(std::min(m_nSourceHeight, 65535)),
                              std::memory_order_relaxed);
    region.shownNs.store(m_nShownNs, std::memory_order_relaxed);
    const std::size_t words = (static_cast<std::size_t>(m_nWidth) * m_nHeight + 3) / 4;
    const auto* from = reinterpret_cast<const std::uint64_t*>(m_pixels.data());
    for (std::size_t i = 0; i < words; ++i)
        std::atomic_ref<std::uint64_t>(region.words[i]).store(from[i], std::memory_order_relaxed);
    region.published.fetch_add(1, std::memory_order_relaxed);
    region.sequence.store(sequence + 2, std::memory_order_release);
    m_nPublishedNs = nowNs;
    m_bPending = false;
}
} // namespace Results
