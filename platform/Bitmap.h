#pragma once
// Device bitmaps with GDI's byte layouts (32: B G R X; 24: B G R; 16: 5-6-5 little-endian words; rows
// padded to whole 16-bit words, top row first), the display depth query, and drawing them with Qt.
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
bool DeleteObject(HBITMAP bitmap);
// Fills the description; returns sizeof(BITMAP), or 0 for a null handle.
int GetObject(HBITMAP bitmap, BITMAP* out);
// Copies up to `count` bytes of the rows; returns the bytes copied.
long GetBitmapBits(HBITMAP bitmap, long count, void* out);
// Lets `read` look at the rows in place, without a copy, while the handle is held live (`read` must
// not call these functions); false for a handle that is not live.
using BitmapBitsReader = void (*)(void* context, const BITMAP& description, const BYTE* bits);
bool ReadBitmapBitsInPlace(HBITMAP bitmap, BitmapBitsReader read, void* context);
// The picture as a Qt image, for drawing and saving.
QImage BitmapToImage(HBITMAP bitmap);

// Bits per pixel of the display: 32 on an ordinary display, unless forced (16 or 24, for tests, or the
// environment variable ORVA_DISPLAY_BPP).
int GetDisplayBitsPerPixel();
void SetDisplayBitsPerPixel(int bitsPerPixel);
