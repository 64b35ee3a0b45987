// What the UI thread spends on one full 240 x 255 raw frame before it can paint it: the picture made
// in one pass from the frame (MakeFramePicture, a bitmap keeping it) against the chain it replaced
// (copy of the frame, ExtractPixels, ConvertPixels, CreateBitmap, BitmapToImage), on each display
// depth.
#include "platform/Bitmap.h"
#include "plugin/rfb/FramePicture.h"
#include "plugin/rfb/RFBRectangle.h"

#include <benchmark/benchmark.h>

using namespace ORVA;

namespace
{
constexpr int kWidth = 240;
constexpr int kHeight = 255;

RFBRectangle Frame()
{
    RFBRectangle frame;
    frame.Init(0, 0, kWidth, kHeight, RFBPixelFormat::Rgb565(false), kEncodingRaw);
    for (std::size_t i = 0; i < frame.m_Pixels.size(); ++i)
        frame.m_Pixels[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return frame;
}

void BM_FramePictureInOnePass(benchmark::State& state)
{
    const RFBRectangle frame = Frame();
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        HBITMAP bitmap = CreateBitmapFromPicture(
            MakeFramePicture(frame.m_PixelFormat, depth, frame.m_Pixels, kWidth, kHeight),
            static_cast<UINT>(depth));
        benchmark::DoNotOptimize(BitmapToImage(bitmap).constBits());
        DeleteObject(bitmap);
    }
}

void BM_FramePictureThroughCopies(benchmark::State& state)
{
    const RFBRectangle source = Frame();
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        RFBRectangle frame = source; // GetFrame
        std::vector<std::uint8_t> bytes;
        frame.ExtractPixels(bytes);
        ConvertPixels(frame.m_PixelFormat, depth, bytes);
        HBITMAP bitmap = CreateBitmap(kWidth, kHeight, 1, static_cast<UINT>(depth), bytes.data());
        benchmark::DoNotOptimize(BitmapToImage(bitmap).constBits());
        DeleteObject(bitmap);
    }
}
} // namespace

BENCHMARK(BM_FramePictureInOnePass)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePictureThroughCopies)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
