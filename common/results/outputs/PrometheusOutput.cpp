#include "common/results/outputs/PrometheusOutput.h"

#include "common/results/MetricsServer.h"
#include "common/results/ResultsText.h"

#include <cmath>

namespace Results
{
namespace
{
// Buckets, in seconds: fixed, so every scrape and every machine has the same series.
constexpr double kPrometheusBoundsSeconds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,   0.5,   1,      2.5,   5,    10,    30,   60};

// Prometheus label values: backslash, quote and line feed escaped.
std::string LabelValue(std::string_view value)
{
    std::string escaped;
    for (char c : value)
    {
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n')
        {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

void AppendFamily(std::string& text, const char* name, const char* type, const char* help)
{
    text += Printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}
} // namespace

std::string PrometheusText(const CRunSummary& summary)
{
    std::string text;
    AppendFamily(text, "orva_phones", "gauge", "Phones by state.");
    for (std::size_t s = 0; s < kStateCount; ++s)
        text += Printf("orva_phones{state=\"%s\"} %llu\n", std::string(kStateNames[s]).c_str(),
                       static_cast<unsigned long long>(summary.states[s]));
    AppendFamily(text, "orva_phones_started", "gauge", "Phones launched or attached to the run.");
    text += Printf("orva_phones_started %d\n", summary.phonesStarted);

    AppendFamily(text, "orva_failures_total", "counter", "Failed attempts by phase and cause.");
    for (const FailureCount& failure : summary.failures)
        text += "orva_failures_total{phase=\"" + LabelValue(PhaseNameOf(failure)) + "\",cause=\"" +
                LabelValue(CauseName(failure.cause)) + "\"} " + std::to_string(failure.count) + "\n";

    AppendFamily(text, "orva_phase_duration_seconds", "histogram",
                 "Durations of the successful attempts of each phase.");
    for (std::size_t p = 0; p < kPhaseCount; ++p)
    {
        const CHistogram& phase = summary.phases[p];
        const std::string label = "phase=\"" + LabelValue(kPhaseNames[p]) + "\"";
        for (double bound : kPrometheusBoundsSeconds)
            text += Printf("orva_phase_duration_seconds_bucket{%s,le=\"%g\"} %llu\n", label.c_str(), bound,
                           static_cast<unsigned long long>(
                               phase.CountAtMost(static_cast<std::uint64_t>(std::llround(bound * 1e6)))));
        text += Printf("orva_phase_duration_seconds_bucket{%s,le=\"+Inf\"} %llu\n", label.c_str(),
                       static_cast<unsigned long long>(phase.Count()));
        text += Printf("orva_phase_duration_seconds_sum{%s} %.6f\n", label.c_str(),
                       static_cast<double>(phase.SumUs()) / 1e6);
        text += Printf("orva_phase_duration_seconds_count{%s} %llu\n", label.c_str(),
                       static_cast<unsigned long long>(phase.Count()));
    }

    AppendFamily(text, "orva_updates_total", "counter", "Screen updates shown by every phone.");
    text += "orva_updates_total " + std::to_string(summary.updates) + "\n";
    return text;
}

OutputResult CPrometheusOutput::Write(const CRunSummary& summary)
{
    m_server.SetText(PrometheusText(summary));
    return {};
}
} // namespace Results
