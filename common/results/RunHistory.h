#pragma once
// A run over time: one point a second while it lasts, for the charts of the report. Each point holds
// what the run had reached so far, so the last point agrees with the end-of-run summary. Not
// thread-safe; the tester adds points on its main thread.
#include "common/results/MachineHealth.h"
#include "common/results/RunSummary.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Results
{
// The colours of the phone states and of the percentile lines, the same in every chart and table.
inline constexpr std::array<const char*, kStateCount> kStateColours = {
    "#9e9e9e", "#ffb300", "#42a5f5", "#7e57c2", "#26c6da",
    "#43a047", "#8d6e63", "#ff7043", "#e53935", "#455a64"};
inline constexpr std::array<const char*, 3> kPercentileNames = {"p50", "p95", "p99"};
inline constexpr std::array<const char*, 3> kPercentileColours = {"#1e88e5", "#fb8c00", "#e53935"};

struct PhasePercentiles
{
    std::uint64_t count = 0; // samples so far; 0: the percentiles mean nothing yet
    double p50Ms = 0;
    double p95Ms = 0;
    double p99Ms = 0;
};

struct HistoryPoint
{
    double elapsedSeconds = 0; // since the run started
    std::array<std::uint64_t, kStateCount> states{};
    std::map<std::string, std::uint64_t> failuresByCause; // CauseName -> failures so far
    double updatesPerSecond = 0;                          // over the second before this point
    std::array<PhasePercentiles, kPhaseCount> phases{};   // every phase so far
    std::map<std::string, PhasePercentiles> steps;        // every step of the users so far, by name
    std::optional<MachineSample> machine;                 // the tester's machine in that second

    // The point for `soFar`, the summary of the run up to `elapsedSeconds`.
    static HistoryPoint From(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond);
};

// One window of the run, kWindowSeconds long (the last may be shorter): each phase's percentiles of
// the samples taken within it, not so far, so a server that slows down late in a run shows it.
inline constexpr double kWindowSeconds = 10;
struct WindowPoint
{
    double startSeconds = 0;
    double endSeconds = 0;
    std::array<PhasePercentiles, kPhaseCount> phases{};
};

// A histogram's samples counted in `bins` equal bins from its least to its greatest sample (bucket
// values), for bar charts; no bins for an empty histogram.
struct HistogramBins
{
    double lowUs = 0;
    double widthUs = 0;
    std::vector<std::uint64_t> counts;
};
HistogramBins LinearBins(const CHistogram& histogram, int bins);

// At most about `maxPoints` indices spread evenly over `count` points, the last point always among
// them: a long run drawn without drawing every second of it.
std::vector<std::size_t> SampledIndices(std::size_t count, std::size_t maxPoints);

// The points of a run of any length in bounded memory: the last kRecentPoints at full resolution (up
// to kRetireBatch more, retired together so that a point a second moves few), and before them at most
// kOlderPointsMax points evenly spread from the run's start (every n-th second, n doubling as the run goes
// on). A point left out gives the kept point before it its machine's worst figures, so a short spike of CPU
// or loop lag still shows.
class CRunHistory
{
public:
    static constexpr std::size_t kRecentPoints = 900; // 15 minutes a point a second
    static constexpr std::size_t kOlderPointsMax = 3600;
    static constexpr std::size_t kRetireBatch = 300;

    void Add(HistoryPoint point);
    // Shorthand for Add(HistoryPoint::From(...)).
    // Also closes the window when a kWindowSeconds mark has passed.
    void Add(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond)
    {
        Add(HistoryPoint::From(elapsedSeconds, soFar, updatesPerSecond));
        MarkWindow(elapsedSeconds, soFar);
    }
    const std::vector<HistoryPoint>& Points() const { return m_points; }
    bool Empty() const { return m_points.empty(); }

    // Every n-th point added is kept beyond the recent window (1 until the run outgrows it).
    std::size_t OlderStride() const { return m_nStride; }

    // The windows closed so far, one per kWindowSeconds mark passed, in order.
    const std::vector<WindowPoint>& Windows() const { return m_windows; }
    // At each kWindowSeconds mark passed: the window since the previous mark, from the cumulative
    // histograms of the two marks subtracted (exact to the bucket). Only the latest mark's histograms
    // are kept: the windows need no more, and a day's run keeps a few kilobytes of each.
    void MarkWindow(double elapsedSeconds, const CRunSummary& soFar);
    // The window from the latest mark to `elapsedSeconds`, when it has samples (the end of a run).
    void CloseWindow(double elapsedSeconds, const CRunSummary& soFar);

private:
    // The points beyond the recent window become older ones: kept when their number falls on the
    // stride, else folded into the kept point before them.
    void RetireBeyondRecent();
    // Halves the older points, doubling the stride.
    void ThinOlder();
    void AddWindow(double elapsedSeconds, const CRunSummary& soFar);

    std::vector<HistoryPoint> m_points;      // the older points, then the recent ones
    std::vector<std::size_t> m_olderNumbers; // the number (order of adding) of each older point
    std::size_t m_nOlder = 0;
    std::size_t m_nAdded = 0; // points added so far
    std::size_t m_nStride = 1;
    std::vector<WindowPoint> m_windows;
    std::array<CHistogram, kPhaseCount> m_markPhases; // cumulative, as of the latest mark
    double m_dMarkSeconds = 0;
};

// `into` with the worse of each of its and `other`'s figures (the higher CPU, load and lateness, the
// lower memory).
void KeepWorst(MachineSample& into, const MachineSample& other);
} // namespace Results
