#pragma once
// The health of the machine the tester runs on, sampled once a second: how busy its CPUs are, its
// load, the memory left, and how late the tester's own once-a-second tick came. A run whose machine
// was saturated measured its own lateness as much as the server's, and says so.
//
// The parsing functions take the text of /proc files, so they are tested with fixture text; the
// sampler reads the files themselves.
#include "common/results/Histogram.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Results
{
// A machine is saturated while its CPU is this busy, or its phones' event loops this late (p99 of the
// second), for at least kSaturatedSpellSeconds in a row.
inline constexpr double kSaturatedCpuPercent = 90;
inline constexpr double kSaturatedLoopLagMs = 20;
inline constexpr double kSaturatedSpellSeconds = 5;

// Jiffies of one "cpu" line of /proc/stat: busy is everything but idle and iowait (steal included:
// time the hypervisor gave to someone else is time this machine could not run).
struct CpuTimes
{
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};
// The "cpu" line first, then "cpu0", "cpu1" ...; empty when the text has no "cpu" line.
std::vector<CpuTimes> ParseProcStat(std::string_view text);
// The busy share, in %, between two readings of one line; nullopt when no time passed or a counter
// went backwards (a CPU taken offline and back, a counter that wrapped).
std::optional<double> BusyPercent(const CpuTimes& before, const CpuTimes& after);
// MemAvailable of /proc/meminfo, in MB; nullopt without it.
std::optional<double> ParseMemAvailableMb(std::string_view text);
// The 1-minute load average of /proc/loadavg; nullopt when the text does not start with one.
std::optional<double> ParseLoadAverage(std::string_view text);

// The value at quantile q of the samples `now` has beyond `before` (the same histogram, read earlier):
// a window of a cumulative histogram, as its bucket's value. 0 when the window is empty.
double WindowPercentileUs(const CHistogram& now, const CHistogram& before, double q);

// One second of the machine. A figure that could not be read is 0 (and `cpuKnown` false for the CPU).
struct MachineSample
{
    bool cpuKnown = false;
    double cpuPercent = 0;         // all cores
    double busiestCorePercent = 0; // the busiest core of the second
    double load = 0;               // 1-minute load average
    double memoryAvailableMb = 0;
    double tickLateMs = 0;   // how late the tester's once-a-second tick came
    double loopLagP99Ms = 0; // the phones' loop_lag p99 over the second
    bool Saturated() const
    {
        return cpuPercent >= kSaturatedCpuPercent || loopLagP99Ms >= kSaturatedLoopLagMs;
    }
    friend bool operator==(const MachineSample&, const MachineSample&) = default;
};

// The machine over a run; samples == 0: not measured (a summary written without it).
struct MachineSummary
{
    std::uint64_t samples = 0;
    double cpuMean = 0;
    double cpuMax = 0;
    double busiestCoreMax = 0;
    double loadMax = 0;
    double memoryAvailableMinMb = 0;
    double tickLateMaxMs = 0;
    // Seconds in spells of saturation of kSaturatedSpellSeconds or more, and the worst of them.
    double saturatedSeconds = 0;
    double saturatedCpuMax = 0;
    double saturatedLoopLagMaxMs = 0;
    friend bool operator==(const MachineSummary&, const MachineSummary&) = default;

    // Another tester's machine: the worst of both, the mean weighted by samples, saturated seconds
    // added (each machine its own).
    void Merge(const MachineSummary& other);
    // "the load machine was saturated for 12 s (CPU up to 98 %, loop lag p99 up to 35.0 ms): ...";
    // empty when it never was.
    std::string Warning() const;
};

// Adds up the samples of a run, one a second, into its MachineSummary.
class CMachineHealth
{
public:
    void Add(const MachineSample& sample, double seconds = 1);
    const MachineSummary& Summary() const { return m_summary; }

private:
    MachineSummary m_summary;
    double m_cpuSum = 0;
    std::uint64_t m_cpuSamples = 0;
    // The spell of saturated seconds going on: its length and worst so far.
    double m_spellSeconds = 0;
    double m_spellCpuMax = 0;
    double m_spellLoopLagMaxMs = 0;
};

// Reads /proc (or a folder laid out like it, for tests) for one sample at each call; the first call's
// CPU is unknown, as a share needs two readings.
class CMachineSampler
{
public:
    explicit CMachineSampler(std::string procRoot = "/proc") : m_strRoot(std::move(procRoot)) {}
    MachineSample Sample(double tickLateMs, double loopLagP99Ms);

private:
    std::string m_strRoot;
    std::vector<CpuTimes> m_last;
};
} // namespace Results
