#pragma once
// What a phone's user script records: its named steps (each a phase "step:NAME" with a histogram and
// its failed attempts), its checks (passes and failures by name), its iterations and the step it is
// in. One region per phone in the run's results area, written by the phone's UI thread only and read
// by the tester at any time.
//
// A step's histogram has the buckets of CHistogram but keeps only the kStepBuckets distinct ones it
// has met, in the order met (a single writer needs no lock to add one): a step's times cluster, and
// a sample that meets a full table joins the nearest bucket kept. Count, sum, min and max stay exact.
#include "common/results/Histogram.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Results
{
inline constexpr int kMaxSteps = 32;
inline constexpr int kMaxChecks = 64;
inline constexpr std::size_t kScriptNameBytes = 48; // a step's or check's name, zero-terminated
inline constexpr int kStepBuckets = 256;

struct StepHistogram
{
    std::atomic<std::uint64_t> count; // successes
    std::atomic<std::uint64_t> sumUs;
    std::atomic<std::uint32_t> minUsPlusOne; // plus one, so the zero-filled region reads as empty
    std::atomic<std::uint32_t> maxUs;
    std::atomic<std::uint32_t> failed; // attempts that failed (their causes are the slot's failures)
    std::atomic<std::uint32_t> used;   // entries of bucket / bucketCount in use
    std::atomic<std::uint16_t> bucket[kStepBuckets];
    std::atomic<std::uint32_t> bucketCount[kStepBuckets];
};

struct ScriptSlot
{
    // Names are written, then published by raising the count (release): a reader reads only the
    // names below the count it acquired.
    std::atomic<std::uint32_t> stepCount;
    std::atomic<std::uint32_t> checkCount;
    std::atomic<std::uint64_t> iterations; // ended, failed or not
    std::atomic<std::uint64_t> iterationsFailed;
    std::atomic<std::int32_t> currentStepPlusOne; // 0: between steps
    std::atomic<std::uint32_t> running;           // 1 while the script runs its iterations
    char stepNames[kMaxSteps][kScriptNameBytes];
    char checkNames[kMaxChecks][kScriptNameBytes];
    std::atomic<std::uint64_t> checkPassed[kMaxChecks];
    std::atomic<std::uint64_t> checkFailed[kMaxChecks];
    StepHistogram iteration; // whole iterations that ended well, think time included
    StepHistogram steps[kMaxSteps];
};
inline constexpr std::size_t kScriptRegionBytes = (sizeof(ScriptSlot) + 4095) / 4096 * 4096;

// The failure records of a slot name their phase by number: the phases of the model, then these.
inline constexpr std::uint8_t kIterationPhaseCode = 63;
inline constexpr std::uint8_t kFirstStepPhaseCode = 64;
constexpr bool IsScriptPhaseCode(std::uint8_t code)
{
    return code == kIterationPhaseCode ||
           (code >= kFirstStepPhaseCode && code < kFirstStepPhaseCode + kMaxSteps);
}

// The writer's side, on the phone's UI thread.
namespace ScriptSlotWriter
{
// The index of `name` among the slot's steps, added when new; -1 when kMaxSteps are taken.
int StepIndex(ScriptSlot& slot, std::string_view name);
int CheckIndex(ScriptSlot& slot, std::string_view name);
void Record(StepHistogram& histogram, std::uint64_t us);
} // namespace ScriptSlotWriter

// The reader's side: a consistent-enough copy for adding up (counts may grow while it is read).
struct StepFigures
{
    std::string name;
    CHistogram histogram;
    std::uint64_t failed = 0;
};
struct CheckFigures
{
    std::string name;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
};
struct ScriptFigures
{
    std::vector<StepFigures> steps;
    std::vector<CheckFigures> checks;
    CHistogram iteration;
    std::uint64_t iterations = 0;
    std::uint64_t iterationsFailed = 0;
    std::string currentStep;
};
// Reads a region; names are cut at their size and never read past it, counts are clamped to what
// the region can hold.
ScriptFigures ReadScriptSlot(const ScriptSlot& slot);
// The step the phone is in now, plus one (0: between steps, or a number the region cannot hold); its
// name, cut at its size. Cheap enough to ask of every phone every second.
int CurrentStepPlusOne(const ScriptSlot& slot);
std::string StepName(const ScriptSlot& slot, int index);
void ReadStepHistogram(const StepHistogram& histogram, CHistogram& into);
} // namespace Results
