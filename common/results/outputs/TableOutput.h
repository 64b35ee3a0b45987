#pragma once
// The end-of-run table, like k6's: phases with count, min, p50, p90, p95, p99, max; failures by
// phase and cause with an example each; phones by final state; thresholds with ✓ or ✗.
#include "common/results/outputs/Output.h"

#include <cstdio>
#include <string>

namespace Results
{
std::string SummaryTable(const CRunSummary& summary);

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
