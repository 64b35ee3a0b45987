#pragma once
// Device bitmaps with GDI's byte layouts (32: B G R X; 24: B G R; 16: 5-6-5 little-endian words; rows
// padded to whole 16-bit words, top row first), the display depth query, and drawing them with Qt.
// A bitmap keeps its bits, its picture (the Qt image it draws as), or both: each is made from the
// other once, when first asked for, so a bitmap made from a picture is drawn without a conversion.
// Every function may be called from any thread; a handle that is not live (deleted, never made) is
// refused rather than used.
#include "platform/Types.h"

#include <QImage>

struct DeviceBitmap;
using HBITMAP = DeviceBitmap*;

struct BITMAP
{
    int bmType = 0;
    int bmWidth = 0;
    int bmHeight = 0;
    int bmWidthBytes = 0;
    WORD bmPlanes = 1;
    WORD bmBitsPixel = 0;
    void* bmBits = nullptr;
};

// Null for planes other than 1, a depth other than 16, 24 or 32, or a size outside 1..32767. `bits`
// holds height rows of the padded row length; null gives a zeroed bitmap.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
// A bitmap of the given depth that draws as `picture` (converted to Format_RGB32 when it is not), which
// it keeps without copying. The picture should hold only colours the depth can show: its bits, made
// when GetBitmapBits first asks, are the picture's colours in the depth's layout (the fourth byte of
// a 32-bit pixel 0, row padding 0). Null as CreateBitmap, or for a null picture.
HBITMAP CreateBitmapFromPicture(QImage picture, UINT bitsPerPixel);
bool DeleteObject(HBITMAP bitmap);
// Fills the description; returns sizeof(BITMAP), or 0 for a null handle.
int GetObject(HBITMAP bitmap, BITMAP* out);
// Copies up to `count` bytes of the rows; returns the bytes copied.
long GetBitmapBits(HBITMAP bitmap, long count, void* out);
// Lets `read` look at the rows in place, without a copy, while the handle is held live (`read` must
// not call these functions); false for a handle that is not live. A bitmap made from a picture hands
// over the picture's rows, 32 bits per pixel.
using BitmapBitsReader = void (*)(void* context, const BITMAP& description, const BYTE* bits);
bool ReadBitmapBitsInPlace(HBITMAP bitmap, BitmapBitsReader read, void* context);
// Lets `write` change the bitmap's picture in place (made from the bits first when there is none yet),
// while the handle is held live (`write` must not call these functions); the bits are made from the
// new picture when next asked for. `write` keeps the picture's size and format and sets only colours
// the depth can show. A picture shared with an image BitmapToImage gave is copied first, so that image
// stays as it was. False for a handle that is not live.
using BitmapPictureWriter = void (*)(void* context, QImage& picture);
bool WriteBitmapPictureInPlace(HBITMAP bitmap, BitmapPictureWriter write, void* context);
// The picture as a Qt image (Format_RGB32), for drawing and saving; it shares the bitmap's own picture
// (made from the bits on the first call), so no pixel is copied.
QImage BitmapToImage(HBITMAP bitmap);

// Bits per pixel of the display: 32 on an ordinary display, unless forced (16 or 24, for tests, or the
// environment variable ORVA_DISPLAY_BPP).
int GetDisplayBitsPerPixel();
void SetDisplayBitsPerPixel(int bitsPerPixel);
