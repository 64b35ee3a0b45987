#include "tester/LiveResults.h"

#include "common/results/ResultsArea.h"
#include "tester/ClientProcesses.h"

#include <cstdio>

namespace Tester
{

using namespace Results;

namespace
{
// The histogram holds microseconds, so 4100 becomes 4.1. The number means nothing for an empty
// histogram; callers pass Count() > 0 to FormatMs, which then prints "-" instead.
double Percentile95Ms(const CHistogram& histogram)
{
    return histogram.PercentileUs(0.95) / 1000.0;
}
} // namespace

// The origin must come from the same clock as MonotonicNs, since Refresh subtracts one from the
// other. The processes object is held by reference and has to outlive this one.
CLiveResults::CLiveResults(CClientProcesses& processes, RunInfo run, std::int64_t originMonoNs)
    : m_processes(processes), m_run(std::move(run)), m_nOriginNs(originMonoNs)
{
}

bool CLiveResults::Refresh()
{
    // Holding the shared pointer keeps the area alive until the summary has been built. On a false
    // return the figures of the previous refresh stay as they were.
    const std::shared_ptr<CResultsArea> area = m_processes.GetResultsArea();
    if (!area)
        return false;
    m_hosts = m_processes.Hosts();
    m_summary = CRunSummary::FromArea(*area, m_hosts, m_run);
    const std::int64_t now = MonotonicNs();
    m_dElapsed = static_cast<double>(now - m_nOriginNs) / 1e9;
    // There is no rate without an earlier refresh, and equal times would divide by zero. A count
    // that went down would wrap round in the unsigned subtraction. In these cases the old rate
    // stays. Example: 24 more updates in 2,000,000,000 ns give 12.0 per second.
    if (m_nLastRefreshNs != 0 && now > m_nLastRefreshNs && m_summary.updates >= m_nLastUpdates)
        m_dUpdatesPerSecond = static_cast<double>(m_summary.updates - m_nLastUpdates) * 1e9 /
                              static_cast<double>(now - m_nLastRefreshNs);
    m_nLastUpdates = m_summary.updates;
    m_nLastRefreshNs = now;
    return true;
}

std::string CLiveResults::FormatMs(double ms, bool any)
{
    if (!any)
        return "-";
    char text[32];
    // The unit is chosen before rounding: 0.85 gives "850 us", 80 gives "80.0 ms", and 0.9996
    // still counts as microseconds and prints "1000 us".
    if (ms < 1)
        std::snprintf(text, sizeof text, "%.0f us", ms * 1000);
    else if (ms < 1000)
        std::snprintf(text, sizeof text, "%.*f ms", ms < 10 ? 2 : 1, ms);
    else
        std::snprintf(text, sizeof text, "%.2f s", ms / 1000);
    return text;
}

std::string CLiveResults::ProgressLine() const
{
    std::string line = std::to_string(static_cast<long long>(m_dElapsed)) + "s:";
    bool first = true;
    for (std::size_t s = 0; s < kStateCount; ++s)
    {
        if (m_summary.states[s] == 0)
            continue;
        line +=
            (first ? " " : ", ") + std::to_string(m_summary.states[s]) + " " + std::string(kStateNames[s]);
        first = false;
    }
    if (first)
        line += " no phone yet";
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", m_dUpdatesPerSecond);
    const CHistogram& appconfig = m_summary.phases[Index(Phase::AppConfig)];
    const CHistogram& toScreen = m_summary.phases[Index(Phase::ConnectToScreen)];
    line += "; failures " + std::to_string(m_summary.FailureTotal()) + "; " + rate +
            " updates/s; p95 appconfig " + FormatMs(Percentile95Ms(appconfig), appconfig.Count() > 0) +
            ", connect_to_screen " + FormatMs(Percentile95Ms(toScreen), toScreen.Count() > 0);
    // With users: the step that keeps them waiting longest, and how many iterations they got through.
    const StepSummary* slowest = nullptr;
    for (const StepSummary& step : m_summary.steps)
    {
        if (step.histogram.Count() > 0 &&
            (!slowest || Percentile95Ms(step.histogram) > Percentile95Ms(slowest->histogram)))
            slowest = &step;
    }
    if (slowest)
        line +=
            "; slowest step " + slowest->name + " p95 " + FormatMs(Percentile95Ms(slowest->histogram), true);
    if (!m_summary.steps.empty() || m_summary.iterations != 0)
        line += "; iterations " + std::to_string(m_summary.iterations);
    return line;
}

std::vector<std::pair<std::string, std::string>> CLiveResults::Rows() const
{
    std::vector<std::pair<std::string, std::string>> rows;
    char number[32];
    std::snprintf(number, sizeof number, "%.0f s", m_dElapsed);
    rows.emplace_back("elapsed", number);
    rows.emplace_back("phones started", std::to_string(m_summary.phonesStarted));
    for (std::size_t s = 0; s < kStateCount; ++s)
        rows.emplace_back("phones " + std::string(kStateNames[s]), std::to_string(m_summary.states[s]));
    rows.emplace_back("failures", std::to_string(m_summary.FailureTotal()));
    for (const FailureCount& failure : m_summary.failures)
        rows.emplace_back("  " + PhaseNameOf(failure) + " " + CauseName(failure.cause),
                          std::to_string(failure.count));
    std::snprintf(number, sizeof number, "%.1f", m_dUpdatesPerSecond);
    rows.emplace_back("updates/s", number);
    for (std::size_t p = 0; p < kPhaseCount; ++p)
    {
        const CHistogram& h = m_summary.phases[p];
        const bool any = h.Count() > 0;
        rows.emplace_back(std::string(kPhaseNames[p]), std::to_string(h.Count()) + " samples, p50 " +
                                                           FormatMs(h.PercentileUs(0.5) / 1000, any) +
                                                           ", p95 " + FormatMs(Percentile95Ms(h), any) +
                                                           ", p99 " +
                                                           FormatMs(h.PercentileUs(0.99) / 1000, any));
    }
    for (const StepSummary& step : m_summary.steps)
    {
        const CHistogram& h = step.histogram;
        const bool any = h.Count() > 0;
        rows.emplace_back(StepPhaseName(step.name), std::to_string(h.Count()) + " samples, " +
                                                        std::to_string(step.failed) + " failed, p50 " +
                                                        FormatMs(h.PercentileUs(0.5) / 1000, any) + ", p95 " +
                                                        FormatMs(Percentile95Ms(h), any) + ", p99 " +
                                                        FormatMs(h.PercentileUs(0.99) / 1000, any));
    }
    if (!m_summary.steps.empty() || m_summary.iterations != 0)
        rows.emplace_back("iterations", std::to_string(m_summary.iterations) + ", " +
                                            std::to_string(m_summary.iterationsFailed) + " failed");
    return rows;
}

} // namespace Tester
