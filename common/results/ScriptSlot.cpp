/*
 * Fills and reads one phone's slot of script figures without locks. The writer puts an entry's
 * data in place and then raises a count with release; the reader acquires that count, clamps it to
 * the table's size and touches only the entries below it. The counters are raised by a load and a
 * separate store, which loses nothing because one thread writes the slot; a second writer would
 * lose updates. The reader turns the slot into ordinary strings and histograms, and may see
 * counters that moved on between two loads.
 */
#include "common/results/ScriptSlot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Results
{
namespace
{
// Adds `name` to a table of names published by `count`; the index of the name, -1 when full.
int NameIndex(std::atomic<std::uint32_t>& count, char (*names)[kScriptNameBytes], int capacity,
              std::string_view name)
{
    const auto used = static_cast<int>(count.load(std::memory_order_relaxed));
    // Cut before the search, so a long name finds its own shortened entry again; names alike in
    // their first 47 bytes share one index.
    name = name.substr(0, kScriptNameBytes - 1);
    for (int i = 0; i < used; ++i)
        if (name == std::string_view(names[i], ::strnlen(names[i], kScriptNameBytes)))
            return i;
    // Tested after the search: a full table still finds the names it holds.
    if (used >= capacity)
        return -1;
    // Clears the whole entry, so a zero byte follows even a name of 47 bytes.
    std::memset(names[used], 0, kScriptNameBytes);
    std::memcpy(names[used], name.data(), name.size());
    count.store(static_cast<std::uint32_t>(used + 1), std::memory_order_release);
    return used;
}

std::string NameAt(const char (*names)[kScriptNameBytes], int index)
{
    return std::string(names[index], ::strnlen(names[index], kScriptNameBytes));
}
} // namespace

namespace ScriptSlotWriter
{
int StepIndex(ScriptSlot& slot, std::string_view name)
{
    return NameIndex(slot.stepCount, slot.stepNames, kMaxSteps, name);
}

int CheckIndex(ScriptSlot& slot, std::string_view name)
{
    return NameIndex(slot.checkCount, slot.checkNames, kMaxChecks, name);
}

void Record(StepHistogram& h, std::uint64_t us)
{
    const int bucket = BucketOf(us);
    const auto used = static_cast<int>(h.used.load(std::memory_order_relaxed));
    int entry = -1;
    for (int i = 0; i < used && entry < 0; ++i)
        if (h.bucket[i].load(std::memory_order_relaxed) == bucket)
            entry = i;
    if (entry < 0 && used < kStepBuckets)
    {
        // The bucket and its zero count go in before used is raised, or a reader could take up an
        // entry not yet filled.
        h.bucket[used].store(static_cast<std::uint16_t>(bucket), std::memory_order_relaxed);
        h.bucketCount[used].store(0, std::memory_order_relaxed);
        h.used.store(static_cast<std::uint32_t>(used + 1), std::memory_order_release);
        entry = used;
    }
    if (entry < 0) // a full table: the nearest bucket kept
    {
        // The first entry is taken as it comes, then closer ones replace it; a tie keeps the
        // earlier. With kept values 100 and 900, a sample of 300 joins 100 (distance 200 against
        // 600).
        double best = 0;
        for (int i = 0; i < used; ++i)
        {
            const double distance =
                std::abs(BucketValue(h.bucket[i].load(std::memory_order_relaxed)) - static_cast<double>(us));
            if (entry < 0 || distance < best)
            {
                entry = i;
                best = distance;
            }
        }
    }
    h.bucketCount[entry].store(h.bucketCount[entry].load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    // Stops one short of UINT32_MAX so that adding one cannot wrap to 0, which means no minimum
    // yet. A sample of 0 us is stored as 1. The sum below takes the time unclamped.
    const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX - 1));
    const std::uint32_t minPlusOne = h.minUsPlusOne.load(std::memory_order_relaxed);
    if (minPlusOne == 0 || clamped + 1 < minPlusOne)
        h.minUsPlusOne.store(clamped + 1, std::memory_order_relaxed);
    if (clamped > h.maxUs.load(std::memory_order_relaxed))
        h.maxUs.store(clamped, std::memory_order_relaxed);
    h.sumUs.store(h.sumUs.load(std::memory_order_relaxed) + us, std::memory_order_relaxed);
    // Last, with release: a reader that sees the count sees the bucket that holds it.
    h.count.store(h.count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
} // namespace ScriptSlotWriter

void ReadStepHistogram(const StepHistogram& h, CHistogram& into)
{
    // Acquired before the buckets: each sample in this count has its bucket visible. The buckets
    // may already be ahead of it.
    const std::uint64_t count = h.count.load(std::memory_order_acquire);
    if (count == 0)
        return;
    const int used = std::min<int>(static_cast<int>(h.used.load(std::memory_order_acquire)), kStepBuckets);
    CHistogram phone;
    std::uint64_t counted = 0;
    for (int i = 0; i < used; ++i)
    {
        const int bucket = h.bucket[i].load(std::memory_order_relaxed);
        const std::uint64_t n = h.bucketCount[i].load(std::memory_order_relaxed);
        // Keeps counted at or below count, so the subtraction cannot wrap. With a count of 10 and
        // entries of 6 and 5, the second exceeds the 4 left and is skipped whole.
        if (bucket >= kBucketCount || n > count - counted)
            continue; // not a bucket this writer makes
        phone.AddBucket(bucket, n);
        counted += n;
    }
    const std::uint32_t minPlusOne = h.minUsPlusOne.load(std::memory_order_relaxed);
    phone.SetExtremes(minPlusOne ? minPlusOne - 1 : 0, h.maxUs.load(std::memory_order_relaxed),
                      h.sumUs.load(std::memory_order_relaxed));
    into.Merge(phone);
}

int CurrentStepPlusOne(const ScriptSlot& slot)
{
    const int steps =
        std::min<int>(static_cast<int>(slot.stepCount.load(std::memory_order_acquire)), kMaxSteps);
    const int current = slot.currentStepPlusOne.load(std::memory_order_relaxed);
    // A step added between the two loads can lie above the number of names seen; it reads as 0 for
    // this call.
    return current > 0 && current <= steps ? current : 0;
}

std::string StepName(const ScriptSlot& slot, int index)
{
    const int steps =
        std::min<int>(static_cast<int>(slot.stepCount.load(std::memory_order_acquire)), kMaxSteps);
    return index >= 0 && index < steps ? NameAt(slot.stepNames, index) : std::string();
}

ScriptFigures ReadScriptSlot(const ScriptSlot& slot)
{
    ScriptFigures figures;
    const int steps =
        std::min<int>(static_cast<int>(slot.stepCount.load(std::memory_order_acquire)), kMaxSteps);
    for (int i = 0; i < steps; ++i)
    {
        StepFigures step;
        step.name = NameAt(slot.stepNames, i);
        ReadStepHistogram(slot.steps[i], step.histogram);
        step.failed = slot.steps[i].failed.load(std::memory_order_relaxed);
        figures.steps.push_back(std::move(step));
    }
    const int checks =
        std::min<int>(static_cast<int>(slot.checkCount.load(std::memory_order_acquire)), kMaxChecks);
    for (int i = 0; i < checks; ++i)
        figures.checks.push_back({NameAt(slot.checkNames, i),
                                  slot.checkPassed[i].load(std::memory_order_relaxed),
                                  slot.checkFailed[i].load(std::memory_order_relaxed)});
    ReadStepHistogram(slot.iteration, figures.iteration);
    figures.iterations = slot.iterations.load(std::memory_order_relaxed);
    // The two counters are loaded apart, so the failures could be ahead; the clamp keeps them from
    // exceeding the iterations.
    figures.iterationsFailed =
        std::min(figures.iterations, slot.iterationsFailed.load(std::memory_order_relaxed));
    const int current = slot.currentStepPlusOne.load(std::memory_order_relaxed);
    // Checked against the same steps as the loop above, so the name is one already copied into
    // figures.steps.
    if (current > 0 && current <= steps)
        figures.currentStep = NameAt(slot.stepNames, current - 1);
    return figures;
}
} // namespace Results
