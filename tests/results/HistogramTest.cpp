#include "common/results/Histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace Results;

namespace
{
// Nearest-rank percentile: with 20000 samples and q = 0.95 it takes the 19000th smallest. The
// lower limit of 1 keeps q = 0 from indexing before the start, and the copy leaves the caller's
// order alone.
double ExactPercentile(std::vector<std::uint64_t> samples, double q)
{
    std::sort(samples.begin(), samples.end());
    const auto rank = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(q * samples.size())));
    return static_cast<double>(samples[rank - 1]);
}
} // namespace

TEST(HistogramTest, EveryValueLiesInItsBucketAndItsValueIsWithinOnePercent)
{
    // Every bucket boundary region from 1 µs to an hour, and the edges of each octave.
    for (std::uint64_t us = 1; us <= 3'600'000'000ULL; us = us < 4096 ? us + 1 : us + us / 97)
    {
        // Values up to 4096 are tried one by one. After that the step is about one percent, such
        // as 4096 + 42 = 4138, which reaches an hour in few steps.
        const int bucket = BucketOf(us);
        ASSERT_LE(BucketLow(bucket), us) << us;
        ASSERT_LT(us, BucketHigh(bucket)) << us;
        ASSERT_LE(std::abs(BucketValue(bucket) - static_cast<double>(us)), 0.01 * static_cast<double>(us))
            << us;
    }
    for (int bucket = 1; bucket < kBucketCount; ++bucket)
        ASSERT_EQ(BucketHigh(bucket - 1), BucketLow(bucket)) << "buckets leave no gap at " << bucket;
}

TEST(HistogramTest, PercentilesOfRandomSamplesAreWithinOnePercentAndMinMaxExact)
{
    std::mt19937_64 random(7);
    std::lognormal_distribution<double> latency(9.0, 1.5); // around 8 ms, long tail
    std::vector<std::uint64_t> samples;
    CHistogram histogram;
    for (int i = 0; i < 20000; ++i)
    {
        // The cast drops the fraction, so a tiny sample could become 0; adding one keeps each at 1
        // µs or more.
        const auto us = static_cast<std::uint64_t>(latency(random)) + 1;
        samples.push_back(us);
        histogram.Record(us);
    }
    for (double q : {0.5, 0.9, 0.95, 0.99, 1.0})
    {
        const double exact = ExactPercentile(samples, q);
        EXPECT_NEAR(histogram.PercentileUs(q), exact, 0.01 * exact) << q;
    }
    EXPECT_EQ(histogram.MinUs(), *std::min_element(samples.begin(), samples.end()));
    EXPECT_EQ(histogram.MaxUs(), *std::max_element(samples.begin(), samples.end()));
}

TEST(HistogramTest, MergingTwoHistogramsEqualsTheHistogramOfTheirJoinedSamples)
{
    CHistogram a;
    CHistogram b;
    CHistogram joined;
    std::mt19937 random(3);
    std::uniform_int_distribution<std::uint64_t> value(1, 5'000'000);
    for (int i = 0; i < 1000; ++i)
    {
        const std::uint64_t us = value(random);
        (i % 3 ? a : b).Record(us);
        // Each sample goes here and to exactly one part: 666 to a, and the 334 with i divisible by
        // three to b.
        joined.Record(us);
    }
    CHistogram merged = a;
    merged.Merge(b);
    EXPECT_EQ(merged, joined);
    EXPECT_EQ(merged.PercentileUs(0.99), joined.PercentileUs(0.99));
}

TEST(HistogramTest, SamplesBeyondTheRangeCountInTheLastBucket)
{
    CHistogram histogram;
    histogram.Record(kMaxTrackedUs * 4);
    EXPECT_EQ(histogram.Counts().back(), 1u);
    // The maximum is kept apart from the buckets, so it stays exact even when the sample lies
    // beyond their range.
    EXPECT_EQ(histogram.MaxUs(), kMaxTrackedUs * 4);
}

// A window's samples from two cumulative states of one histogram: the later minus the earlier has the
// window's buckets exactly, and its percentiles are the window's own, not those so far.
TEST(HistogramTest, TheWindowBetweenTwoCumulativeHistogramsHoldsExactlyItsOwnSamples)
{
    using Samples = std::vector<std::pair<std::uint64_t, std::uint64_t>>; // us, times
    struct Case
    {
        const char* name;
        Samples before;
        Samples within;
        double p50Us, p95Us, p99Us; // of the window, to within its bucket
    };
    const std::vector<Case> cases = {
        {"nothing before", {}, {{5'000, 100}}, 5'000, 5'000, 5'000},
        {"a slow window after a fast start", {{1'000, 1'000}}, {{50'000, 100}}, 50'000, 50'000, 50'000},
        {"a tail within the window",
         {{300'000, 50}},
         {{10'000, 90}, {200'000, 10}},
         10'000,
         200'000,
         200'000},
        {"below the octaves", {{3, 10}}, {{7, 50}, {90, 50}}, 7, 90, 90},
        {"nothing new", {{2'000, 10}}, {}, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CHistogram earlier;
        CHistogram own;
        for (const auto& [us, times] : c.before)
            earlier.Record(us, times);
        CHistogram later = earlier;
        for (const auto& [us, times] : c.within)
        {
            later.Record(us, times);
            own.Record(us, times);
        }
        const CHistogram window = later.Since(earlier);
        EXPECT_EQ(window.Count(), own.Count());
        EXPECT_EQ(window.Counts(), own.Counts());
        EXPECT_EQ(window.SumUs(), own.SumUs());
        EXPECT_LE(window.MinUs(), own.MinUs());
        EXPECT_GE(window.MaxUs(), own.MaxUs());
        for (const auto& [q, expected] : {std::pair{0.50, c.p50Us}, {0.95, c.p95Us}, {0.99, c.p99Us}})
            EXPECT_NEAR(window.PercentileUs(q), expected, expected / 64 + 1e-9) << "q " << q;
    }
    // A histogram that is no later state of the earlier one counts nothing it lacks.
    CHistogram small;
    small.Record(1'000, 2);
    CHistogram big;
    big.Record(1'000, 5);
    EXPECT_EQ(small.Since(big).Count(), 0u);
}

// A percentile never lies outside the samples, and the last one is the max exactly (a bucket's
// midpoint is not: 1015 µs lies in [1008, 1016), 2^34 µs in the last bucket).
TEST(HistogramTest, EveryPercentileLiesWithinMinAndMaxAndP100IsMax)
{
    const struct
    {
        std::vector<std::uint64_t> samples;
        double q;
        double expected;
    } cases[] = {
        {{1015}, 0.5, 1015},
        {{1015}, 1.0, 1015},
        {{1009, 1015}, 1.0, 1015},
        {{1009, 1015}, 0.5, 1009}, // the first sample is the min
        {{10, 1009, 1015}, 0.99, 1015},
        {{10, 1009, 1015}, 0.5, 1012}, // between: its bucket's midpoint
        {{kMaxTrackedUs * 4}, 1.0, static_cast<double>(kMaxTrackedUs * 4)},
        {{kMaxTrackedUs, kMaxTrackedUs * 4}, 0.5, static_cast<double>(kMaxTrackedUs)},
    };
    for (const auto& c : cases)
    {
        CHistogram histogram;
        for (std::uint64_t us : c.samples)
            histogram.Record(us);
        const double value = histogram.PercentileUs(c.q);
        EXPECT_EQ(value, c.expected) << c.samples.size() << " samples, q " << c.q;
        EXPECT_GE(value, static_cast<double>(histogram.MinUs()));
        EXPECT_LE(value, static_cast<double>(histogram.MaxUs()));
    }
}

// At a bucket edge a cumulative count is exact: every sample below it, none at or above it.
TEST(HistogramTest, CountsBelowABucketEdgeAreExact)
{
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::uint64_t> value(1, 3'000'000);
    std::vector<std::uint64_t> samples;
    CHistogram histogram;
    for (int i = 0; i < 5000; ++i)
    {
        samples.push_back(value(random));
        histogram.Record(samples.back());
    }
    for (std::uint64_t bound : {500ULL, 1000ULL, 2500ULL, 5000ULL, 25'000ULL, 250'000ULL, 2'500'000ULL})
    {
        const std::uint64_t edge = BucketEdgeAtOrAbove(bound);
        EXPECT_GE(edge, bound);
        EXPECT_LE(static_cast<double>(edge - bound), static_cast<double>(bound) / 64) << "the next edge";
        EXPECT_TRUE(edge == BucketLow(BucketOf(edge))) << edge;
        const auto below = static_cast<std::uint64_t>(
            std::count_if(samples.begin(), samples.end(), [edge](std::uint64_t us) { return us < edge; }));
        EXPECT_EQ(histogram.CountBelow(edge), below) << bound;
    }
}
