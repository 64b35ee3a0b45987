// What recording costs a phone per screen update: the worker marks the update's first byte
// (BeginIfIdle), the UI thread marks its picture (PictureShown), which ends the update's clock and
// counts the sample into the slot's histogram. Also each half alone, and the two halves on two
// threads at once, as they run in the phone (the slot's cache lines then travel between cores).
#include "common/results/PhoneRecorder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace
{
using Results::CPhoneRecorder;
using Results::Phase;

CPhoneRecorder& FreshPhone()
{
    CPhoneRecorder& phone = CPhoneRecorder::Get();
    phone.AttachTo(Results::CResultsArea::CreatePrivate(1), 0);
    phone.Mark(Results::Milestone::Started);
    return phone;
}

void BM_RecordOneUpdate(benchmark::State& state)
{
    CPhoneRecorder& phone = FreshPhone();
    phone.PictureShown(); // the first picture's extra work is not an update's
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(phone.BeginIfIdle(Phase::Update));
        phone.PictureShown();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOneUpdate);

void BM_WorkerSideAlone(benchmark::State& state)
{
    CPhoneRecorder& phone = FreshPhone();
    phone.BeginIfIdle(Phase::Update);
    for (auto _ : state)
        benchmark::DoNotOptimize(phone.BeginIfIdle(Phase::Update)); // an update already on its way
}
BENCHMARK(BM_WorkerSideAlone);

void BM_PictureSideAlone(benchmark::State& state)
{
    CPhoneRecorder& phone = FreshPhone();
    phone.PictureShown();
    for (auto _ : state)
        phone.PictureShown(); // no update clock running: the milestone and three ends
}
BENCHMARK(BM_PictureSideAlone);

// The worker begins updates while this thread shows pictures, both on one slot.
void BM_RecordOnTwoThreads(benchmark::State& state)
{
    CPhoneRecorder& phone = FreshPhone();
    phone.PictureShown();
    std::atomic<bool> stop{false};
    std::thread worker(
        [&]
        {
            while (!stop.load(std::memory_order_relaxed))
                phone.BeginIfIdle(Phase::Update);
        });
    for (auto _ : state)
        phone.PictureShown();
    stop = true;
    worker.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOnTwoThreads)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
