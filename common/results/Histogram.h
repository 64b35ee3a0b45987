#pragma once
// Latency histograms that add up exactly: every phone, and every machine, counts its samples in the
// same fixed buckets, so merging is adding counts bucket by bucket (HdrHistogram's idea).
//
// The buckets, in microseconds: 0 to 127 one microsecond each, then every power of two from 2^7 to
// 2^32 (about 71 minutes) split into 64 equal parts. A bucket is at most 1/64 of its lower bound wide,
// so a value reported as its bucket's midpoint is within 1/128 (0.8 %) of the sample. Samples above
// the range count in the last bucket.
#include <array>
#include <cstdint>
#include <vector>

namespace Results
{
inline constexpr int kLinearBuckets = 128;
inline constexpr int kSubBucketBits = 6;
inline constexpr int kSubBuckets = 1 << kSubBucketBits;
inline constexpr int kFirstOctaveBit = 7; // 2^7 = kLinearBuckets
inline constexpr int kOctaves = 25;       // 2^7 .. 2^32 microseconds
inline constexpr int kBucketCount = kLinearBuckets + kOctaves * kSubBuckets;
inline constexpr std::uint64_t kMaxTrackedUs = std::uint64_t{1} << (kFirstOctaveBit + kOctaves);

constexpr int BucketOf(std::uint64_t us)
{
    if (us < kLinearBuckets)
        return static_cast<int>(us);
    if (us >= kMaxTrackedUs)
        return kBucketCount - 1;
    const int bit = 63 - __builtin_clzll(us);
    const int shift = bit - kSubBucketBits;
    const int sub = static_cast<int>(us >> shift) - kSubBuckets;
    return kLinearBuckets + (bit - kFirstOctaveBit) * kSubBuckets + sub;
}
// [BucketLow, BucketHigh) in microseconds.
constexpr std::uint64_t BucketLow(int bucket)
{
    if (bucket < kLinearBuckets)
        return static_cast<std::uint64_t>(bucket);
    const int octave = (bucket - kLinearBuckets) / kSubBuckets;
    const int sub = (bucket - kLinearBuckets) % kSubBuckets;
    return static_cast<std::uint64_t>(kSubBuckets + sub) << (octave + kFirstOctaveBit - kSubBucketBits);
}
constexpr std::uint64_t BucketHigh(int bucket)
{
    if (bucket < kLinearBuckets)
        return static_cast<std::uint64_t>(bucket) + 1;
    const int octave = (bucket - kLinearBuckets) / kSubBuckets;
    return BucketLow(bucket) + (std::uint64_t{1} << (octave + kFirstOctaveBit - kSubBucketBits));
}
// The value a bucket stands for: exact below 128 µs (samples are whole microseconds), else the midpoint.
constexpr double BucketValue(int bucket)
{
    if (bucket < kLinearBuckets)
        return static_cast<double>(bucket);
    return (static_cast<double>(BucketLow(bucket)) + static_cast<double>(BucketHigh(bucket))) / 2.0;
}

// The first bucket edge at or above `us`: where a cumulative count is exact. A sample is a duration
// cut to whole microseconds, so the samples below an edge are those that took at most that long.
constexpr std::uint64_t BucketEdgeAtOrAbove(std::uint64_t us)
{
    if (us >= kMaxTrackedUs)
        return kMaxTrackedUs;
    const int bucket = BucketOf(us);
    return BucketLow(bucket) == us ? us : BucketHigh(bucket);
}

// A histogram in ordinary memory, for adding up and reporting; not thread-safe.
class CHistogram
{
public:
    CHistogram() : m_counts(kBucketCount, 0) {}

    void Record(std::uint64_t us, std::uint64_t times = 1);
    // Adds one bucket's count as read from a phone (min and max come separately: they are exact).
    void AddBucket(int bucket, std::uint64_t count);
    void SetExtremes(std::uint64_t minUs, std::uint64_t maxUs, std::uint64_t sumUs);
    void Merge(const CHistogram& other);

    std::uint64_t Count() const { return m_nCount; }
    std::uint64_t MinUs() const { return m_nCount ? m_nMinUs : 0; }
    std::uint64_t MaxUs() const { return m_nCount ? m_nMaxUs : 0; }
    std::uint64_t SumUs() const { return m_nSumUs; }
    double MeanUs() const
    {
        return m_nCount ? static_cast<double>(m_nSumUs) / static_cast<double>(m_nCount) : 0;
    }
    // The value at quantile q (0..1): the bucket that holds the ceil(q * count)-th sample, as
    // BucketValue, kept within [min, max]; the first and the last sample are min and max exactly
    // (so p100 is max). 0 when empty.
    double PercentileUs(double q) const;
    // Samples below `edgeUs`, a bucket edge (BucketEdgeAtOrAbove): exact, as no bucket straddles it;
    // for Prometheus' cumulative buckets.
    std::uint64_t CountBelow(std::uint64_t edgeUs) const;
    const std::vector<std::uint64_t>& Counts() const { return m_counts; }
    // The samples this cumulative histogram holds beyond `earlier`, an earlier state of it: the
    // histogram of the time between the two, exact to the bucket. Its min and max are the extreme
    // buckets' bounds kept within this one's min and max; its sum is exact.
    CHistogram Since(const CHistogram& earlier) const;
    friend bool operator==(const CHistogram&, const CHistogram&) = default;

private:
    std::vector<std::uint64_t> m_counts;
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nSumUs = 0;
    std::uint64_t m_nMinUs = UINT64_MAX;
    std::uint64_t m_nMaxUs = 0;
};
} // namespace Results
