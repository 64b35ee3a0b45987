// The device-image models' screen path over memory: the tile loop for a rectangle of any declared size,
// then the image it gives loaded as the plug-in loads it and made into device bitmaps. A whole-screen
// rectangle that decodes must give a picture the loader takes, of the screen's size.
#include "DeviceBitmaps.h"

#include "plugin/base/ByteOrder.h"
#include "plugin/rfb/DeviceImage.h"

using namespace ORVA;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Fuzz::Check;
    if (size < 2 || size > 1u << 20)
        return 0;
    static constexpr EDeviceImageKind kKinds[] = {EDeviceImageKind::Grey240x160, EDeviceImageKind::Grey240x80,
                                                  EDeviceImageKind::Colour320x240};
    const EDeviceImageKind kind = kKinds[data[0] % 3];
    const DeviceImageGeometry g = GetDeviceImageGeometry(kind);
    // Mostly the screen's own size (the case that shows a picture), otherwise any size from the input.
    std::uint16_t width = static_cast<std::uint16_t>(g.nWidth),
                  height = static_cast<std::uint16_t>(g.nHeight);
    std::size_t at = 2;
    if (data[1] & 1)
    {
        if (size < 6)
            return 0;
        width = ReadBE16(data + 2);
        height = ReadBE16(data + 4);
        at = 6;
    }
    MemoryDataReader reader(data + at, static_cast<std::uint32_t>(size - at));
    std::vector<std::uint8_t> output;
    const int result = DecodeDeviceImage(reader, output, width, height, kind);
    Check(result == -1 || result == -13 || result == 0 || result == 1);
    if (result < 0)
        return 0;
    Check(result == (kind == EDeviceImageKind::Grey240x80 ? 1 : 0));
    Check(output.size() >= 2 && output.size() <= g.TotalBytes() && output[0] == 'B' && output[1] == 'M');

    CBitmapEx image;
    image.LoadFromImage(output.data(), output.size());
    const bool wholeScreen = width == g.nWidth && height == g.nHeight;
    if (wholeScreen)
        Check(image.GetPixels() != nullptr && image.GetInfoHeader().biWidth == std::int32_t(g.nWidth) &&
              image.GetInfoHeader().biHeight == std::int32_t(g.nHeight));
    if (image.GetPixels() == nullptr)
        return 0;
    Fuzz::MakeAndFreeDeviceBitmaps(image);
    return 0;
}
