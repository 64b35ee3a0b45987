// Raw over memory, then the rectangle operations the session and controller apply to its pixels.
#include "FuzzCommon.h"

#include "plugin/rfb/RFBRectangle.h"
#include "plugin/rfb/RawDecoder.h"

using namespace ORVA;

// Runs once before the inputs, so the traces that decoding prints to standard output are already
// going to /dev/null.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Ten bytes are read before the pixels: model, format and four big-endian words. The upper
    // bound of 4 MiB also keeps the length cast below exact.
    if (size < 10 || size > 1u << 22)
        return 0;
    const Fuzz::Model model = Fuzz::PickModel(data[0]);
    const RFBPixelFormat format = Fuzz::PickFormat(data[1]);
    SetDeviceTypeCode(model.nDeviceType);
    auto word = [&](std::size_t i) { return ReadBE16(data + i); };
    const std::uint16_t x = word(2), y = word(4);
    // The modulus lets through 0 and the full size: with a width of 320, word 320 stays 320 and
    // 321 becomes 0. Unlike the size, x and y stay unreduced, so the rectangle can lie partly or
    // wholly outside the frame.
    const auto width = static_cast<std::uint16_t>(word(6) % (model.nWidth + 1));
    const auto height = static_cast<std::uint16_t>(word(8) % (model.nHeight + 1));
    MemoryDataReader reader(data + 10, static_cast<std::uint32_t>(size - 10));
    RFBRectangle rect;
    rect.m_nX = x;
    rect.m_nY = y;
    rect.m_nWidth = width;
    rect.m_nHeight = height;
    rect.m_PixelFormat = format;
    if (!RawDecoder(format).Decode(reader, rect.m_Pixels, width, height, x, y))
        return 0;
    // Merge into a frame at the origin, both ways round, and into itself.
    RFBRectangle frame;
    frame.Init(0, 0, static_cast<std::uint16_t>(model.nWidth), static_cast<std::uint16_t>(model.nHeight),
               format, 0);
    frame.Blit(rect);
    rect.Blit(frame);
    rect.Blit(rect);
    std::uint32_t colour = 0;
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        colour = (colour << 8) | data[i];
    rect.Fill(colour);
    std::vector<std::uint8_t> bytes;
    if (frame.ExtractPixels(bytes))
        for (int display : {32, 24, 16, 15})
        {
            // Each depth gets its own copy, so one conversion never starts from the result of
            // another.
            std::vector<std::uint8_t> copy = bytes;
            ConvertPixels(format, display, copy);
        }
    return 0;
}
