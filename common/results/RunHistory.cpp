#include "common/results/RunHistory.h"

namespace Results
{
HistoryPoint HistoryPoint::From(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond)
{
    HistoryPoint point;
    point.elapsedSeconds = elapsedSeconds;
    point.states = soFar.states;
    point.updatesPerSecond = updatesPerSecond;
    for (const FailureCount& failure : soFar.failures)
        point.failuresByCause[CauseName(failure.cause)] += failure.count;
    for (std::size_t i = 0; i < kPhaseCount; ++i)
    {
        const CHistogram& histogram = soFar.phases[i];
        point.phases[i] = {histogram.Count(), histogram.PercentileUs(0.50) / 1000.0,
                           histogram.PercentileUs(0.95) / 1000.0, histogram.PercentileUs(0.99) / 1000.0};
    }
    return point;
}
} // namespace Results
