// What the mosaic costs. The phone: one picture shown (240 x 255 at 32 bits) halved and published
// into its thumbnail region, and halved only (a picture within half a second of the last one). The
// tester: composing a mosaic of 2,000 phones of which every one has a new picture since the last
// composition (2,000 phones updating once a second, composed once a second: the time per iteration is
// the share of one core), and writing it as PNG.
#include "common/results/ResultsArea.h"
#include "common/results/Thumbnail.h"
#include "tester/Mosaic.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <vector>

using namespace Tester;

namespace
{
using namespace Results;

constexpr int kPhones = 2000;

// A phone screen: bands of colour with some detail, as a menu screen has.
std::vector<std::uint32_t> Screen(int width, int height, int seed)
{
    std::vector<std::uint32_t> bits(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bits[static_cast<std::size_t>(y) * width + x] =
                ((y / 17 + seed) % 3 == 0) ? 0x3060C0u : (((x ^ y) & 7) == 0 ? 0x202020u : 0xF4F0F8u);
    return bits;
}

void BM_PhonePublishesAPicture(benchmark::State& state)
{
    auto area = CResultsArea::CreatePrivate(1);
    CThumbnailWriter writer(&area->Thumbnail(0));
    const std::vector<std::uint32_t> screen = Screen(240, 255, 0);
    const PictureView picture{reinterpret_cast<const std::uint8_t*>(screen.data()), 240, 255, 240 * 4, 32};
    std::int64_t now = 1;
    for (auto _ : state)
    {
        now += kThumbnailIntervalNs; // always due: every picture is published
        benchmark::DoNotOptimize(writer.PictureShown(picture, now));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhonePublishesAPicture);

void BM_PhoneKeepsAPictureForLater(benchmark::State& state)
{
    auto area = CResultsArea::CreatePrivate(1);
    CThumbnailWriter writer(&area->Thumbnail(0));
    const std::vector<std::uint32_t> screen = Screen(240, 255, 0);
    const PictureView picture{reinterpret_cast<const std::uint8_t*>(screen.data()), 240, 255, 240 * 4, 32};
    writer.PictureShown(picture, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(writer.PictureShown(picture, 2)); // within the interval: scaled, kept
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhoneKeepsAPictureForLater);

// 2,000 phones, each with a new picture before every composition.
struct Run
{
    Run() : area(CResultsArea::CreatePrivate(kPhones))
    {
        for (int i = 0; i < kPhones; ++i)
            writers.emplace_back(&area->Thumbnail(i));
        for (int seed = 0; seed < 2; ++seed)
            screens.push_back(Screen(240, 255, seed));
        for (int i = 0; i < kPhones; ++i)
            area->Slot(i).state.store(static_cast<std::uint32_t>(PhoneState::Shown));
    }
    void EveryPhoneUpdates()
    {
        now += kThumbnailIntervalNs;
        for (int i = 0; i < kPhones; ++i)
        {
            const auto& screen = screens[static_cast<std::size_t>((i + round) % 2)];
            writers[static_cast<std::size_t>(i)].PictureShown(
                {reinterpret_cast<const std::uint8_t*>(screen.data()), 240, 255, 240 * 4, 32}, now);
        }
        ++round;
    }
    std::unique_ptr<CResultsArea> area;
    std::vector<CThumbnailWriter> writers;
    std::vector<std::vector<std::uint32_t>> screens;
    std::int64_t now = 1;
    int round = 0;
};

void BM_TesterComposes2000NewPictures(benchmark::State& state)
{
    Run run;
    CMosaic mosaic;
    run.EveryPhoneUpdates();
    mosaic.Compose(*run.area, {}); // the layout and the labels, once
    for (auto _ : state)
    {
        state.PauseTiming();
        run.EveryPhoneUpdates();
        state.ResumeTiming();
        benchmark::DoNotOptimize(mosaic.Compose(*run.area, {}));
    }
    state.counters["tiles"] = kPhones;
}
BENCHMARK(BM_TesterComposes2000NewPictures)->Unit(benchmark::kMillisecond);

void BM_TesterComposesNothingNew(benchmark::State& state)
{
    Run run;
    CMosaic mosaic;
    run.EveryPhoneUpdates();
    mosaic.Compose(*run.area, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(mosaic.Compose(*run.area, {}));
}
BENCHMARK(BM_TesterComposesNothingNew)->Unit(benchmark::kMillisecond);

void BM_TesterWrites2000PhonesAsPng(benchmark::State& state)
{
    Run run;
    CMosaic mosaic;
    run.EveryPhoneUpdates();
    mosaic.Compose(*run.area, {});
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = static_cast<std::size_t>(mosaic.ToPng().size());
    state.counters["png_bytes"] = static_cast<double>(bytes);
    state.counters["pixels"] = static_cast<double>(mosaic.Image().width()) * mosaic.Image().height();
}
BENCHMARK(BM_TesterWrites2000PhonesAsPng)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace

// The mosaic draws its labels with Qt's fonts, which need a GUI application (offscreen will do).
int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
