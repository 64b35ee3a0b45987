#pragma once
// A run's results, added up: from the phones' slots while the run lasts and at its end, from summary
// files when runs of several testers are merged. Everything here adds exactly (counts and histogram
// buckets), so a summary of summaries equals the summary of all their phones.
//
// Output forms: the end-of-run table (k6's end-of-test summary), the summary JSON, the two CSV files
// and the Prometheus text exposition. Not thread-safe; the tester builds one on its main thread.
#include "common/results/Histogram.h"
#include "common/results/ResultsArea.h"
#include "common/results/ResultsModel.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJsonObject;

namespace Results
{
struct RunInfo
{
    std::string name; // the machine (or --name) the run was made on
    int copies = 0;
    std::int64_t startedAtMs = 0; // wall clock
    std::int64_t connectAtMs = 0; // 0: Connect never set
    std::int64_t endedAtMs = 0;
    std::string server; // "A.B.C.D:PORT"
    int type = 0;       // SetType
    // Testers released together: "instant" (--release-at) or "barrier" (--barrier); empty for neither.
    std::string releaseBy;
    // When Connect was due (the agreed instant, or when the barrier let this tester go), and how much
    // later than that exact moment it was set; both 0 without a release.
    std::int64_t releaseAtMs = 0;
    std::int64_t releaseSkewUs = 0;
    std::int64_t connectAtUs = 0; // connectAtMs to the microsecond; 0: not known
    friend bool operator==(const RunInfo&, const RunInfo&) = default;
};

// What the tester knows of one host beside its slot.
struct HostInfo
{
    int index = 0; // launch number, 1-based; slot index + 1
    pid_t pid = 0;
    std::string logFile;
    bool exited = false;   // ended by itself before Close All
    int exitCode = -1;     // when it exited
    int exitSignal = 0;    // when a signal ended it
    std::string lastError; // the last error line of its log, for host_exit's example
};

struct FailureCount
{
    Phase phase = Phase::ControlConnect;
    CauseKey cause;
    std::uint64_t count = 0;
    std::string example;
    friend bool operator==(const FailureCount&, const FailureCount&) = default;
};

// One row of PREFIX_phones.csv.
struct PhoneRow
{
    HostInfo host;
    PhoneState state = PhoneState::Starting;
    // The first occurrence of each, in ms since the run's origin; -1: never.
    std::array<std::int64_t, kMilestoneCount> milestoneMs{};
    std::optional<FailureCount> lastFailure;
    std::uint32_t reconnections = 0;
};

struct ThresholdResult
{
    std::string expr;
    bool ok = false;
    double value = 0;     // the measured value, in the expression's unit
    bool measured = true; // false when the phase had no samples (the threshold then fails)
    friend bool operator==(const ThresholdResult&, const ThresholdResult&) = default;
};

class CRunSummary
{
public:
    RunInfo run;
    int phonesStarted = 0;
    // Phones whose slot held figures no phone records (written by something else): left out of every
    // count here, phonesStarted included.
    int phonesCorrupted = 0;
    std::array<std::uint64_t, kStateCount> states{};
    std::array<CHistogram, kPhaseCount> phases;
    std::vector<FailureCount> failures; // one entry per (phase, cause), the first example kept, sorted
    // Failures a phone counted beyond the kinds its slot has room for: in the total, without a kind.
    std::uint64_t failuresUnclassified = 0;
    std::uint64_t updates = 0;
    double updatesPerSecond = 0;
    std::vector<ThresholdResult> thresholds;
    int exitCode = 0;
    friend bool operator==(const CRunSummary&, const CRunSummary&) = default;

    // Adds up every slot of the area, with the tester's own knowledge of its hosts (host_exit
    // failures, which no phone can record). `hosts` is indexed like the slots; a phone counts when its
    // host was launched or its slot was attached. A host that exited by itself counts as failed with
    // cause host_exit, in the phase of the state it was in. The run's connect time comes from the
    // area when `run` has none; updates per second run from Connect (else the start) to the end (else
    // now).
    static CRunSummary FromArea(const CResultsArea& area, const std::vector<HostInfo>& hosts,
                                const RunInfo& run);
    // One row per phone, for the phones CSV; milestone times relative to `originMonoNs`.
    static std::vector<PhoneRow> PhoneRows(const CResultsArea& area, const std::vector<HostInfo>& hosts,
                                           std::int64_t originMonoNs);

    std::uint64_t FailureTotal() const;
    // Adds another run: counts, states, histograms and failures; the run info keeps the earliest start
    // and Connect and the latest end, and the largest release skew. Thresholds are left to be
    // evaluated again.
    void Merge(const CRunSummary& other);

    // The summary JSON: {"run", "phones", "phases", "failures", "updates", "thresholds", "exit_code"}.
    // A histogram is {"unit": "us", "scheme": "log-linear", "linear_buckets": 128, "sub_buckets": 64,
    // "count", "min_us", "max_us", "sum_us", "buckets": [[low_us, high_us, count], ...]} with only
    // non-empty buckets, [low, high) in microseconds, so two files merge by adding the counts of equal
    // [low, high) and taking the smaller min and larger max. "failures_unclassified" appears only when
    // nonzero. "run" also has "release_by", "release_at_ms", "release_skew_us" and "connect_at_us",
    // which a summary without them reads as none. "phones_corrupted" too appears only when nonzero.
    QJsonObject ToJson() const;
    std::string ToJsonText() const;
    // Nullopt with `error` set when the text is not a summary this version reads. Texts are read as
    // printable only (no control characters), like those taken from the phones.
    static std::optional<CRunSummary> FromJsonText(const std::string& text, std::string& error);

    // The end-of-run table, like k6's: phases with count, min, p50, p90, p95, p99, max; failures by
    // phase and cause with an example each; phones by final state; thresholds with ✓ or ✗.
    std::string ToTable() const;
    // Prometheus text exposition (format 0.0.4): orva_phones{state} and orva_phones_started gauges,
    // orva_failures_total{phase,cause} counter, orva_phase_duration_seconds{phase} histogram with fixed
    // bounds from 0.5 ms to 60 s (counted at the histogram's bucket granularity, within 1 %), and the
    // orva_updates_total counter.
    std::string ToPrometheus() const;
};

// PREFIX_history.csv: one row a second while the run lasts.
class CHistoryCsv
{
public:
    // False with a log line when the file cannot be written.
    bool Open(const std::string& path);
    // Elapsed seconds, phones by state, failures, updates per second, p50/p95/p99 of each phase so far.
    void AddRow(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond);
    static std::string Header();

private:
    std::string m_strPath;
    bool m_bOpen = false;
};

bool WritePhonesCsv(const std::string& path, const std::vector<PhoneRow>& rows);
// Writes `text` to `path` atomically (temp file and rename); false with a log line on failure.
bool WriteTextFile(const std::string& path, const std::string& text);
} // namespace Results
