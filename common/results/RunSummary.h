#pragma once
// A run's results, added up: from the phones' slots while the run lasts and at its end, from summary
// files when runs of several testers are merged. Everything here adds exactly (counts and histogram
// buckets), so a summary of summaries equals the summary of all their phones.
//
// This is the model only: what it becomes (the table, the JSON, the CSV files, the Prometheus text,
// the HTML report) is each an output of its own in common/results/outputs. Not thread-safe; the
// tester builds one on its main thread.
#include "common/results/Histogram.h"
#include "common/results/MachineHealth.h"
#include "common/results/ResultsArea.h"
#include "common/results/ResultsModel.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // A run's own id, made when it starts; a merged run's are its runs' ids, joined by ",".
    std::string id;
    // A merged run's intervals (from Connect, else the start, to the end), joined where they
    // overlap: its updates per second run over them. Empty for one run.
    std::vector<std::pair<std::int64_t, std::int64_t>> intervals;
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

// A user script's step is a phase of its own, named "step:NAME"; a failure outside any step ends
// the iteration and goes by "iteration".
inline constexpr std::string_view kStepPhasePrefix = "step:";
inline constexpr std::string_view kIterationPhaseName = "iteration";
std::string StepPhaseName(std::string_view step);
// The step a phase name "step:NAME" names; nullopt for any other name (or an empty step name).
std::optional<std::string> StepOfPhaseName(std::string_view phase);

struct FailureCount
{
    Phase phase = Phase::ControlConnect;
    CauseKey cause;
    std::uint64_t count = 0;
    std::string example;
    // A user script's failure: its phase's name ("step:NAME" or "iteration"), `phase` unused; empty
    // for a phase of the phone's own.
    std::string scriptPhase;
    std::uint64_t phones = 0; // phones that failed this way at least once
    friend bool operator==(const FailureCount&, const FailureCount&) = default;
};
// The phase's name a failure is shown with.
std::string PhaseNameOf(const FailureCount& failure);

// A user script's named step, added up over the phones by its name.
struct StepSummary
{
    std::string name;
    CHistogram histogram;     // its successes, think time excluded
    std::uint64_t failed = 0; // its attempts that failed (each counted under its cause in failures)
    friend bool operator==(const StepSummary&, const StepSummary&) = default;
};

struct CheckSummary
{
    std::string name;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    friend bool operator==(const CheckSummary&, const CheckSummary&) = default;
};

// One row of PREFIX_phones.csv.
struct PhoneRow
{
    HostInfo host;
    PhoneState state = PhoneState::Starting;
    // The first and the latest occurrence of each, in ms since the run's origin; -1: never.
    std::array<std::int64_t, kMilestoneCount> milestoneMs{};
    std::array<std::int64_t, kMilestoneCount> latestMs{};
    std::optional<FailureCount> lastFailure;
    std::int64_t lastFailureMs = -1; // the latest occurrence of lastFailure's kind
    std::uint32_t reconnections = 0;

    std::int64_t LatestMs(Milestone m) const { return latestMs[Index(m)]; }
    // The phone connected again after its last failure: it recovered from it.
    bool RecoveredFromLastFailure() const
    {
        return lastFailure && lastFailureMs >= 0 && LatestMs(Milestone::ControlConnected) > lastFailureMs;
    }
};

// What a phone that did not end as asked lacks at the end, apart from its last failure (which it may
// have recovered from): "no screen shown", "its screen was not reopened after reconnecting (2 times)",
// "no screen shown: still reconnecting (reconnected 3 times)". `screenAsked`: the run asked for a
// screen, else only for the application list.
std::string MissingAtEnd(const PhoneRow& row, bool screenAsked);

struct ThresholdResult
{
    std::string expr;
    bool ok = false;
    double value = 0;     // the measured value, in the expression's unit
    bool measured = true; // false when the phase had no samples (the threshold then fails)
    std::string why;      // when not measured and there is more to say than "no samples"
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
    // What the phones' user scripts measured: steps and checks by name, in the order of their names.
    std::vector<StepSummary> steps;
    std::vector<CheckSummary> checks;
    std::uint64_t iterations = 0; // ended, failed or not
    std::uint64_t iterationsFailed = 0;
    std::vector<ThresholdResult> thresholds;
    int exitCode = 0;
    MachineSummary machine; // the tester's own machine over the run (the tester sets it)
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
    // Attempts, as k6 and Locust count requests: every try at a connection or a request
    // (control_connect, appconfig, screen_connect) and at a user script's step, successful or not,
    // and every other failure (a connection lost while shown) as one attempt that failed. The
    // attempts of `phase` alone: its successes and failures.
    std::uint64_t Attempts() const;
    std::uint64_t AttemptsOf(Phase phase) const;
    // Phones whose run ended failed, or still waiting to reconnect after a failure (a phone that
    // failed and then recovered is not one).
    std::uint64_t PhonesFailed() const
    {
        return states[Index(PhoneState::Failed)] + states[Index(PhoneState::Reconnecting)];
    }
    // Counts `failure` with its kind (phase and cause), keeping the kind's first example; a new kind
    // takes its place in order.
    void AddFailure(const FailureCount& failure);
    // Adds a step's or a check's figures to the one of its name, which is added when new.
    void AddStep(StepSummary step);
    void AddCheck(const CheckSummary& check);
    const StepSummary* FindStep(std::string_view name) const;
    const CheckSummary* FindCheck(std::string_view name) const;
    // Adds another run: counts, states, histograms and failures; the run info keeps the earliest start
    // and Connect and the latest end, the largest release skew, both runs' ids and the union of
    // their intervals (updates per second run over it). Thresholds are left to be evaluated again.
    // False with `error` set, and nothing changed, when a run is in both already (by its id) or a
    // count would overflow (a summary file can hold any count).
    [[nodiscard]] bool Merge(const CRunSummary& other, std::string& error);

private:
    // What would overflow in Merge, for its message; nullopt when everything fits.
    std::optional<std::string> MergeOverflow(const CRunSummary& other) const;
};
} // namespace Results
