#pragma once
// The summary JSON, written and read: {"run", "phones", "phases", "failures", "updates",
// "thresholds", "exit_code"}. A histogram is {"unit": "us", "scheme": "log-linear",
// "linear_buckets": 128, "sub_buckets": 64, "count", "min_us", "max_us", "sum_us",
// "buckets": [[low_us, high_us, count], ...]} with only non-empty buckets in increasing order,
// [low, high) in microseconds, so two files merge by adding the counts of equal [low, high) and taking
// the smaller min and larger max. "failures_unclassified" and "phones_corrupted" appear only when
// nonzero. "run" also has
// "release_by", "release_at_ms", "release_skew_us" and "connect_at_us", which a summary without them
// reads as none. "exit_code" is the verdict on the phones and thresholds; that a file could not be
// written (exit 3) is the program's to say, never the file's.
#include "common/results/outputs/Output.h"

#include <optional>
#include <string>

class QJsonObject;

namespace Results
{
QJsonObject SummaryToJson(const CRunSummary& summary);
std::string SummaryToJsonText(const CRunSummary& summary);
// Nullopt with `error` set when the text is not a summary this version reads. Texts are read as
// printable only (no control characters), like those taken from the phones. Every count is checked:
// it must be exact in a JSON number, and their sums must fit.
std::optional<CRunSummary> SummaryFromJsonText(const std::string& text, std::string& error);

// The largest summary file read. A real one is well under a MiB (every bucket of every phase, a
// failure kind for each phase, cause and HTTP status); larger is not a summary.
inline constexpr std::size_t kMaxSummaryBytes = 8 * 1024 * 1024;
// Reads the summary file at `path`: a regular file only (never waiting on a pipe or a device), at
// most kMaxSummaryBytes. Nullopt with `error` naming the file and what is wrong.
std::optional<CRunSummary> ReadSummaryFile(const std::string& path, std::string& error);

// --summary FILE.json
class CJsonOutput : public IOutput
{
public:
    explicit CJsonOutput(std::string path) : m_strPath(std::move(path)) {}
    OutputResult Write(const CRunSummary& summary) override;

private:
    std::string m_strPath;
};
} // namespace Results
