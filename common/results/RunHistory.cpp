#include "common/results/RunHistory.h"

#include <algorithm>
#include <cmath>

namespace Results
{
namespace
{
PhasePercentiles PercentilesOf(const CHistogram& histogram)
{
    return PhasePercentiles{histogram.Count(), histogram.PercentileUs(0.50) / 1000.0,
                            histogram.PercentileUs(0.95) / 1000.0, histogram.PercentileUs(0.99) / 1000.0};
}
} // namespace

HistoryPoint HistoryPoint::From(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond)
{
    HistoryPoint point;
    point.elapsedSeconds = elapsedSeconds;
    point.states = soFar.states;
    point.updatesPerSecond = updatesPerSecond;
    for (const FailureCount& failure : soFar.failures)
        point.failuresByCause[CauseName(failure.cause)] += failure.count;
    for (std::size_t i = 0; i < kPhaseCount; ++i)
        point.phases[i] = PercentilesOf(soFar.phases[i]);
    for (const StepSummary& step : soFar.steps)
        point.steps[step.name] = PercentilesOf(step.histogram);
    return point;
}

void CRunHistory::MarkWindow(double elapsedSeconds, const CRunSummary& soFar)
{
    if (elapsedSeconds >= m_dMarkSeconds + kWindowSeconds)
        AddWindow(elapsedSeconds, soFar);
}

void CRunHistory::CloseWindow(double elapsedSeconds, const CRunSummary& soFar)
{
    if (elapsedSeconds <= m_dMarkSeconds)
        return;
    for (std::size_t p = 0; p < kPhaseCount; ++p)
    {
        if (soFar.phases[p].Count() != m_markPhases[p].Count())
        {
            AddWindow(elapsedSeconds, soFar);
            return;
        }
    }
}

void CRunHistory::AddWindow(double elapsedSeconds, const CRunSummary& soFar)
{
    WindowPoint window;
    window.startSeconds = m_dMarkSeconds;
    window.endSeconds = elapsedSeconds;
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        window.phases[p] = PercentilesOf(soFar.phases[p].Since(m_markPhases[p]));
    m_windows.push_back(window);
    m_markPhases = soFar.phases;
    // The next mark counts from this one's time on the clock of marks, not from a late refresh.
    m_dMarkSeconds = std::max(elapsedSeconds - std::fmod(elapsedSeconds, kWindowSeconds), m_dMarkSeconds);
}

HistogramBins LinearBins(const CHistogram& histogram, int bins)
{
    HistogramBins result;
    if (histogram.Count() == 0 || bins <= 0)
        return result;
    result.lowUs = static_cast<double>(histogram.MinUs());
    const double highUs = std::max(static_cast<double>(histogram.MaxUs()), result.lowUs + 1);
    result.widthUs = (highUs - result.lowUs) / bins;
    result.counts.assign(static_cast<std::size_t>(bins), 0);
    const std::vector<std::uint64_t>& counts = histogram.Counts();
    for (int bucket = 0; bucket < static_cast<int>(counts.size()); ++bucket)
    {
        if (counts[static_cast<std::size_t>(bucket)] == 0)
            continue;
        const double value = std::clamp(BucketValue(bucket), result.lowUs, highUs);
        const int bin = std::min(bins - 1, static_cast<int>((value - result.lowUs) / result.widthUs));
        result.counts[static_cast<std::size_t>(bin)] += counts[static_cast<std::size_t>(bucket)];
    }
    return result;
}

std::vector<std::size_t> SampledIndices(std::size_t count, std::size_t maxPoints)
{
    std::vector<std::size_t> indices;
    const std::size_t stride = maxPoints == 0 || count <= maxPoints ? 1 : (count + maxPoints - 1) / maxPoints;
    for (std::size_t i = 0; i < count; i += stride)
        indices.push_back(i);
    if (count > 0 && indices.back() != count - 1)
        indices.push_back(count - 1);
    return indices;
}
} // namespace Results
