/*
 * Decodes BMP images and device bitmaps into one owned, bottom-up 32-bit pixel buffer, then scales
 * that buffer or turns it into device bitmaps. Both loaders check sizes first, fill the headers,
 * strides and pixels, and finish in ConvertTo32Bits. The scaling and 16-bit steps work only on a
 * 32-bit picture and return without effect on other depths. Pixels, headers, row stride and byte
 * count describe each other, so each conversion builds its new buffer first and swaps it in
 * together with the matching fields. A failed malloc therefore leaves the earlier picture usable.
 */
#include "common/BitmapEx.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

static_assert(std::endian::native == std::endian::little, "BMP headers are copied as little-endian structs");

namespace
{
// The two file bytes "BM" read as one little-endian WORD, 0x4D42.
constexpr WORD kBitmapSignature = 'B' | ('M' << 8);
constexpr std::size_t kHeadersBytes = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
// Colours used 0 in an 8-bit picture: the device images carry 16 grey entries and rely on this.
constexpr std::int32_t kDefaultPaletteCount = 16;
constexpr std::int32_t kMaxPaletteCount = 256;

// Takes 64 bits so callers can pass any header field unchanged. Zero and negative values fail,
// which also refuses BMPs that mark top-down rows with a negative height.
bool DimensionOk(std::int64_t v)
{
    return v >= 1 && v <= kMaxBitmapDimension;
}
bool DepthOk(unsigned bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}
} // namespace

CBitmapEx::CBitmapEx() = default;
CBitmapEx::~CBitmapEx() = default;

// Returns to the empty state. Palette entries are zeroed too, because an 8-bit pixel may index
// past the entries an image supplies and would otherwise pick up a colour of the previous picture.
void CBitmapEx::Reset()
{
    m_fileHeader = {};
    m_infoHeader = {};
    m_nPaletteCount = 0;
    std::memset(m_palette, 0, sizeof m_palette);
    m_nRowBytes = m_nBytesPerPixel = m_nImageBytes = 0;
    m_pPixels.reset();
}

// Needs m_nImageBytes set beforehand, since the file size is derived from it: a 2 x 2 picture at
// 32 bits has 16 pixel bytes and gets 16 + 54 = 70. The pixel offset leaves out the palette, which
// converted pixels no longer use.
void CBitmapEx::SetConvertedHeaders(WORD bitsPerPixel)
{
    m_fileHeader.bfSize = static_cast<DWORD>(m_nImageBytes) + kHeadersBytes;
    m_fileHeader.bfOffBits = kHeadersBytes;
    m_infoHeader.biBitCount = bitsPerPixel;
}

void CBitmapEx::LoadFromImage(const BYTE* pImage, std::size_t length)
{
    if (pImage == nullptr)
        return;
    // Only the pixels go: the headers are the image's from here on, also when the image is
    // refused below; an image too short for its headers leaves the ones there were.
    m_pPixels.reset();
    m_nImageBytes = 0;
    m_nPaletteCount = 0;
    if (length < kHeadersBytes)
        return;
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    // Copied out rather than cast in place, as the caller's bytes may have any alignment.
    std::memcpy(&file, pImage, sizeof file);
    std::memcpy(&info, pImage + sizeof file, sizeof info);
    Reset();
    m_fileHeader = file;
    m_infoHeader = info;
    m_nBytesPerPixel = info.biBitCount / 8;
    // Computed before the image is accepted, so the stride is also known for a refused one. With
    // the width limited to 32767, even the largest WORD depth (8191 bytes per pixel) fits in 32
    // bits.
    if (DimensionOk(info.biWidth))
        m_nRowBytes =
            static_cast<std::int32_t>((info.biWidth * std::int64_t{m_nBytesPerPixel} + 3) & ~std::int64_t{3});
    // Only bottom-up, uncompressed layouts whose every byte lies within the image are taken.
    if (file.bfType != kBitmapSignature || info.biSize != sizeof(BITMAPINFOHEADER) || info.biPlanes != 1 ||
        !DepthOk(info.biBitCount) || !DimensionOk(info.biWidth) || !DimensionOk(info.biHeight) ||
        std::int64_t{info.biWidth} * info.biHeight > kMaxBitmapPixels)
        return;
    const std::int64_t bytesPerPixel = info.biBitCount / 8;
    // BMP rows are padded to a multiple of four bytes: 5 pixels at 24 bits are 15 bytes and take
    // 16.
    const std::int64_t rowBytes = (info.biWidth * bytesPerPixel + 3) & ~std::int64_t{3};
    std::int64_t paletteCount = 0;
    if (info.biBitCount == 8)
    {
        paletteCount = info.biClrUsed != 0 ? std::int64_t{info.biClrUsed} : kDefaultPaletteCount;
        if (paletteCount > kMaxPaletteCount)
            return;
    }
    // Pixels are read from directly behind the palette; bfOffBits is not consulted. An 8-bit image
    // with biClrUsed 0 has 16 entries, so its pixels start at 54 + 64 = 118.
    const std::int64_t pixelOffset = static_cast<std::int64_t>(kHeadersBytes) + 4 * paletteCount;
    const std::int64_t imageBytes = info.biHeight * rowBytes;
    // The sum is done in 64 bits from values already bounded above, so it cannot wrap and slip
    // under `length`.
    if (static_cast<std::uint64_t>(pixelOffset + imageBytes) > length)
        return;
    PixelBuffer pixels(static_cast<BYTE*>(std::malloc(static_cast<std::size_t>(imageBytes))));
    if (!pixels)
        return;
    std::memcpy(pixels.get(), pImage + pixelOffset, static_cast<std::size_t>(imageBytes));

    m_fileHeader = file;
    m_infoHeader = info;
    m_nBytesPerPixel = static_cast<std::int32_t>(bytesPerPixel);
    m_nRowBytes = static_cast<std::int32_t>(rowBytes);
    m_nPaletteCount = static_cast<std::int32_t>(paletteCount);
    std::memcpy(m_palette, pImage + kHeadersBytes, static_cast<std::size_t>(4 * paletteCount));
    m_nImageBytes = static_cast<std::int32_t>(imageBytes);
    m_pPixels = std::move(pixels);
    ConvertTo32Bits();
}

// A null handle leaves the picture as it was, while a bitmap that is refused leaves the object
// empty, because Reset runs before the checks. Depths of 8 bits and less are refused: a BITMAP
// carries no palette to resolve them.
void CBitmapEx::LoadFromBitmapHandle(HBITMAP hBitmap)
{
    if (hBitmap == nullptr)
        return;
    Reset();
    BITMAP bm;
    if (GetObject(hBitmap, &bm) == 0 || bm.bmBitsPixel <= 8 || !DepthOk(bm.bmBitsPixel) ||
        !DimensionOk(bm.bmWidth) || !DimensionOk(bm.bmHeight) ||
        std::int64_t{bm.bmWidth} * bm.bmHeight > kMaxBitmapPixels ||
        bm.bmWidthBytes < std::int64_t{bm.bmWidth} * (bm.bmBitsPixel / 8))
        return;
    const std::int64_t imageBytes = std::int64_t{bm.bmHeight} * bm.bmWidthBytes;
    // Zeroed, so bytes that GetBitmapBits does not fill are defined.
    PixelBuffer pixels(static_cast<BYTE*>(std::calloc(static_cast<std::size_t>(imageBytes), 1)));
    if (!pixels)
        return;
    GetBitmapBits(hBitmap, static_cast<long>(imageBytes), pixels.get());

    m_nBytesPerPixel = bm.bmBitsPixel / 8;
    m_nRowBytes = bm.bmWidthBytes;
    m_nImageBytes = static_cast<std::int32_t>(imageBytes);
    m_pPixels = std::move(pixels);
    // The headers have to be complete before ConvertTo32Bits, which takes width, height and depth
    // from them.
    m_fileHeader.bfType = kBitmapSignature;
    m_fileHeader.bfSize = static_cast<DWORD>(m_nImageBytes) + kHeadersBytes;
    m_fileHeader.bfOffBits = kHeadersBytes;
    m_infoHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_infoHeader.biWidth = bm.bmWidth;
    m_infoHeader.biHeight = bm.bmHeight;
    m_infoHeader.biPlanes = 1;
    m_infoHeader.biBitCount = bm.bmBitsPixel;
    ConvertTo32Bits();
    FlipRows(); // the device bitmap's rows come top row first
}

// Also rewrites pictures that are already 32-bit, which drops any row padding the source stride
// had. If the buffer cannot be allocated the picture stays at its old depth, which is why later
// steps test biBitCount again.
void CBitmapEx::ConvertTo32Bits()
{
    if (!m_pPixels || !DepthOk(m_infoHeader.biBitCount))
        return;
    const std::int32_t width = m_infoHeader.biWidth, height = m_infoHeader.biHeight;
    const std::size_t outBytes = std::size_t(width) * height * 4;
    PixelBuffer out(static_cast<BYTE*>(std::malloc(outBytes)));
    if (!out)
        return;
    const unsigned bits = m_infoHeader.biBitCount;
    BYTE* dst = out.get();
    for (std::int32_t row = 0; row < height; ++row)
    {
        const BYTE* src = m_pPixels.get() + std::size_t(row) * m_nRowBytes;
        for (std::int32_t col = 0; col < width; ++col, dst += 4)
        {
            const BYTE* p = src + std::size_t(col) * m_nBytesPerPixel;
            switch (bits)
            {
            case 8:
            {
                // A byte index cannot leave the 256-entry table; entries the image did not supply
                // are black.
                const RGBQUAD& c = m_palette[p[0]];
                dst[0] = c.rgbBlue;
                dst[1] = c.rgbGreen;
                dst[2] = c.rgbRed;
                dst[3] = 0;
                break;
            }
            case 16:
            {
                const unsigned v = p[0] | (p[1] << 8); // 5-5-5
                // Five bits are scaled by 8, so full intensity 31 becomes 248, not 255.
                dst[0] = static_cast<BYTE>((v & 0x1F) * 8);
                dst[1] = static_cast<BYTE>(((v >> 5) & 0x1F) * 8);
                dst[2] = static_cast<BYTE>(((v >> 10) & 0x1F) * 8);
                dst[3] = 0;
                break;
            }
            case 24:
                dst[0] = p[0];
                dst[1] = p[1];
                dst[2] = p[2];
                dst[3] = 0;
                break;
            default:
                // At 32 bits the fourth byte is carried over, whereas the other depths set it to
                // 0.
                std::memcpy(dst, p, 4);
                break;
            }
        }
    }
    m_pPixels = std::move(out);
    m_nRowBytes = width * 4;
    m_nBytesPerPixel = 4;
    m_nImageBytes = static_cast<std::int32_t>(outBytes);
    SetConvertedHeaders(32);
}

// Callers must make sure there are pixels and that they are 32-bit, as neither is checked here.
// The member picture is not touched; a null result means the allocation failed.
CBitmapEx::PixelBuffer CBitmapEx::Make565(bool topRowFirst) const
{
    const std::int32_t width = m_infoHeader.biWidth, height = m_infoHeader.biHeight;
    PixelBuffer out(static_cast<BYTE*>(std::malloc(std::size_t(width) * height * 2)));
    if (!out)
        return out;
    for (std::int32_t row = 0; row < height; ++row)
    {
        // Reading the source backwards gives top-first order without flipping the stored picture:
        // with height 4, output row 0 comes from stored row 3.
        const std::int32_t from = topRowFirst ? height - 1 - row : row;
        const BYTE* src = m_pPixels.get() + std::size_t(from) * m_nRowBytes;
        BYTE* dst = out.get() + std::size_t(row) * width * 2;
        for (std::int32_t col = 0; col < width; ++col, src += 4, dst += 2)
        {
            // Keeps the top 5, 6 and 5 bits of red, green and blue. Red 200, green 100, blue 50
            // give 25, 25 and 6, packed as 0xCB26 and stored low byte first.
            const unsigned v = ((src[2] / 8u) << 11) | ((src[1] / 4u) << 5) | (src[0] / 8u);
            dst[0] = static_cast<BYTE>(v);
            dst[1] = static_cast<BYTE>(v >> 8);
        }
    }
    return out;
}

void CBitmapEx::ConvertTo565()
{
    if (!m_pPixels || m_infoHeader.biBitCount != 32)
        return;
    PixelBuffer out = Make565(false);
    if (!out)
        return;
    m_pPixels = std::move(out);
    m_nRowBytes = m_infoHeader.biWidth * 2;
    m_nBytesPerPixel = 2;
    m_nImageBytes = m_nRowBytes * m_infoHeader.biHeight;
    SetConvertedHeaders(16);
}

// Swaps rows from the outside in through one spare row; with an odd height the middle row stays
// put. Calling it twice restores the original order.
void CBitmapEx::FlipRows()
{
    if (!m_pPixels)
        return;
    const std::int32_t height = m_infoHeader.biHeight;
    std::vector<BYTE> row(static_cast<std::size_t>(m_nRowBytes));
    for (std::int32_t i = 0; i < height / 2; ++i)
    {
        BYTE* a = m_pPixels.get() + std::size_t(i) * m_nRowBytes;
        BYTE* b = m_pPixels.get() + std::size_t(height - 1 - i) * m_nRowBytes;
        std::memcpy(row.data(), a, row.size());
        std::memcpy(a, b, row.size());
        std::memcpy(b, row.data(), row.size());
    }
}

void CBitmapEx::ScaleNearest(std::int32_t newWidth, std::int32_t newHeight)
{
    // Pixels are copied as whole 32-bit words: any other depth would be read past its rows.
    if (!m_pPixels || m_infoHeader.biBitCount != 32)
        return;
    newWidth = std::max(newWidth, 1);
    newHeight = std::max(newHeight, 1);
    if (newWidth > kMaxBitmapDimension || newHeight > kMaxBitmapDimension ||
        std::int64_t{newWidth} * newHeight > kMaxBitmapPixels)
        return;
    const std::int32_t oldWidth = m_infoHeader.biWidth, oldHeight = m_infoHeader.biHeight;
    // Source pixels per target pixel in 1/256 units, rounded down. Going from 240 to 100 columns
    // gives 614, so target column 99 reads source column 99 * 614 >> 8 = 237.
    const auto xStep = static_cast<std::int64_t>(static_cast<double>(oldWidth) / newWidth * 256.0);
    const auto yStep = static_cast<std::int64_t>(static_cast<double>(oldHeight) / newHeight * 256.0);
    const std::int32_t newRowBytes = (newWidth * 4 + 3) & ~3;
    PixelBuffer out(static_cast<BYTE*>(std::malloc(std::size_t(newRowBytes) * newHeight)));
    if (!out)
        return;
    for (std::int32_t y = 0; y < newHeight; ++y)
    {
        const std::int64_t srcRow = std::min<std::int64_t>((y * yStep) >> 8, oldHeight - 1);
        const BYTE* src = m_pPixels.get() + std::size_t(srcRow) * m_nRowBytes;
        BYTE* dst = out.get() + std::size_t(y) * newRowBytes;
        for (std::int32_t x = 0; x < newWidth; ++x)
        {
            const std::int64_t srcCol = std::min<std::int64_t>((x * xStep) >> 8, oldWidth - 1);
            std::memcpy(dst + std::size_t(x) * 4, src + srcCol * 4, 4);
        }
    }
    m_pPixels = std::move(out);
    m_infoHeader.biWidth = newWidth;
    m_infoHeader.biHeight = newHeight;
    m_nRowBytes = newRowBytes;
    m_nImageBytes = newRowBytes * newHeight;
    m_fileHeader.bfSize = static_cast<DWORD>(m_nImageBytes) + kHeadersBytes;
}

// A handle already present in *phBitmap is not overwritten, which would lose the caller's bitmap.
// The stored rows are flipped in place for the call and flipped back, so the picture remains
// bottom-up for further use.
void CBitmapEx::CreateDeviceBitmap(HBITMAP* phBitmap)
{
    if (phBitmap == nullptr || *phBitmap != nullptr || !m_pPixels)
        return;
    FlipRows(); // device bitmaps want the top row first
    *phBitmap = CreateBitmap(m_infoHeader.biWidth, m_infoHeader.biHeight, 1, m_infoHeader.biBitCount,
                             m_pPixels.get());
    FlipRows();
}

// Unlike ConvertTo565, leaves the stored picture at 32 bits. On failure *phBitmap remains null.
void CBitmapEx::CreateDeviceBitmap565(HBITMAP* phBitmap)
{
    if (phBitmap == nullptr || *phBitmap != nullptr || !m_pPixels || m_infoHeader.biBitCount != 32)
        return;
    const PixelBuffer pixels = Make565(true);
    if (pixels)
        *phBitmap = CreateBitmap(m_infoHeader.biWidth, m_infoHeader.biHeight, 1, 16, pixels.get());
}
