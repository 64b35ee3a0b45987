#pragma once
// The figures of a run while it lasts, for the headless progress line and the dialog's Results
// window alike: the phones' slots added up with what the tester knows of its hosts, the update rate
// between two refreshes, and the text forms both show. Not thread-safe: one owner refreshes it, once
// a second.
#include "common/results/RunSummary.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tester
{

class CClientProcesses;

class CLiveResults
{
public:
    // `originMonoNs`: the run's start on the monotonic clock, from which elapsed time counts.
    CLiveResults(CClientProcesses& processes, Results::RunInfo run, std::int64_t originMonoNs);

    // Reads the run's area again; false when the run has none (nothing to show).
    bool Refresh();
    const Results::CRunSummary& Summary() const { return m_summary; }
    const std::vector<Results::HostInfo>& Hosts() const { return m_hosts; }
    double ElapsedSeconds() const { return m_dElapsed; }
    double UpdatesPerSecond() const { return m_dUpdatesPerSecond; }
    Results::RunInfo& Run() { return m_run; }

    // "12s: 3 shown, 1 waiting; failures 2; 12.0 updates/s; p95 appconfig 4.10 ms, connect_to_screen 80.0
    // ms", and with users "; slowest step search p95 120 ms; iterations 40"
    std::string ProgressLine() const;
    // The same figures as (name, value) rows, for a table.
    std::vector<std::pair<std::string, std::string>> Rows() const;

    // A duration for people: "850 us", "4.10 ms", "1.20 s"; "-" for an empty phase.
    static std::string FormatMs(double ms, bool any);

private:
    CClientProcesses& m_processes;
    Results::RunInfo m_run;
    const std::int64_t m_nOriginNs;
    Results::CRunSummary m_summary;
    std::vector<Results::HostInfo> m_hosts;
    double m_dElapsed = 0;
    double m_dUpdatesPerSecond = 0;
    std::uint64_t m_nLastUpdates = 0;
    std::int64_t m_nLastRefreshNs = 0;
};

} // namespace Tester
