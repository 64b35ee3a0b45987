/*
 * Halves a picture to 5-6-5 pixels in the writer's own buffer, copies that buffer into a shared
 * region at limited intervals, and reads it back elsewhere. Scaling takes a vector path for 32-bit
 * pixels and a plain one for the rest, and both must round alike. The writer keeps the latest
 * scaled picture, so a small change rescales just the touched blocks, and a picture that comes too
 * soon waits until PublishDue is called at its time. Publish and ReadThumbnail meet only through
 * the region's atomics, so the order of their loads, stores and fences is what makes a copy whole.
 */
#include "common/results/Thumbnail.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Results
{
namespace
{
// Reading a region while its phone writes it: the sequence lock retries this often, then gives up.
constexpr int kReadTries = 4;

// The rounded mean of two samples, as SSE2's byte average computes it.
inline std::uint32_t Average(std::uint32_t a, std::uint32_t b)
{
    // The sum is made in 32 bits, so two 8-bit samples cannot overflow it. Halves round up: 3 and
    // 4 give 4.
    return (a + b + 1) >> 1;
}

// A 2 x 2 block's channel: the two columns' vertical means, then their mean (the vector path does
// exactly this, so every path gives the same thumbnail).
inline std::uint32_t BlockMean(std::uint32_t topLeft, std::uint32_t topRight, std::uint32_t bottomLeft,
                               std::uint32_t bottomRight)
{
    // The order matters because each step rounds up. With a left column of 0 and 2 and a right
    // column of 1 and 1, columns first gives 1, while rows first would give 2.
    return Average(Average(topLeft, bottomLeft), Average(topRight, bottomRight));
}

inline std::uint16_t Pack565(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    // Each channel must be 0..255, else green would spill into red's bits. Low bits are dropped,
    // not rounded: 255, 128, 8 becomes 31, 32, 1, packed as 0xFC01.
    return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// One output pixel from B G R X words.
inline std::uint16_t Block32(const std::uint8_t* top, const std::uint8_t* bottom, int x0, int x1)
{
    // For an odd last column x1 equals x0, and for an odd last row bottom equals top. A sample
    // averaged with itself is unchanged, so the edge needs no case of its own.
    const std::uint8_t *a = top + 4 * x0, *b = top + 4 * x1, *c = bottom + 4 * x0, *d = bottom + 4 * x1;
    return Pack565(BlockMean(a[2], b[2], c[2], d[2]), BlockMean(a[1], b[1], c[1], d[1]),
                   BlockMean(a[0], b[0], c[0], d[0]));
}

#if defined(__SSE2__)
// Four output pixels from two rows of eight B G R X words.
inline void Blocks32x4(const std::uint8_t* top, const std::uint8_t* bottom, std::uint16_t* out)
{
    // Unaligned loads, since a changed area may start at any even pixel. Both rows must have 32
    // readable bytes here; the caller's loop condition sees to that.
    const __m128i vertical0 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom)));
    const __m128i vertical1 = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 16)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 16)));
    // Each pixel with its neighbour: lanes 0 and 2 hold the blocks' means.
    const __m128i pairs0 = _mm_avg_epu8(vertical0, _mm_shuffle_epi32(vertical0, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128i pairs1 = _mm_avg_epu8(vertical1, _mm_shuffle_epi32(vertical1, _MM_SHUFFLE(2, 3, 0, 1)));
    // Gathers lanes 0 and 2 of each half into its low 64 bits, then joins them, so the four block
    // means stand from left to right.
    const __m128i blocks = _mm_unpacklo_epi64(_mm_shuffle_epi32(pairs0, _MM_SHUFFLE(3, 1, 2, 0)),
                                              _mm_shuffle_epi32(pairs1, _MM_SHUFFLE(3, 1, 2, 0)));
    // Read as a little-endian word, blue is in bits 0..7, green in 8..15 and red in 16..23. Each
    // shift and mask moves a channel's top bits straight to its 5-6-5 place, matching Pack565.
    const __m128i blue = _mm_srli_epi32(_mm_and_si128(blocks, _mm_set1_epi32(0xF8)), 3);
    const __m128i green = _mm_and_si128(_mm_srli_epi32(blocks, 5), _mm_set1_epi32(0x07E0));
    const __m128i red = _mm_and_si128(_mm_srli_epi32(blocks, 8), _mm_set1_epi32(0xF800));
    // SSE2 packs only with signed saturation: shift the words into its range and back.
    const __m128i bias = _mm_set1_epi32(0x8000);
    // 0..65535 becomes -32768..32767, which the pack leaves alone; flipping the top bit then
    // undoes the shift. 0xFFFF goes to 0x7FFF and back, where without the bias it would saturate
    // to 0x7FFF.
    const __m128i words = _mm_sub_epi32(_mm_or_si128(_mm_or_si128(blue, green), red), bias);
    const __m128i packed =
        _mm_xor_si128(_mm_packs_epi32(words, words), _mm_set1_epi16(static_cast<short>(0x8000)));
    // The pack holds the same four pixels twice; the low eight bytes are all the output has room
    // for.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
}
#endif

void Scale32(const PictureView& picture, std::uint16_t* out, int width, int height)
{
    for (int y = 0; y < height; ++y)
    {
        // With 255 rows the output has 128; for y = 127 the top row is 254 and the bottom one is
        // held at 254 too, instead of reading past the picture.
        const int y1 = std::min(2 * y + 1, picture.height - 1);
        const std::uint8_t* top = picture.bits + static_cast<std::size_t>(2 * y) * picture.rowBytes;
        const std::uint8_t* bottom = picture.bits + static_cast<std::size_t>(y1) * picture.rowBytes;
        std::uint16_t* row = out + static_cast<std::size_t>(y) * width;
        int x = 0;
#if defined(__SSE2__)
        // Whole groups of four blocks; the rest (and an odd last column, which stands alone) below.
        for (; 2 * x + 8 <= picture.width; x += 4)
            Blocks32x4(top + 8 * x, bottom + 8 * x, row + x);
#endif
        // With a width of 15 the vector loop makes pixels 0..3 and stops, as 16 columns are not
        // there; this loop makes 4..7, the last from column 14 alone.
        for (; x < width; ++x)
            row[x] = Block32(top, bottom, 2 * x, std::min(2 * x + 1, picture.width - 1));
    }
}

// The other layouts, pixel by pixel: rare (forced display depths), so plain is enough.
void ScaleOther(const PictureView& picture, std::uint16_t* out, int width, int height)
{
    // Returns red, green, blue as 0..255 for either layout, so the averaging below does not depend
    // on the depth.
    auto rgb = [&](int x, int y)
    {
        const std::uint8_t* row = picture.bits + static_cast<std::size_t>(y) * picture.rowBytes;
        if (picture.bitsPerPixel == 24)
        {
            const std::uint8_t* p = row + 3 * x;
            return std::array<std::uint32_t, 3>{p[2], p[1], p[0]};
        }
        const std::uint8_t* p = row + 2 * x;
        // Built from two bytes, so the row may have any alignment. Repeating the top bits makes
        // full channels 255, and Pack565 takes them off again: an evenly coloured block keeps its
        // exact 5-6-5 value.
        const unsigned w = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
        const unsigned r5 = (w >> 11) & 0x1F, g6 = (w >> 5) & 0x3F, b5 = w & 0x1F;
        return std::array<std::uint32_t, 3>{(r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4),
                                            (b5 << 3) | (b5 >> 2)};
    };
    for (int y = 0; y < height; ++y)
    {
        const int y0 = 2 * y, y1 = std::min(2 * y + 1, picture.height - 1);
        for (int x = 0; x < width; ++x)
        {
            const int x0 = 2 * x, x1 = std::min(2 * x + 1, picture.width - 1);
            const auto a = rgb(x0, y0), b = rgb(x1, y0), c = rgb(x0, y1), d = rgb(x1, y1);
            out[static_cast<std::size_t>(y) * width + x] =
                Pack565(BlockMean(a[0], b[0], c[0], d[0]), BlockMean(a[1], b[1], c[1], d[1]),
                        BlockMean(a[2], b[2], c[2], d[2]));
        }
    }
}
} // namespace

int ThumbnailSide(int side, int maximum)
{
    // 255 gives 128, 1 gives 1, and 400 with a maximum of 160 gives 160. The lower bound keeps a
    // side from becoming 0.
    return std::clamp((side + 1) / 2, 1, maximum);
}

bool ScaleToThumbnail(const PictureView& picture, std::uint16_t* out, int& width, int& height)
{
    const int bytesPerPixel = picture.bitsPerPixel / 8;
    // Rows must be at least as long as their pixels, which also refuses a negative rowBytes. On a
    // refusal `width` and `height` are left as they were, and PictureShown relies on that.
    if (picture.bits == nullptr || picture.width < 1 || picture.height < 1 ||
        (picture.bitsPerPixel != 16 && picture.bitsPerPixel != 24 && picture.bitsPerPixel != 32) ||
        picture.rowBytes < picture.width * bytesPerPixel)
        return false;
    // A picture larger than any screen is cut to the part the region holds.
    PictureView cut = picture;
    // Keeps the top left part. rowBytes stays that of the whole picture, so the rows are still
    // found where they are.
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
    // A try is used up both by an odd sequence and by one that changed during the copy. There is
    // no pause between tries. A false return may leave out.pixels overwritten, so a picture to be
    // kept belongs in another object.
    for (int attempt = 0; attempt < kReadTries; ++attempt)
    {
        // The acquire pairs with the release store that ends Publish: seeing its even number means
        // seeing the picture stored before it.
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
        // Checked before the copy, since these sides decide how many words are read from the
        // region.
        if (width < 1 || height < 1 || width > kThumbnailMaxWidth || height > kThumbnailMaxHeight)
            return false;
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        // Rounded up to whole words: 3 pixels take one word, 120 x 128 take 3840. The vector is
        // sized for the whole words first and trimmed to the real pixel count once the copy is
        // accepted.
        const std::size_t words = (pixels + 3) / 4;
        out.pixels.resize(words * 4);
        auto* into = reinterpret_cast<std::uint64_t*>(out.pixels.data());
        for (std::size_t i = 0; i < words; ++i)
            into[i] = std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(region.words[i]))
                          .load(std::memory_order_relaxed);
        // Keeps the relaxed loads above from moving past the second look at the sequence; without
        // it a copy mixed from two pictures could pass as whole.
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

// The buffer has its full size from the start, so the scaler can write any allowed picture into
// it.
CThumbnailWriter::CThumbnailWriter(ThumbnailRegion* region) : m_pRegion(region), m_pixels(kThumbnailMaxPixels)
{
}

std::int64_t CThumbnailWriter::PictureShown(const PictureView& picture, std::int64_t nowNs)
{
    if (m_pRegion == nullptr || !ScaleToThumbnail(picture, m_pixels.data(), m_nWidth, m_nHeight))
        return 0;
    // The uncut sides are kept, because PictureChanged compares the next picture with them to
    // decide whether the buffer can be patched.
    m_nSourceWidth = picture.width;
    m_nSourceHeight = picture.height;
    m_nShownNs = nowNs;
    m_bPending = true;
    return PublishDue(nowNs);
}

std::int64_t CThumbnailWriter::PictureChanged(const PictureView& picture,
                                              std::span<const PictureArea> changed, std::int64_t nowNs)
{
    if (m_pRegion == nullptr)
        return 0;
    // A source width of 0 means that nothing has been scaled yet, so there is no picture to patch.
    if (m_nSourceWidth == 0 || picture.width != m_nSourceWidth || picture.height != m_nSourceHeight)
        return PictureShown(picture, nowNs);
    if (changed.empty())
        return PublishDue(nowNs); // the same picture: nothing new to publish
    const int bytesPerPixel = picture.bitsPerPixel / 8;
    // Only the part the region holds is scaled.
    const int cutWidth = std::min(picture.width, 2 * kThumbnailMaxWidth);
    const int cutHeight = std::min(picture.height, 2 * kThumbnailMaxHeight);
    // An area is scaled to rows packed at its own width, so it needs a place of its own before its
    // rows go into the wider thumbnail.
    std::uint16_t scaled[kThumbnailMaxPixels];
    for (const PictureArea& area : changed)
    {
        // Whole blocks: from an even corner to an even side, or to the picture's own edge.
        const int left = std::max(area.x, 0) & ~1, top = std::max(area.y, 0) & ~1;
        // An area at x = 3, two wide, covers columns 3 and 4; it grows to 2..5, the two blocks it
        // touches. Even corners keep these blocks on the grid of a whole scaling. At an odd
        // picture edge the side stays odd, as it does there.
        const int right = std::min((std::min(area.x + area.width, cutWidth) + 1) & ~1, cutWidth);
        const int bottom = std::min((std::min(area.y + area.height, cutHeight) + 1) & ~1, cutHeight);
        // True for an area that lies wholly outside the held part.
        if (left >= right || top >= bottom)
            continue;
        PictureView part = picture;
        part.bits = picture.bits + static_cast<std::size_t>(top) * picture.rowBytes +
                    static_cast<std::size_t>(left) * bytesPerPixel;
        part.width = right - left;
        part.height = bottom - top;
        int width = 0, height = 0;
        if (!ScaleToThumbnail(part, scaled, width, height))
            return PictureShown(picture, nowNs);
        // Source position halves to thumbnail position: the area from column 2 starts at pixel 1.
        // Target rows are m_nWidth apart, those of the scaled area `width` apart.
        for (int y = 0; y < height; ++y)
            std::memcpy(m_pixels.data() + static_cast<std::size_t>(top / 2 + y) * m_nWidth + left / 2,
                        scaled + static_cast<std::size_t>(y) * width, static_cast<std::size_t>(width) * 2);
    }
    m_nShownNs = nowNs;
    m_bPending = true;
    return PublishDue(nowNs);
}

std::int64_t CThumbnailWriter::PublishDue(std::int64_t nowNs)
{
    if (!m_bPending)
        return 0;
    // The first picture is due at once. After a publication at 1.0 s, a change at 1.2 s returns
    // 300 ms, and a call at 1.5 s or later publishes it. All times passed in must come from one
    // clock.
    const std::int64_t dueNs = m_nPublishedNs == 0 ? nowNs : m_nPublishedNs + kThumbnailIntervalNs;
    if (nowNs < dueNs)
        return dueNs - nowNs;
    Publish(nowNs);
    return 0;
}

void CThumbnailWriter::Publish(std::int64_t nowNs)
{
    ThumbnailRegion& region = *m_pRegion;
    // A relaxed load is enough, as this writer is the only one to change the number.
    const std::uint32_t sequence = region.sequence.load(std::memory_order_relaxed);
    region.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Puts the odd number ahead of the stores below: a reader that picked up any new data then
    // finds the sequence changed at its second look.
    std::atomic_thread_fence(std::memory_order_release);
    region.width.store(static_cast<std::uint16_t>(m_nWidth), std::memory_order_relaxed);
    region.height.store(static_cast<std::uint16_t>(m_nHeight), std::memory_order_relaxed);
    // The region's fields have 16 bits; a larger side is held at 65535 instead of wrapping.
    region.sourceWidth.store(static_cast<std::uint16_t>(std::min(m_nSourceWidth, 65535)),
                             std::memory_order_relaxed);
    region.sourceHeight.store(static_cast<std::uint16_t>(std::min(m_nSourceHeight, 65535)),
                              std::memory_order_relaxed);
    region.shownNs.store(m_nShownNs, std::memory_order_relaxed);
    // The last word may carry up to three buffer pixels beyond the picture, which ReadThumbnail
    // trims off.
    const std::size_t words = (static_cast<std::size_t>(m_nWidth) * m_nHeight + 3) / 4;
    const auto* from = reinterpret_cast<const std::uint64_t*>(m_pixels.data());
    for (std::size_t i = 0; i < words; ++i)
        std::atomic_ref<std::uint64_t>(region.words[i]).store(from[i], std::memory_order_relaxed);
    region.published.fetch_add(1, std::memory_order_relaxed);
    // Even again, and last: the release makes the picture and its count visible before the number
    // that vouches for them.
    region.sequence.store(sequence + 2, std::memory_order_release);
    m_nPublishedNs = nowNs;
    m_bPending = false;
}
} // namespace Results
