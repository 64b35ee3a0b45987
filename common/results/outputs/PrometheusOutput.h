#pragma once
// Prometheus text exposition (format 0.0.4): orva_phones{state} and orva_phones_started gauges,
// orva_failures_total{phase,cause} counter (the phones' own causes at 0 from the start),
// orva_failed_phones{phase,cause}, orva_attempts_total and the failed shares of attempts and phones,
// orva_phase_duration_seconds{phase} histogram with fixed bounds from 0.5 ms to 60 s (each the
// histogram's own bucket edge, so its count is exact), the orva_updates_total counter and
// orva_threshold_ok{threshold}. Every sample carries the tester's name and the run's id as labels.
#include "common/results/outputs/Output.h"

#include <string>

namespace Results
{
class CMetricsServer;

std::string PrometheusText(const CRunSummary& summary);

// What the run's /metrics endpoint serves from now on.
class CPrometheusOutput : public IOutput
{
public:
    explicit CPrometheusOutput(CMetricsServer& server) : m_server(server) {}
    OutputResult Write(const CRunSummary& summary) override;

private:
    CMetricsServer& m_server;
};
} // namespace Results
