// How late the agreed-instant wait returns: each iteration waits for an instant 5 ms ahead and
// records how far past it the wait came back. The counters are the mean and the worst lateness.
#include "tester/release/ReleaseInstant.h"

#include <benchmark/benchmark.h>

#include <algorithm>

static void BM_WaitUntilInstantLateness(benchmark::State& state)
{
    std::int64_t sum = 0, worst = 0, waits = 0;
    for (auto _ : state)
    {
        Release::InstantWait wait = Release::WaitUntilInstant(Release::WallClockNow() + 5000);
        sum += wait.SkewMicros();
        worst = std::max(worst, wait.SkewMicros());
        ++waits;
    }
    state.counters["late_mean_us"] =
        static_cast<double>(sum) / static_cast<double>(std::max<std::int64_t>(waits, 1));
    state.counters["late_max_us"] = static_cast<double>(worst);
}
BENCHMARK(BM_WaitUntilInstantLateness)->Iterations(400)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
