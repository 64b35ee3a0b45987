#pragma once
// The end-of-run table, like k6's: phases with count, min, p50, p90, p95, p99, max; failures by
// phase and cause with an example each; phones by final state; thresholds with ✓ or ✗.
#include "common/results/outputs/Output.h"

#include <cstdio>
#include <string>

namespace Results
{
std::string SummaryTable(const CRunSummary& summary);
// "failures: 130 of 420 attempts (31.0 %), 110 of 200 phones (55.0 %)".
std::string FailuresLine(const CRunSummary& summary);

// What a run's verdict line says beside the summary.
struct VerdictFacts
{
    int exitCode = 0;
    int phonesAsAsked = 0;       // phones that reached what the run asked for
    std::string asked = "shown"; // what that was, after "N of M phones"
    int copiesMissing = 0;       // copies that did not start
    std::size_t filesNotWritten = 0;
};
// The one line a run ends with first: "PASSED: 300 of 300 phones shown; 2 of 2 thresholds held" or
// "FAILED: 110 of 200 phones failed (http_403, lost); 1 of 2 thresholds failed".
std::string VerdictLine(const CRunSummary& summary, const VerdictFacts& facts);

// The table on a terminal or a pipe (standard output), after `before`.
class CTableOutput : public IOutput
{
public:
    explicit CTableOutput(std::FILE* stream, std::string before = {})
        : m_pStream(stream), m_strBefore(std::move(before))
    {
    }
    OutputResult Write(const CRunSummary& summary) override;

private:
    std::FILE* m_pStream;
    std::string m_strBefore;
};
} // namespace Results
