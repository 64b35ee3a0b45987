/*
 * Turns cumulative run summaries into series for charts: points of percentiles so far, and windows
 * of percentiles over one stretch of time. One vector holds the older points in front of the
 * recent ones; m_nOlder marks the border and m_olderNumbers runs parallel to the older part.
 * Adding a point may retire a batch across that border, which in turn may thin the older part.
 * Windows subtract the latest mark's histograms from the current ones, so summaries must come from
 * one run and in time order.
 */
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

// Failures add up under their printed name, so http_403 and http_500 stay apart. The machine
// sample is left unset here.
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

void KeepWorst(MachineSample& into, const MachineSample& other)
{
    if (other.cpuKnown)
    {
        // A CPU figure counts only when known: the first known one is taken as it is, not compared
        // with a placeholder.
        into.cpuPercent = into.cpuKnown ? std::max(into.cpuPercent, other.cpuPercent) : other.cpuPercent;
        into.busiestCorePercent = into.cpuKnown ? std::max(into.busiestCorePercent, other.busiestCorePercent)
                                                : other.busiestCorePercent;
        into.cpuKnown = true;
    }
    into.load = std::max(into.load, other.load);
    into.memoryAvailableMb = std::min(into.memoryAvailableMb, other.memoryAvailableMb);
    into.tickLateMs = std::max(into.tickLateMs, other.tickLateMs);
    into.loopLagP99Ms = std::max(into.loopLagP99Ms, other.loopLagP99Ms);
}

namespace
{
// A point left out hands its machine's worst figures to the kept point `into`.
void Fold(std::optional<MachineSample>& into, const std::optional<MachineSample>& left)
{
    if (!left)
        return;
    if (into)
        KeepWorst(*into, *left);
    else
        into = left;
}
} // namespace

void CRunHistory::Add(HistoryPoint point)
{
    m_points.push_back(std::move(point));
    ++m_nAdded;
    // With 900 recent points and a batch of 300, the 1200th recent point triggers the move and 900
    // remain.
    if (m_points.size() - m_nOlder >= kRecentPoints + kRetireBatch)
        RetireBeyondRecent();
}

void CRunHistory::RetireBeyondRecent()
{
    const std::size_t leaving = m_points.size() - m_nOlder - kRecentPoints;
    // The first leaving point's number: the points added, less the recent ones.
    const std::size_t firstNumber = m_nAdded - (m_points.size() - m_nOlder);
    std::size_t kept = m_nOlder;
    for (std::size_t k = 0; k < leaving; ++k)
    {
        const std::size_t i = m_nOlder + k;
        // The test is on the point's number in order of adding, not its position, so later batches
        // stay on the grid that ThinOlder keeps. With stride 2, number 301 is folded and 302 kept.
        if ((firstNumber + k) % m_nStride != 0)
        {
            if (kept > 0)
                Fold(m_points[kept - 1].machine, m_points[i].machine);
            continue;
        }
        if (kept != i)
            m_points[kept] = std::move(m_points[i]);
        m_olderNumbers.push_back(firstNumber + k);
        ++kept;
    }
    // The recent points close up behind the older ones, in one move.
    std::move(m_points.begin() + static_cast<std::ptrdiff_t>(m_nOlder + leaving), m_points.end(),
              m_points.begin() + static_cast<std::ptrdiff_t>(kept));
    m_points.resize(kept + kRecentPoints);
    m_nOlder = kept;
    // The first time, 3900 older points at stride 1 become 1950 at stride 2.
    while (m_nOlder > kOlderPointsMax)
        ThinOlder();
}

void CRunHistory::ThinOlder()
{
    m_nStride *= 2;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_nOlder; ++i)
    {
        if (m_olderNumbers[i] % m_nStride != 0)
        {
            // Left out: its worst figures go to the kept point before it (the first point is number 0,
            // always kept).
            if (kept > 0)
                Fold(m_points[kept - 1].machine, m_points[i].machine);
            continue;
        }
        // A point already in place is left alone, since moving it onto itself could lose its maps.
        if (kept != i)
        {
            m_points[kept] = std::move(m_points[i]);
            m_olderNumbers[kept] = m_olderNumbers[i];
        }
        ++kept;
    }
    // Closes the gap between the kept older points and the recent ones, which keep their order.
    m_points.erase(m_points.begin() + static_cast<std::ptrdiff_t>(kept),
                   m_points.begin() + static_cast<std::ptrdiff_t>(m_nOlder));
    m_olderNumbers.resize(kept);
    m_nOlder = kept;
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
        // Counts are cumulative, so equal counts mean no sample since the mark. If no phase has a
        // new one, no window is added, and closing twice on the same summary adds just one.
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
    // Replaced only after the subtraction above, which needs the previous mark's histograms.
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
    // At least 1 us above the low end, so that equal samples still give a width above zero to
    // divide by.
    const double highUs = std::max(static_cast<double>(histogram.MaxUs()), result.lowUs + 1);
    result.widthUs = (highUs - result.lowUs) / bins;
    result.counts.assign(static_cast<std::size_t>(bins), 0);
    const std::vector<std::uint64_t>& counts = histogram.Counts();
    for (int bucket = 0; bucket < static_cast<int>(counts.size()); ++bucket)
    {
        if (counts[static_cast<std::size_t>(bucket)] == 0)
            continue;
        // A bucket's value stands for all its samples and may lie outside the true least and
        // greatest, hence the clamp.
        const double value = std::clamp(BucketValue(bucket), result.lowUs, highUs);
        // The top value would land one past the end: from 100 to 200 us in 10 bins, 200 gives 10
        // and goes into bin 9.
        const int bin = std::min(bins - 1, static_cast<int>((value - result.lowUs) / result.widthUs));
        result.counts[static_cast<std::size_t>(bin)] += counts[static_cast<std::size_t>(bucket)];
    }
    return result;
}

std::vector<std::size_t> SampledIndices(std::size_t count, std::size_t maxPoints)
{
    std::vector<std::size_t> indices;
    // Rounded up: 11 points with a maximum of 4 give stride 3, so 0, 3, 6, 9, and the last point,
    // 10, is added below as a fifth. A maximum of 0 means no thinning.
    const std::size_t stride = maxPoints == 0 || count <= maxPoints ? 1 : (count + maxPoints - 1) / maxPoints;
    for (std::size_t i = 0; i < count; i += stride)
        indices.push_back(i);
    if (count > 0 && indices.back() != count - 1)
        indices.push_back(count - 1);
    return indices;
}
} // namespace Results
