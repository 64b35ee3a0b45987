#pragma once
// A phone's picture in small, for the tester's mosaic: half the screen in each direction (120 x 128
// for 240 x 255), RGB 5-6-5, in a region of the results area that belongs to the phone alone.
//
// The phone writes its region under a sequence lock: the sequence is odd while it writes, so the
// tester, which copies the region without any lock, sees whether it read a whole picture and tries
// again (or keeps the tile it has) when it did not. The writer never waits for anybody.
//
// Threads: CThumbnailWriter on the phone's UI thread only; ReadThumbnail from any thread of any
// process that maps the area.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Results
{
// The largest screen of the model table is 320 pixels on either side: half of it.
inline constexpr int kThumbnailMaxWidth = 160;
inline constexpr int kThumbnailMaxHeight = 160;
inline constexpr std::size_t kThumbnailMaxPixels =
    static_cast<std::size_t>(kThumbnailMaxWidth) * kThumbnailMaxHeight;
// Pixels are copied as 64-bit words (four 5-6-5 pixels each).
inline constexpr std::size_t kThumbnailWords = kThumbnailMaxPixels / 4;
// A phone's picture is republished at most this often; a later change is published when it is due.
inline constexpr std::int64_t kThumbnailIntervalNs = 500'000'000;

struct ThumbnailRegion
{
    std::atomic<std::uint32_t> sequence;  // odd while the phone writes
    std::atomic<std::uint32_t> published; // pictures published so far; 0: none yet
    std::atomic<std::uint16_t> width;
    std::atomic<std::uint16_t> height;
    std::atomic<std::uint16_t> sourceWidth;
    std::atomic<std::uint16_t> sourceHeight;
    std::atomic<std::int64_t> shownNs; // monotonic: when the picture was on the phone's screen
    // Rows of `width` 5-6-5 pixels, packed one after the other (row r starts at pixel r * width).
    std::uint64_t words[kThumbnailWords];
};
inline constexpr std::size_t kThumbnailRegionBytes = (sizeof(ThumbnailRegion) + 4095) / 4096 * 4096;

// Pixels in one of the device bitmap layouts: 32 bits B G R X, 24 bits B G R, 16 bits 5-6-5 words;
// rows top first, `rowBytes` apart.
struct PictureView
{
    const std::uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    int rowBytes = 0;
    int bitsPerPixel = 32;
};

// A part of a picture, in its pixels.
struct PictureArea
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A picture read back from a region.
struct Thumbnail
{
    int width = 0;
    int height = 0;
    int sourceWidth = 0;
    int sourceHeight = 0;
    std::uint32_t published = 0;
    std::int64_t shownNs = 0;
    std::vector<std::uint16_t> pixels; // width * height, 5-6-5
};

// The thumbnail's size for a screen of `width` x `height`: half, rounded up, within the maximum.
int ThumbnailSide(int side, int maximum);

// Halves the picture into `out` (room for kThumbnailMaxPixels): each pixel is the mean of a 2 x 2
// block, made as two rounded averages (within one of the exact mean; SSE2 makes them cheap); the last
// row or column of an odd side stands alone. False for a picture it cannot read.
bool ScaleToThumbnail(const PictureView& picture, std::uint16_t* out, int& width, int& height);

// A copy of the phone's latest picture; false when it has none yet, or when the phone was writing
// each time it was read (the caller then keeps what it had).
bool ReadThumbnail(const ThumbnailRegion& region, Thumbnail& out);

// 5-6-5 to 8 bits a channel, the top bits repeated (31 -> 255).
inline std::uint32_t Rgb565ToRgb32(std::uint16_t pixel)
{
    const std::uint32_t r = (pixel >> 11) & 0x1F, g = (pixel >> 5) & 0x3F, b = pixel & 0x1F;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}

class CThumbnailWriter
{
public:
    // `region` lives in the phone's results area (or is null: nothing is written).
    explicit CThumbnailWriter(ThumbnailRegion* region);

    // The picture now on the screen: scaled at once, published now when the last publication is
    // kThumbnailIntervalNs old, else kept for later. Returns the nanoseconds until the kept picture
    // is due (0: nothing kept), for the caller's timer.
    std::int64_t PictureShown(const PictureView& picture, std::int64_t nowNs);
    // As PictureShown, for a picture that differs from the last one shown only in the `changed`
    // areas: only the 2 x 2 blocks they touch are scaled again, to the same thumbnail as a whole
    // scaling gives. A picture of other sides than the last one is scaled whole.
    std::int64_t PictureChanged(const PictureView& picture, std::span<const PictureArea> changed,
                                std::int64_t nowNs);
    // Publishes the kept picture when it is due; returns the nanoseconds still to wait (0: done or
    // nothing kept).
    std::int64_t PublishDue(std::int64_t nowNs);
    bool HasPending() const { return m_bPending; }

private:
    void Publish(std::int64_t nowNs);

    ThumbnailRegion* m_pRegion;
    std::vector<std::uint16_t> m_pixels; // the latest picture, scaled
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nSourceWidth = 0;
    int m_nSourceHeight = 0;
    std::int64_t m_nShownNs = 0;
    std::int64_t m_nPublishedNs = 0; // 0: never
    bool m_bPending = false;
};
} // namespace Results
