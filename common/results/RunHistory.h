#pragma once
// A run over time: one point a second while it lasts, for the charts of the report. Each point holds
// what the run had reached so far, so the last point agrees with the end-of-run summary. Not
// thread-safe; the tester adds points on its main thread.
#include "common/results/RunSummary.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Results
{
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

    // The point for `soFar`, the summary of the run up to `elapsedSeconds`.
    static HistoryPoint From(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond);
};

class CRunHistory
{
public:
    void Add(HistoryPoint point) { m_points.push_back(std::move(point)); }
    // Shorthand for Add(HistoryPoint::From(...)).
    void Add(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond)
    {
        Add(HistoryPoint::From(elapsedSeconds, soFar, updatesPerSecond));
    }
    const std::vector<HistoryPoint>& Points() const { return m_points; }
    bool Empty() const { return m_points.empty(); }

private:
    std::vector<HistoryPoint> m_points;
};
} // namespace Results
