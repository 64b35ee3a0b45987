#pragma once
// A picture in the layout of a BMP file (file header, info header, palette, rows bottom row first),
// normalised to 32 bits per pixel on load, with nearest-neighbour scaling and conversion to a device
// bitmap at 32 or 16 bits per pixel. Used on the UI thread only, one short-lived object per picture.
#include "platform/Bitmap.h"
#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#pragma pack(push, 1)
struct BITMAPFILEHEADER
{
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
struct BITMAPINFOHEADER
{
    DWORD biSize;
    std::int32_t biWidth;
    std::int32_t biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    std::int32_t biXPelsPerMeter;
    std::int32_t biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14 && sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD
{
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

// Largest width or height accepted: the device bitmaps' own limit.
inline constexpr std::int32_t kMaxBitmapDimension = 32767;
// Largest picture in pixels (64 MiB at 32 bits): far above any screen or menu picture.
inline constexpr std::int64_t kMaxBitmapPixels = 16ll * 1024 * 1024;

class CBitmapEx
{
public:
    CBitmapEx();
    virtual ~CBitmapEx();
    CBitmapEx(const CBitmapEx&) = delete;
    CBitmapEx& operator=(const CBitmapEx&) = delete;

    // Replaces the picture with a BMP file image of `length` bytes; ends at 32 bits per pixel. An
    // image its headers cannot describe (not "BM", header size other than 40, planes other than 1,
    // depth other than 8/16/24/32, a width or height outside 1..kMaxBitmapDimension, more than 256
    // palette entries, or bytes beyond `length`) leaves the object without pixels. Null: unchanged.
    void LoadFromImage(const BYTE* pImage, std::size_t length);
    // Replaces the picture with a device bitmap's; ends at 32 bits per pixel, bottom row first.
    void LoadFromBitmapHandle(HBITMAP hBitmap);
    void ConvertTo32Bits();
    void ConvertTo565();
    void FlipRows();
    // Nearest-neighbour resampling of a 32-bit picture; other depths are left alone.
    void ScaleNearest(std::int32_t newWidth, std::int32_t newHeight);
    // Store a new device bitmap in *phBitmap, which must be null; the caller owns it.
    void CreateDeviceBitmap(HBITMAP* phBitmap);
    void CreateDeviceBitmap565(HBITMAP* phBitmap);

    // Read access for callers and tests.
    const BITMAPFILEHEADER& GetFileHeader() const { return m_fileHeader; }
    const BITMAPINFOHEADER& GetInfoHeader() const { return m_infoHeader; }
    std::int32_t GetPaletteCount() const { return m_nPaletteCount; }
    const RGBQUAD* GetPalette() const { return m_palette; }
    std::int32_t GetRowBytes() const { return m_nRowBytes; }
    std::int32_t GetBytesPerPixel() const { return m_nBytesPerPixel; }
    std::int32_t GetImageBytes() const { return m_nImageBytes; }
    const BYTE* GetPixels() const { return m_pPixels.get(); }

private:
    struct FreeDeleter
    {
        void operator()(BYTE* p) const { std::free(p); }
    };
    using PixelBuffer = std::unique_ptr<BYTE, FreeDeleter>;

    void Reset();
    void SetConvertedHeaders(WORD bitsPerPixel);
    PixelBuffer Make565(bool topRowFirst) const;

    BITMAPFILEHEADER m_fileHeader{};
    BITMAPINFOHEADER m_infoHeader{};
    std::int32_t m_nPaletteCount = 0;
    RGBQUAD m_palette[256]{};
    std::int32_t m_nRowBytes = 0;
    std::int32_t m_nBytesPerPixel = 0;
    std::int32_t m_nImageBytes = 0;
    PixelBuffer m_pPixels;
};
