#pragma once
// What a run's results become: each output (the table, the summary JSON, the CSV files, the
// Prometheus text, the HTML report) is one class behind this interface, in a file of its own, made
// with what it needs beside the summary (a path, the phones' rows, the history) and called alike by
// the run at its end and by `ORVATest merge`.
#include "common/results/RunSummary.h"

#include <memory>
#include <string>
#include <vector>

namespace Results
{
struct OutputResult
{
    std::string error; // empty when written; else names the file and why it could not be written
    bool Ok() const { return error.empty(); }
};

class IOutput
{
public:
    virtual ~IOutput() = default;
    virtual OutputResult Write(const CRunSummary& summary) = 0;
};

using Outputs = std::vector<std::unique_ptr<IOutput>>;

// Writes every output, each whatever the others did; logs each failure and returns their errors.
std::vector<std::string> WriteOutputs(const Outputs& outputs, const CRunSummary& summary);
} // namespace Results
