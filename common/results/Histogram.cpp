/*
 * Counts microsecond samples in fixed buckets and answers percentiles, cumulative counts and time
 * windows from those counts. Samples come in through Record, or as ready counts through AddBucket
 * with SetExtremes beside it; Merge adds another histogram and Since takes an earlier state away.
 * Bucket counts, total, sum and extremes have to stay in step, because percentiles rank samples by
 * the total and answer both ends from the extremes.
 */
#include "common/results/Histogram.h"

#include <algorithm>
#include <cmath>

namespace Results
{
static_assert(BucketOf(127) == 127 && BucketOf(128) == 128 && BucketOf(129) == 128 && BucketOf(130) == 129);
static_assert(BucketLow(BucketOf(1000)) <= 1000 && 1000 < BucketHigh(BucketOf(1000)));
static_assert(BucketHigh(kBucketCount - 1) == kMaxTrackedUs);
// 2500 lies inside [2496, 2528), so its edge is 2528; 500 starts a bucket and is its own edge.
static_assert(BucketEdgeAtOrAbove(500) == 500 && BucketEdgeAtOrAbove(2500) == 2528);

void CHistogram::Record(std::uint64_t us, std::uint64_t times)
{
    // Without this, a value recorded zero times would still move the minimum or maximum.
    if (times == 0)
        return;
    m_counts[static_cast<std::size_t>(BucketOf(us))] += times;
    m_nCount += times;
    m_nSumUs += us * times;
    m_nMinUs = std::min(m_nMinUs, us);
    m_nMaxUs = std::max(m_nMaxUs, us);
}

// Leaves sum and extremes alone: until SetExtremes is called, a histogram filled only here reports
// the starting UINT64_MAX as its minimum.
void CHistogram::AddBucket(int bucket, std::uint64_t count)
{
    if (bucket < 0 || bucket >= kBucketCount || count == 0)
        return;
    m_counts[static_cast<std::size_t>(bucket)] += count;
    m_nCount += count;
}

void CHistogram::SetExtremes(std::uint64_t minUs, std::uint64_t maxUs, std::uint64_t sumUs)
{
    m_nMinUs = minUs;
    m_nMaxUs = maxUs;
    m_nSumUs = sumUs;
}

void CHistogram::Merge(const CHistogram& other)
{
    if (other.m_nCount == 0)
        return;
    for (std::size_t i = 0; i < m_counts.size(); ++i)
        m_counts[i] += other.m_counts[i];
    m_nCount += other.m_nCount;
    m_nSumUs += other.m_nSumUs;
    m_nMinUs = std::min(m_nMinUs, other.m_nMinUs);
    m_nMaxUs = std::max(m_nMaxUs, other.m_nMaxUs);
}

double CHistogram::PercentileUs(double q) const
{
    if (m_nCount == 0)
        return 0;
    q = std::clamp(q, 0.0, 1.0);
    // Ranks count from 1: q 0.5 of 5 samples gives ceil(2.5) = 3, and q 0 is raised to rank 1.
    const std::uint64_t rank =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(m_nCount))));
    // The last sample is the largest, known exactly; so is the first.
    if (rank >= m_nCount)
        return static_cast<double>(MaxUs());
    if (rank == 1)
        return static_cast<double>(MinUs());
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < kBucketCount; ++bucket)
    {
        seen += m_counts[static_cast<std::size_t>(bucket)];
        // Three samples of 1000 share [1000, 1008); the midpoint 1004 is pulled back to 1000, the
        // known maximum.
        if (seen >= rank)
            return std::clamp(BucketValue(bucket), static_cast<double>(MinUs()),
                              static_cast<double>(MaxUs()));
    }
    return static_cast<double>(MaxUs());
}

std::uint64_t CHistogram::CountBelow(std::uint64_t edgeUs) const
{
    std::uint64_t n = 0;
    for (int bucket = 0; bucket < kBucketCount && BucketHigh(bucket) <= edgeUs; ++bucket)
        n += m_counts[static_cast<std::size_t>(bucket)];
    return n;
}

CHistogram CHistogram::Since(const CHistogram& earlier) const
{
    CHistogram window;
    int lowest = -1;
    int highest = -1;
    for (int bucket = 0; bucket < kBucketCount; ++bucket)
    {
        const auto b = static_cast<std::size_t>(bucket);
        // A bucket that went down is no later state of the same histogram: nothing of it is counted.
        const std::uint64_t added = m_counts[b] > earlier.m_counts[b] ? m_counts[b] - earlier.m_counts[b] : 0;
        if (added == 0)
            continue;
        window.m_counts[b] = added;
        window.m_nCount += added;
        lowest = lowest < 0 ? bucket : lowest;
        highest = bucket;
    }
    if (window.m_nCount == 0)
        return window;
    window.m_nSumUs = m_nSumUs > earlier.m_nSumUs ? m_nSumUs - earlier.m_nSumUs : 0;
    // The minimum is settled first, as it is the lower bound of the next clamp. The upper edge is
    // exclusive, hence the 1 taken off.
    window.m_nMinUs = std::clamp(BucketLow(lowest), MinUs(), MaxUs());
    window.m_nMaxUs = std::clamp(BucketHigh(highest) - 1, window.m_nMinUs, MaxUs());
    return window;
}
} // namespace Results
