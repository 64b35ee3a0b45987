#pragma once
// What the plug-in does with a loaded picture: a device bitmap at 32 bits per pixel and one at 16
// (5-6-5), each made and freed. A picture with pixels must give both.
#include "FuzzCommon.h"

#include "common/BitmapEx.h"
#include "platform/Bitmap.h"

namespace ORVA::Fuzz
{
inline void MakeAndFreeDeviceBitmaps(CBitmapEx& image)
{
    for (bool as565 : {false, true})
    {
        HBITMAP bitmap = nullptr;
        if (as565)
            image.CreateDeviceBitmap565(&bitmap);
        else
            image.CreateDeviceBitmap(&bitmap);
        Check(bitmap != nullptr);
        DeleteObject(bitmap);
    }
}
} // namespace ORVA::Fuzz
