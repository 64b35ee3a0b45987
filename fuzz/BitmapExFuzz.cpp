// CBitmapEx::LoadFromImage over any bytes, into an object that already holds a picture, then what the
// plug-in and the chooser do with a loaded picture: scale, convert and make device bitmaps. A refused
// image keeps its own headers; an accepted one ends at 32 bits per pixel with rows of 4-byte pixels.
#include "DeviceBitmaps.h"

#include <cstring>
#include <vector>

namespace
{
using ORVA::Fuzz::Check;

// A small valid picture, so every input replaces one that was there.
std::vector<BYTE> TwoByTwo()
{
    std::vector<BYTE> image(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + 2 * 4 * 3, 0);
    BITMAPFILEHEADER file{};
    file.bfType = 'B' | ('M' << 8);
    file.bfSize = static_cast<DWORD>(image.size());
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = 2;
    info.biHeight = 2;
    info.biPlanes = 1;
    info.biBitCount = 24;
    std::memcpy(image.data(), &file, sizeof file);
    std::memcpy(image.data() + sizeof file, &info, sizeof info);
    return image;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<BYTE> kPrevious = TwoByTwo();
    CBitmapEx image;
    image.LoadFromImage(kPrevious.data(), kPrevious.size());
    Check(image.GetPixels() != nullptr);

    image.LoadFromImage(data, size);
    if (size >= sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) && image.GetPixels() == nullptr)
    {
        Check(std::memcmp(&image.GetFileHeader(), data, sizeof(BITMAPFILEHEADER)) == 0);
        Check(std::memcmp(&image.GetInfoHeader(), data + sizeof(BITMAPFILEHEADER),
                          sizeof(BITMAPINFOHEADER)) == 0);
    }
    if (image.GetPixels() == nullptr)
        return 0;

    const BITMAPINFOHEADER& info = image.GetInfoHeader();
    Check(info.biBitCount == 32 && image.GetBytesPerPixel() == 4 && image.GetRowBytes() == info.biWidth * 4);
    Check(image.GetImageBytes() == image.GetRowBytes() * info.biHeight);
    Check(image.GetPaletteCount() <= 256);
    ORVA::Fuzz::MakeAndFreeDeviceBitmaps(image);

    // Scaled as the chooser scales an icon, to a size taken from the input's last bytes.
    const std::int32_t width = 1 + data[size - 1] % 64, height = 1 + data[size - 2] % 64;
    image.ScaleNearest(width, height);
    Check(image.GetInfoHeader().biWidth == width && image.GetInfoHeader().biHeight == height);
    Check(image.GetImageBytes() == width * height * 4);
    image.ConvertTo565();
    Check(image.GetBytesPerPixel() == 2 && image.GetImageBytes() == width * height * 2);
    return 0;
}
