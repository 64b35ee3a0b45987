#include "platform/Bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

struct DeviceBitmap
{
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int rowBytes = 0; // padded to whole 16-bit words, as GDI lays out device bitmaps
    // At least one of the two is there; the other is made from it when first asked for.
    std::vector<BYTE> bits;
    QImage picture; // Format_RGB32
};

namespace
{
// GDI's limit on either side of a bitmap.
constexpr int kMaxBitmapSide = 32767;

// Live handles: a stale or foreign handle is refused instead of being dereferenced. The lock is held
// for every operation on a bitmap, so one thread may delete a handle while another reads it.
std::mutex g_bitmapsMutex;
std::unordered_set<const DeviceBitmap*> g_bitmaps;

std::atomic<int> g_forcedDisplayBits{0};

bool IsSupportedDepth(int bits)
{
    return bits == 16 || bits == 24 || bits == 32;
}

DeviceBitmap* FindLocked(HBITMAP bitmap)
{
    return bitmap && g_bitmaps.count(bitmap) ? bitmap : nullptr;
}

bool IsValidBitmap(int width, int height, UINT planes, UINT bitsPerPixel)
{
    return planes == 1 && bitsPerPixel <= 32 && IsSupportedDepth(static_cast<int>(bitsPerPixel)) &&
           width >= 1 && height >= 1 && width <= kMaxBitmapSide && height <= kMaxBitmapSide;
}

// At most 32767 * 32 + 15 bits, so the row length fits an int; the whole size needs size_t.
int RowBytes(int width, int bitsPerPixel)
{
    return ((width * bitsPerPixel + 15) / 16) * 2;
}

HBITMAP Register(std::unique_ptr<DeviceBitmap> owned)
{
    std::lock_guard<std::mutex> lock(g_bitmapsMutex);
    g_bitmaps.insert(owned.get());
    return owned.release();
}

// The bits as a display of the bitmap's depth shows them.
void MakePictureLocked(DeviceBitmap& b)
{
    QImage image(b.width, b.height, QImage::Format_RGB32);
    if (image.isNull())
        return;
    for (int y = 0; y < b.height; ++y)
    {
        const BYTE* row = b.bits.data() + static_cast<size_t>(y) * static_cast<size_t>(b.rowBytes);
        auto* dest = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < b.width; ++x)
        {
            switch (b.bitsPerPixel)
            {
            case 16:
            {
                const BYTE* p = row + 2 * x;
                const unsigned w = static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8);
                const unsigned r5 = (w >> 11) & 0x1F, g6 = (w >> 5) & 0x3F, b5 = w & 0x1F;
                // Replicating the top bits maps full intensity to 255, as a 16-bit display shows it.
                dest[x] =
                    qRgb(static_cast<int>((r5 << 3) | (r5 >> 2)), static_cast<int>((g6 << 2) | (g6 >> 4)),
                         static_cast<int>((b5 << 3) | (b5 >> 2)));
                break;
            }
            case 24:
            {
                const BYTE* p = row + 3 * x;
                dest[x] = qRgb(p[2], p[1], p[0]);
                break;
            }
            default:
            {
                const BYTE* p = row + 4 * x;
                dest[x] = qRgb(p[2], p[1], p[0]);
                break;
            }
            }
        }
    }
    b.picture = std::move(image);
}

// The picture's colours in the depth's layout: the exact inverse of MakePictureLocked for every colour
// the depth can show.
void MakeBitsLocked(DeviceBitmap& b)
{
    b.bits.assign(static_cast<size_t>(b.rowBytes) * static_cast<size_t>(b.height), 0);
    for (int y = 0; y < b.height; ++y)
    {
        BYTE* row = b.bits.data() + static_cast<size_t>(y) * static_cast<size_t>(b.rowBytes);
        const auto* source = reinterpret_cast<const QRgb*>(b.picture.constScanLine(y));
        for (int x = 0; x < b.width; ++x)
        {
            const unsigned r = static_cast<unsigned>(qRed(source[x]));
            const unsigned g = static_cast<unsigned>(qGreen(source[x]));
            const unsigned bl = static_cast<unsigned>(qBlue(source[x]));
            switch (b.bitsPerPixel)
            {
            case 16:
            {
                const unsigned w = ((r >> 3) << 11) | ((g >> 2) << 5) | (bl >> 3);
                row[2 * x] = static_cast<BYTE>(w & 0xFF);
                row[2 * x + 1] = static_cast<BYTE>(w >> 8);
                break;
            }
            case 24:
                row[3 * x] = static_cast<BYTE>(bl);
                row[3 * x + 1] = static_cast<BYTE>(g);
                row[3 * x + 2] = static_cast<BYTE>(r);
                break;
            default:
                row[4 * x] = static_cast<BYTE>(bl);
                row[4 * x + 1] = static_cast<BYTE>(g);
                row[4 * x + 2] = static_cast<BYTE>(r);
                break;
            }
        }
    }
}
} // namespace

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits)
{
    if (!IsValidBitmap(width, height, planes, bitsPerPixel))
        return nullptr;
    const int bpp = static_cast<int>(bitsPerPixel);
    const int rowBytes = RowBytes(width, bpp);
    const size_t size = static_cast<size_t>(rowBytes) * static_cast<size_t>(height);
    try
    {
        auto owned = std::make_unique<DeviceBitmap>();
        owned->width = width;
        owned->height = height;
        owned->bitsPerPixel = bpp;
        owned->rowBytes = rowBytes;
        owned->bits.assign(size, 0);
        if (bits)
            std::memcpy(owned->bits.data(), bits, size);
        return Register(std::move(owned));
    }
    catch (const std::bad_alloc&)
    {
        return nullptr; // as GDI: no memory, no bitmap
    }
}

HBITMAP CreateBitmapFromPicture(QImage picture, UINT bitsPerPixel)
{
    if (picture.isNull() || !IsValidBitmap(picture.width(), picture.height(), 1, bitsPerPixel))
        return nullptr;
    if (picture.format() != QImage::Format_RGB32)
        picture = std::move(picture).convertToFormat(QImage::Format_RGB32);
    if (picture.isNull())
        return nullptr;
    try
    {
        auto owned = std::make_unique<DeviceBitmap>();
        owned->width = picture.width();
        owned->height = picture.height();
        owned->bitsPerPixel = static_cast<int>(bitsPerPixel);
        owned->rowBytes = RowBytes(owned->width, owned->bitsPerPixel);
        owned->picture = std::move(picture);
        return Register(std::move(owned));
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

bool DeleteObject(HBITMAP bitmap)
{
    {
        std::lock_guard<std::mutex> lock(g_bitmapsMutex);
        if (!FindLocked(bitmap))
            return false;
        g_bitmaps.erase(bitmap);
    }
    delete bitmap;
    return true;
}

int GetObject(HBITMAP bitmap, BITMAP* out)
{
    std::lock_guard<std::mutex> lock(g_bitmapsMutex);
    DeviceBitmap* b = FindLocked(bitmap);
    if (!b)
        return 0;
    if (out)
    {
        *out = BITMAP{};
        out->bmWidth = b->width;
        out->bmHeight = b->height;
        out->bmWidthBytes = b->rowBytes;
        out->bmPlanes = 1;
        out->bmBitsPixel = static_cast<WORD>(b->bitsPerPixel);
        out->bmBits = nullptr; // a device bitmap's bits are reached only through GetBitmapBits
    }
    return static_cast<int>(sizeof(BITMAP));
}

long GetBitmapBits(HBITMAP bitmap, long count, void* out)
{
    if (count <= 0 || !out)
        return 0;
    std::lock_guard<std::mutex> lock(g_bitmapsMutex);
    DeviceBitmap* b = FindLocked(bitmap);
    if (!b)
        return 0;
    try
    {
        if (b->bits.empty())
            MakeBitsLocked(*b);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
    const size_t n = std::min(static_cast<size_t>(count), b->bits.size());
    std::memcpy(out, b->bits.data(), n);
    return static_cast<long>(n);
}

bool ReadBitmapBitsInPlace(HBITMAP bitmap, BitmapBitsReader read, void* context)
{
    std::lock_guard<std::mutex> lock(g_bitmapsMutex);
    DeviceBitmap* b = FindLocked(bitmap);
    if (!b || !read)
        return false;
    BITMAP description{};
    description.bmWidth = b->width;
    description.bmHeight = b->height;
    if (b->bits.empty() && !b->picture.isNull())
    {
        // Made from a picture: its rows are the bits, 32 bits B G R X as GDI lays them out.
        description.bmWidthBytes = static_cast<int>(b->picture.bytesPerLine());
        description.bmBitsPixel = 32;
        read(context, description, b->picture.constBits());
        return true;
    }
    description.bmWidthBytes = b->rowBytes;
    description.bmBitsPixel = static_cast<WORD>(b->bitsPerPixel);
    read(context, description, b->bits.data());
    return true;
}

bool WriteBitmapPictureInPlace(HBITMAP bitmap, BitmapPictureWriter write, void* context)
{
    std::lock_guard<std::mutex> lock(g_bitmapsMutex);
    DeviceBitmap* b = FindLocked(bitmap);
    if (!b || !write)
        return false;
    if (b->picture.isNull())
        MakePictureLocked(*b);
    if (b->picture.isNull())
        return false;
    b->bits.clear(); // made from the new picture when next asked for
    b->bits.shrink_to_fit();
    write(context, b->picture);
    return true;
}

QImage BitmapToImage(HBITMAP bitmap)
{
    std::lock_guard<std::mutex> lock(g_bitmapsMutex);
    DeviceBitmap* b = FindLocked(bitmap);
    if (!b)
        return {};
    if (b->picture.isNull())
        MakePictureLocked(*b);
    return b->picture;
}

int GetDisplayBitsPerPixel()
{
    const int forced = g_forcedDisplayBits.load(std::memory_order_relaxed);
    if (forced != 0)
        return forced;
    if (const char* env = std::getenv("ORVA_DISPLAY_BPP"))
    {
        const std::string_view value(env);
        if (value == "16")
            return 16;
        if (value == "24")
            return 24;
        if (value == "32")
            return 32;
    }
    return 32;
}

void SetDisplayBitsPerPixel(int bitsPerPixel)
{
    // 0 returns to the display's own depth; anything else unsupported is ignored.
    if (bitsPerPixel == 0 || IsSupportedDepth(bitsPerPixel))
        g_forcedDisplayBits.store(bitsPerPixel, std::memory_order_relaxed);
}
