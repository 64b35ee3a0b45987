#pragma once
// A run over time: one point a second while it lasts, for the charts of the report. Each point holds
// what the run had reached so far, so the last point agrees with the end-of-run summary. Not
// thread-safe; the tester adds points on its main thread.
#include "common/results/RunSummary.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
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

class CRunHistory
{
public:
    void Add(HistoryPoint point) { m_points.push_back(std::move(point)); }
    // Shorthand for Add(HistoryPoint::From(...)).
    // Also closes the window when a kWindowSeconds mark has passed.
    void Add(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond)
    {
        Add(HistoryPoint::From(elapsedSeconds, soFar, updatesPerSecond));
        MarkWindow(elapsedSeconds, soFar);
    }
    const std::vector<HistoryPoint>& Points() const { return m_points; }
    bool Empty() const { return m_points.empty(); }

    // The windows closed so far, one per kWindowSeconds mark passed, in order.
    const std::vector<WindowPoint>& Windows() const { return m_windows; }
    // At each kWindowSeconds mark passed: the window since the previous mark, from the cumulative
    // histograms of the two marks subtracted (exact to the bucket). Only the latest mark's histograms
    // are kept: the windows need no more, and a day's run keeps a few kilobytes of each.
    void MarkWindow(double elapsedSeconds, const CRunSummary& soFar);
    // The window from the latest mark to `elapsedSeconds`, when it has samples (the end of a run).
    void CloseWindow(double elapsedSeconds, const CRunSummary& soFar);

private:
    void AddWindow(double elapsedSeconds, const CRunSummary& soFar);

    std::vector<HistoryPoint> m_points;
    std::vector<WindowPoint> m_windows;
    std::array<CHistogram, kPhaseCount> m_markPhases; // cumulative, as of the latest mark
    double m_dMarkSeconds = 0;
};
} // namespace Results
