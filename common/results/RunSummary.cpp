/*
 * Turns phone slots in a results area into one summary, and merges such summaries. FromArea and
 * PhoneRows both walk the slots through ForEachPhone, which passes over unused and unsound ones,
 * so totals and rows cover the same phones. Slot records become FailureCount values and go through
 * AddFailureTo, which keeps one sorted entry per kind; steps and checks go through AddStep and
 * AddCheck, sorted by name. Merge first refuses a repeated run id and anything MergeOverflow
 * reports, and only then changes the summary, using the same adders. Updates per second come last,
 * since they need the final update count and run times.
 */
#include "common/results/RunSummary.h"

#include "common/results/ResultsText.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

namespace Results
{
namespace
{
// The phone's own phases first (no script phase), then the script's by name.
auto FailureOrder(const FailureCount& f)
{
    // A script failure's `phase` is unused, so it is replaced by one fixed value here; otherwise
    // two failures of the same step could count as different kinds. An empty scriptPhase sorts
    // before any other text, which puts the phone's own phases first. The tuple holds a view into
    // `f`, so it must not outlive it.
    return std::make_tuple(std::string_view(f.scriptPhase), f.scriptPhase.empty() ? f.phase : Phase::Release,
                           f.cause.cause, f.cause.httpStatus);
}

// Count, example and phones play no part: they are what gets added up within a kind.
bool SameKind(const FailureCount& a, const FailureCount& b)
{
    return FailureOrder(a) == FailureOrder(b);
}

// Adds `failure` to the list, keeping the first example of each kind and the list sorted.
void AddFailureTo(std::vector<FailureCount>& failures, const FailureCount& failure)
{
    // The binary search relies on the list being sorted already. It ends either at the entry of
    // the same kind or at the place where a new kind has to go, so one search serves both cases.
    auto at = std::lower_bound(failures.begin(), failures.end(), failure,
                               [](const FailureCount& a, const FailureCount& b)
                               { return FailureOrder(a) < FailureOrder(b); });
    if (at != failures.end() && SameKind(*at, failure))
    {
        at->count += failure.count;
        // FailureOf and HostExitFailure set phones to 1, so adding them up counts the phones;
        // entries from another summary bring their own number.
        at->phones += failure.phones;
        // The first example stays, but a kind that began without one takes the first that comes
        // along.
        if (at->example.empty())
            at->example = failure.example;
        return;
    }
    failures.insert(at, failure);
}

PhoneState StateOf(const PhoneSlot& slot)
{
    // Loaded once into a local, so the value checked is the value cast even if the phone changes
    // its state in between. A number outside the enum reads as Starting, which keeps it a valid
    // index into `states`.
    const std::uint32_t state = slot.state.load(std::memory_order_relaxed);
    return state < kStateCount ? static_cast<PhoneState>(state) : PhoneState::Starting;
}

// The phase name a user script's failure record names ("iteration", "step:NAME"); nullopt for a
// code of no script phase, or a step the phone's region does not name.
std::optional<std::string> ScriptPhaseOf(std::uint8_t code, const ScriptSlot& script)
{
    if (code == kIterationPhaseCode)
        return std::string(kIterationPhaseName);
    if (!IsScriptPhaseCode(code))
        return std::nullopt;
    // The code less kFirstStepPhaseCode is the step's place in the region: the code
    // kFirstStepPhaseCode + 2 asks for step 2, counted from 0.
    const std::string step = StepName(script, code - kFirstStepPhaseCode);
    if (step.empty())
        return std::nullopt;
    // AddScript passes step names through PrintableText too, so a failure's phase name and its
    // step's name agree.
    return StepPhaseName(PrintableText(step));
}

// Callers check first that the record is ready and its cause is in range, as the cause is cast
// unchecked. A phase code beyond the phone's own becomes phase 0; for a script's record the caller
// then sets scriptPhase, which makes `phase` irrelevant. The example is measured with strnlen
// because it may fill its array with no terminating zero.
FailureCount FailureOf(const FailureRecord& record)
{
    return FailureCount{static_cast<Phase>(record.phase < kPhaseCount ? record.phase : 0),
                        CauseKey{static_cast<Cause>(record.cause), record.httpStatus},
                        record.count.load(std::memory_order_relaxed),
                        PrintableText({record.example, strnlen(record.example, kExampleBytes)}),
                        std::string(),
                        1};
}

// The phone's latest failure; one of its user script only when `script` names its phase.
std::optional<FailureCount> LastFailureOf(const PhoneSlot& slot, const ScriptSlot* script = nullptr)
{
    // The field holds the record's index plus one, so that 0 can mean no failure yet: 3 stands for
    // failures[2]. Larger values than there are records are refused before they are used as an
    // index.
    const std::uint32_t plusOne = slot.lastFailurePlusOne.load(std::memory_order_relaxed);
    if (plusOne == 0 || plusOne > static_cast<std::uint32_t>(kFailureRecords))
        return std::nullopt;
    const FailureRecord& record = slot.failures[plusOne - 1];
    // The acquire load comes before the record's other fields are read, so that what was written
    // before the record was marked ready is visible here.
    if (record.status.load(std::memory_order_acquire) != FailureRecord::kReady || record.cause >= kCauseCount)
        return std::nullopt;
    if (record.phase < kPhaseCount)
        return FailureOf(record);
    // Without a script region a script's code cannot be named, so the phone then has no last
    // failure to report, rather than one under a wrong phase.
    std::optional<std::string> scriptPhase = script ? ScriptPhaseOf(record.phase, *script) : std::nullopt;
    if (!scriptPhase)
        return std::nullopt;
    FailureCount failure = FailureOf(record);
    failure.scriptPhase = std::move(*scriptPhase);
    return failure;
}

// The phase a host was in when it ended, from its phone's state: the connection that was open or
// being opened.
Phase PhaseOfState(PhoneState state, const PhoneSlot& slot)
{
    // Host exits are counted by phase, so each state has to map to one. Idle counts with
    // Connecting, and Ended with Shown.
    switch (state)
    {
    case PhoneState::Connecting:
    case PhoneState::Idle:
        return Phase::ControlConnect;
    case PhoneState::List:
        return Phase::AppConfig;
    case PhoneState::Screen:
        return Phase::ScreenConnect;
    case PhoneState::Shown:
    case PhoneState::Ended:
        return Phase::Update;
    case PhoneState::Reconnecting:
    case PhoneState::Failed:
        // These two states do not tell which connection was concerned, so the phase comes from the
        // latest recorded failure. No script region is passed, so a last failure in a user script
        // yields nothing and the phase is Release.
        if (const std::optional<FailureCount> last = LastFailureOf(slot))
            return last->phase;
        return Phase::Release;
    default:
        return Phase::Release;
    }
}

FailureCount HostExitFailure(const HostInfo& host, const PhoneSlot& slot)
{
    std::string example = Printf("host %d (pid %d) ", host.index, static_cast<int>(host.pid));
    // The signal decides first: exitCode has a meaning only when no signal ended the host. The
    // text comes out like "host 3 (pid 812) exited with code 1: " followed by the last log error,
    // if there is one.
    if (host.exitSignal != 0)
        example += Printf("ended by signal %d (%s)", host.exitSignal, strsignal(host.exitSignal));
    else
        example += Printf("exited with code %d", host.exitCode);
    if (!host.lastError.empty())
        example += ": " + host.lastError;
    // The phase comes from the state still in the slot, not from the Failed state that callers
    // show for an exited host. The whole example goes through PrintableText because it may end in
    // a line taken from a log.
    return FailureCount{PhaseOfState(StateOf(slot), slot),
                        CauseKey{Cause::HostExit, 0},
                        1,
                        PrintableText(example),
                        std::string(),
                        1};
}

// What a phone's script region adds: its steps, checks and iterations, and the failures its slot
// records for them (named by the phone's own step table).
void AddScript(CRunSummary& summary, const PhoneSlot& slot, const ScriptSlot& script)
{
    ScriptFigures figures = ReadScriptSlot(script);
    // The histogram is moved out of `figures`, which is a local copy of the region's figures, so
    // the steps must not be read again after this loop.
    for (StepFigures& step : figures.steps)
        summary.AddStep(StepSummary{PrintableText(step.name), std::move(step.histogram), step.failed});
    for (const CheckFigures& check : figures.checks)
        summary.AddCheck(CheckSummary{PrintableText(check.name), check.passed, check.failed});
    summary.iterations += figures.iterations;
    summary.iterationsFailed += figures.iterationsFailed;
    for (const FailureRecord& record : slot.failures)
    {
        // FromArea adds the records of the phone's own phases; this loop takes those with a script
        // phase code, which need the region to be named.
        if (record.status.load(std::memory_order_acquire) != FailureRecord::kReady ||
            !IsScriptPhaseCode(record.phase) || record.cause >= kCauseCount)
            continue;
        FailureCount failure = FailureOf(record);
        std::optional<std::string> phase = ScriptPhaseOf(record.phase, script);
        if (!phase)
        {
            summary.failuresUnclassified += failure.count; // a step the region does not name (yet)
            continue;
        }
        failure.scriptPhase = std::move(*phase);
        summary.AddFailure(failure);
    }
}

// The phones that took part: launched by the tester, or attached to their slot by themselves. A slot
// whose figures no phone could have written is passed over; the number passed over is returned.
template <typename Visit>
int ForEachPhone(const CResultsArea& area, const std::vector<HostInfo>& hosts, Visit visit)
{
    int corrupted = 0;
    for (int i = 0; i < area.GetSlotCount(); ++i)
    {
        const PhoneSlot& slot = area.Slot(i);
        // `hosts` is indexed like the slots, so a slot beyond its end belongs to no launched host
        // and counts only if a phone attached to it.
        const bool launched = static_cast<std::size_t>(i) < hosts.size();
        const pid_t attached = slot.pid.load(std::memory_order_acquire);
        if (!launched && attached == 0)
            continue;
        // Checked before the visit, so a slot that fails adds nothing to the totals and gets no
        // row.
        if (!SlotIsSound(slot))
        {
            ++corrupted;
            continue;
        }
        // A copy, since the index and pid are filled in here. A phone that attached by itself has
        // the defaults otherwise: not exited, no log file, no last error.
        HostInfo host = launched ? hosts[static_cast<std::size_t>(i)] : HostInfo{};
        // The visitors rely on this numbering: they use index - 1 to find the phone's script
        // region.
        host.index = i + 1;
        if (host.pid == 0)
            host.pid = attached;
        visit(host, slot);
    }
    return corrupted;
}

using Interval = std::pair<std::int64_t, std::int64_t>;

// The time a run lasted: one interval, or a merged run's several.
std::vector<Interval> IntervalsOf(const RunInfo& run)
{
    if (!run.intervals.empty())
        return run.intervals;
    // Time counts from Connect, when phones may start connecting, and from the start only if
    // Connect is not known.
    const std::int64_t from = run.connectAtMs ? run.connectAtMs : run.startedAtMs;
    // A run without an end (0), or with one not after its beginning, has no interval, so a merge
    // gets no time from it.
    if (from <= 0 || run.endedAtMs <= from)
        return {};
    return {{from, run.endedAtMs}};
}

// The intervals sorted, those that overlap or touch joined into one.
std::vector<Interval> UnionOf(std::vector<Interval> intervals)
{
    // Sorted by start, an interval can only overlap or touch the last joined one, so one pass is
    // enough. {1,5} {3,8} {8,9} {12,14} become {1,9} {12,14}.
    std::sort(intervals.begin(), intervals.end());
    std::vector<Interval> joined;
    for (const Interval& interval : intervals)
    {
        // The larger end is kept because an interval may lie wholly inside the one before: {1,9}
        // and {2,3} give {1,9}.
        if (!joined.empty() && interval.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, interval.second);
        else
            joined.push_back(interval);
    }
    return joined;
}

// Splits at commas and drops empty pieces: "a,,b" gives "a" and "b". An empty id gives an empty
// list, so runs without an id never count as the same run in Merge.
std::vector<std::string> IdsOf(const RunInfo& run)
{
    std::vector<std::string> ids;
    for (std::size_t from = 0; from < run.id.size();)
    {
        std::size_t comma = run.id.find(',', from);
        comma = comma == std::string::npos ? run.id.size() : comma;
        if (comma > from)
            ids.push_back(run.id.substr(from, comma - from));
        from = comma + 1;
    }
    return ids;
}

double UpdatesPerSecond(std::uint64_t updates, const RunInfo& run)
{
    // A merged run is measured over its intervals alone, leaving out the gaps between runs: 600
    // updates over 10 s and 20 s are 20 per second, however long the pause between them.
    if (!run.intervals.empty())
    {
        std::int64_t ms = 0;
        for (const Interval& interval : run.intervals)
            ms += interval.second - interval.first;
        return ms > 0 ? static_cast<double>(updates) * 1000.0 / static_cast<double>(ms) : 0;
    }
    const std::int64_t from = run.connectAtMs ? run.connectAtMs : run.startedAtMs;
    // While the run lasts it has no end yet, so the rate is taken up to the present moment.
    const std::int64_t to = run.endedAtMs ? run.endedAtMs : WallMs();
    if (from <= 0 || to <= from)
        return 0;
    return static_cast<double>(updates) * 1000.0 / static_cast<double>(to - from);
}

// a += b, unless that overflows: false then, and `a` as it was.
template <typename T> bool AddChecked(T& a, T b)
{
    T sum;
    // The GCC and Clang builtin reports overflow for signed and unsigned types without undefined
    // behaviour. It stores the wrapped result on overflow too, which is why it writes to `sum` and
    // not to `a`.
    if (__builtin_add_overflow(a, b, &sum))
        return false;
    a = sum;
    return true;
}
} // namespace

CRunSummary CRunSummary::FromArea(const CResultsArea& area, const std::vector<HostInfo>& hosts,
                                  const RunInfo& run)
{
    CRunSummary summary;
    summary.run = run;
    // Must come before the updates per second are worked out below, which run from this time.
    if (summary.run.connectAtMs == 0)
        summary.run.connectAtMs = area.Header().connectWallMs.load(std::memory_order_acquire);
    summary.phonesCorrupted =
        ForEachPhone(area, hosts,
                     [&summary, &area](const HostInfo& host, const PhoneSlot& slot)
                     {
                         ++summary.phonesStarted;
                         for (std::size_t p = 0; p < kPhaseCount; ++p)
                             ReadHistogram(slot.phases[p], summary.phases[p]);
                         for (const FailureRecord& record : slot.failures)
                         {
                             // Records that are not ready or have a cause out of range are passed
                             // over. Script phase codes are left to AddScript, as FailureOf would
                             // put them under phase 0.
                             if (record.status.load(std::memory_order_acquire) != FailureRecord::kReady ||
                                 record.phase >= kPhaseCount || record.cause >= kCauseCount)
                                 continue;
                             summary.AddFailure(FailureOf(record));
                         }
                         summary.failuresUnclassified +=
                             slot.failuresUnrecorded.load(std::memory_order_relaxed);
                         if (const ScriptSlot* script = area.Script(host.index - 1))
                             AddScript(summary, slot, *script);
                         PhoneState state = StateOf(slot);
                         // The slot of a host that has exited still shows the phone's last state,
                         // so Failed takes its place. HostExitFailure reads the slot itself and so
                         // still finds the phase the host was in.
                         if (host.exited)
                         {
                             summary.AddFailure(HostExitFailure(host, slot));
                             state = PhoneState::Failed;
                         }
                         // Each visited phone adds one to phonesStarted and one to a single state,
                         // so the states add up to phonesStarted.
                         ++summary.states[Index(state)];
                     });
    summary.updates = summary.phases[Index(Phase::Update)].Count();
    summary.updatesPerSecond = UpdatesPerSecond(summary.updates, summary.run);
    return summary;
}

std::vector<PhoneRow> CRunSummary::PhoneRows(const CResultsArea& area, const std::vector<HostInfo>& hosts,
                                             std::int64_t originMonoNs)
{
    std::vector<PhoneRow> rows;
    ForEachPhone(area, hosts,
                 [&rows, &area, originMonoNs](const HostInfo& host, const PhoneSlot& slot)
                 {
                     PhoneRow row;
                     row.host = host;
                     row.state = host.exited ? PhoneState::Failed : StateOf(slot);
                     // A time of 0 means the event never happened and gives -1. A time before the
                     // origin gives 0, so it cannot be mistaken for never. Parts of a millisecond
                     // are dropped: 2,500,000 ns after the origin is 2.
                     const auto sinceOrigin = [originMonoNs](std::int64_t at) -> std::int64_t
                     { return at == 0 ? -1 : std::max<std::int64_t>(0, (at - originMonoNs) / 1000000); };
                     for (std::size_t m = 0; m < kMilestoneCount; ++m)
                     {
                         row.milestoneMs[m] = sinceOrigin(slot.firstNs[m].load(std::memory_order_relaxed));
                         row.latestMs[m] = sinceOrigin(slot.latestNs[m].load(std::memory_order_relaxed));
                     }
                     // The exit takes precedence over anything the phone recorded itself, as it is
                     // what ended the phone.
                     row.lastFailure = host.exited ? HostExitFailure(host, slot)
                                                   : LastFailureOf(slot, area.Script(host.index - 1));
                     const std::uint32_t lastRecord = slot.lastFailurePlusOne.load(std::memory_order_relaxed);
                     // An exited host keeps lastFailureMs at -1, so RecoveredFromLastFailure is
                     // false for it. The index is checked again because this load is separate from
                     // the one in LastFailureOf.
                     if (!host.exited && row.lastFailure && lastRecord > 0 &&
                         lastRecord <= static_cast<std::uint32_t>(kFailureRecords))
                         row.lastFailureMs = sinceOrigin(
                             slot.failures[lastRecord - 1].lastNs.load(std::memory_order_relaxed));
                     row.reconnections = slot.reconnections.load(std::memory_order_relaxed);
                     rows.push_back(std::move(row));
                 });
    return rows;
}

std::string MissingAtEnd(const PhoneRow& row, bool screenAsked)
{
    const std::string what = screenAsked ? "no screen shown" : "no application list received";
    const std::string times =
        std::to_string(row.reconnections) + (row.reconnections == 1 ? " time" : " times");
    // Tested first, since a phone still reconnecting is described that way whatever it had reached
    // before.
    if (row.state == PhoneState::Reconnecting)
        return what + ": still reconnecting (reconnected " + times + ")";
    if (row.reconnections == 0)
        return what;
    // The milestone that would have come again after the latest reconnection.
    const Milestone again = screenAsked ? Milestone::Update : Milestone::ListReceived;
    // Reached once, but not since the latest reconnection: with the last update at 4000 ms and the
    // reconnection at 9000 ms, the screen was lost and did not come back. A milestone never
    // reached is -1 and falls through to the general text.
    if (row.LatestMs(again) >= 0 && row.LatestMs(again) < row.LatestMs(Milestone::Reconnection))
        return screenAsked ? "its screen was not reopened after reconnecting (" + times + ")"
                           : "no application list after reconnecting (" + times + ")";
    return what + " (reconnected " + times + ")";
}

void CRunSummary::AddFailure(const FailureCount& failure)
{
    AddFailureTo(failures, failure);
}

void CRunSummary::AddStep(StepSummary step)
{
    // Needs `steps` sorted by name. Inserting at the place found keeps it so, provided steps are
    // added only through here.
    auto same = std::lower_bound(steps.begin(), steps.end(), step.name,
                                 [](const StepSummary& s, const std::string& name) { return s.name < name; });
    if (same == steps.end() || same->name != step.name)
    {
        steps.insert(same, std::move(step));
        return;
    }
    // Histograms are merged, not averages, so the figures taken from them stay those of all
    // samples together.
    same->histogram.Merge(step.histogram);
    same->failed += step.failed;
}

void CRunSummary::AddCheck(const CheckSummary& check)
{
    auto same =
        std::lower_bound(checks.begin(), checks.end(), check.name,
                         [](const CheckSummary& c, const std::string& name) { return c.name < name; });
    if (same == checks.end() || same->name != check.name)
    {
        checks.insert(same, check);
        return;
    }
    same->passed += check.passed;
    same->failed += check.failed;
}

// The pointer leads into the vector, so a later AddStep that inserts a step can leave it dangling.
// The same goes for FindCheck and AddCheck.
const StepSummary* CRunSummary::FindStep(std::string_view name) const
{
    for (const StepSummary& step : steps)
        if (step.name == name)
            return &step;
    return nullptr;
}

const CheckSummary* CRunSummary::FindCheck(std::string_view name) const
{
    for (const CheckSummary& check : checks)
        if (check.name == name)
            return &check;
    return nullptr;
}

std::string StepPhaseName(std::string_view step)
{
    return std::string(kStepPhasePrefix) + std::string(step);
}

std::optional<std::string> StepOfPhaseName(std::string_view phase)
{
    // The size test also refuses the bare prefix: "step:login" gives "login", while "step:" and
    // "iteration" give nothing.
    if (phase.size() <= kStepPhasePrefix.size() ||
        phase.substr(0, kStepPhasePrefix.size()) != kStepPhasePrefix)
        return std::nullopt;
    return std::string(phase.substr(kStepPhasePrefix.size()));
}

std::string PhaseNameOf(const FailureCount& failure)
{
    return failure.scriptPhase.empty() ? std::string(NameOf(failure.phase)) : failure.scriptPhase;
}

std::uint64_t CRunSummary::FailureTotal() const
{
    // Starts from the failures without a kind, so the total can be larger than the sum of the
    // listed entries.
    std::uint64_t total = failuresUnclassified;
    for (const FailureCount& failure : failures)
        total += failure.count;
    return total;
}

std::uint64_t CRunSummary::Attempts() const
{
    // Failures of all kinds are in already, so only successes are added, and a step's `failed`
    // must stay out or it would count twice. 10 + 8 + 8 successful connections and requests, 20
    // successful steps and 4 failures make 50. Update samples are not attempts.
    std::uint64_t attempts = FailureTotal();
    for (const Phase phase : {Phase::ControlConnect, Phase::AppConfig, Phase::ScreenConnect})
        attempts += phases[Index(phase)].Count();
    for (const StepSummary& step : steps)
        attempts += step.histogram.Count();
    return attempts;
}

std::uint64_t CRunSummary::AttemptsOf(Phase phase) const
{
    std::uint64_t attempts = phases[Index(phase)].Count();
    // The scriptPhase test is needed because a script failure's `phase` holds a filler value that
    // could match. Failures without a kind belong to no phase and are not in this figure.
    for (const FailureCount& failure : failures)
        if (failure.scriptPhase.empty() && failure.phase == phase)
            attempts += failure.count;
    return attempts;
}

std::optional<std::string> CRunSummary::MergeOverflow(const CRunSummary& other) const
{
    // Every sum here is tried on local copies, so a refusal leaves both summaries as they were. A
    // quantity newly added up in Merge needs its check here as well.
    int started = phonesStarted;
    int copies = run.copies;
    if (!AddChecked(started, other.phonesStarted) || !AddChecked(copies, other.run.copies))
        return "the number of phones";
    for (std::size_t s = 0; s < kStateCount; ++s)
    {
        std::uint64_t n = states[s];
        if (!AddChecked(n, other.states[s]))
            return "phones " + std::string(kStateNames[s]);
    }
    for (std::size_t p = 0; p < kPhaseCount; ++p)
    {
        const CHistogram& mine = phases[p];
        const CHistogram& theirs = other.phases[p];
        std::uint64_t count = mine.Count(), sum = mine.SumUs();
        bool fits = AddChecked(count, theirs.Count()) && AddChecked(sum, theirs.SumUs());
        // Buckets are tested one by one as well as the count and the sum; the loop ends at the
        // first that does not fit.
        for (int bucket = 0; fits && bucket < kBucketCount; ++bucket)
        {
            std::uint64_t n = mine.Counts()[static_cast<std::size_t>(bucket)];
            fits = AddChecked(n, theirs.Counts()[static_cast<std::size_t>(bucket)]);
        }
        if (!fits)
            return "the samples of " + std::string(kPhaseNames[p]);
    }
    for (const StepSummary& theirs : other.steps)
    {
        const StepSummary* mine = FindStep(theirs.name);
        // A step known only to the other run is taken over whole, so there is nothing to add and
        // nothing to overflow.
        if (!mine)
            continue;
        std::uint64_t count = mine->histogram.Count(), sum = mine->histogram.SumUs(), failed = mine->failed;
        bool fits = AddChecked(count, theirs.histogram.Count()) &&
                    AddChecked(sum, theirs.histogram.SumUs()) && AddChecked(failed, theirs.failed);
        for (int bucket = 0; fits && bucket < kBucketCount; ++bucket)
        {
            std::uint64_t n = mine->histogram.Counts()[static_cast<std::size_t>(bucket)];
            fits = AddChecked(n, theirs.histogram.Counts()[static_cast<std::size_t>(bucket)]);
        }
        if (!fits)
            return "the samples of " + StepPhaseName(theirs.name);
    }
    for (const CheckSummary& theirs : other.checks)
    {
        const CheckSummary* mine = FindCheck(theirs.name);
        std::uint64_t passed = mine ? mine->passed : 0, failed = mine ? mine->failed : 0;
        if (!AddChecked(passed, theirs.passed) || !AddChecked(failed, theirs.failed))
            return "the check \"" + theirs.name + "\"";
    }
    std::uint64_t iterationCount = iterations, iterationsFailedCount = iterationsFailed;
    if (!AddChecked(iterationCount, other.iterations) ||
        !AddChecked(iterationsFailedCount, other.iterationsFailed))
        return "the iterations";
    std::uint64_t total = FailureTotal(), unclassified = failuresUnclassified, updateCount = updates;
    // The total bounds every kind's count, so it alone shows whether any of them overflows.
    std::uint64_t otherTotal = 0;
    // Added up with checks here instead of through other.FailureTotal(), whose plain additions
    // would wrap unnoticed on huge counts.
    for (const FailureCount& failure : other.failures)
    {
        if (!AddChecked(otherTotal, failure.count))
            return "the failures";
    }
    if (!AddChecked(otherTotal, other.failuresUnclassified) || !AddChecked(total, otherTotal) ||
        !AddChecked(unclassified, other.failuresUnclassified))
        return "the failures";
    if (!AddChecked(updateCount, other.updates))
        return "the updates";
    return std::nullopt;
}

bool CRunSummary::Merge(const CRunSummary& other, std::string& error)
{
    // Merged runs carry several ids, so each id of one side is looked for among those of the
    // other: "a,b" refuses "b,c" because of b.
    const std::vector<std::string> mine = IdsOf(run);
    for (const std::string& id : IdsOf(other.run))
    {
        if (std::find(mine.begin(), mine.end(), id) != mine.end())
        {
            error =
                "the run " + id + " is in the merge already: the same run twice would count its phones twice";
            return false;
        }
    }
    // The last point at which Merge can refuse; everything that changes the summary comes after
    // it.
    if (const std::optional<std::string> what = MergeOverflow(other))
    {
        error = "adding it up overflows " + *what;
        return false;
    }
    // 0 means not known in these times, so a plain minimum would lose the known one: 0 and 500
    // give 500, 700 and 500 give 500.
    auto earliest = [](std::int64_t a, std::int64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); };
    auto joined = [](std::string& into, const std::string& more)
    {
        if (into.empty())
            into = more;
        else if (!more.empty() && into != more)
            into += "," + more;
    };
    // Both runs' intervals are taken before the times below are overwritten; afterwards `run`
    // would give one span that includes any gap.
    std::vector<Interval> intervals = IntervalsOf(run);
    for (const Interval& interval : IntervalsOf(other.run))
        intervals.push_back(interval);
    joined(run.id, other.run.id);
    joined(run.name, other.run.name);
    joined(run.server, other.run.server);
    if (run.type == 0)
        run.type = other.run.type;
    run.copies += other.run.copies;
    run.startedAtMs = earliest(run.startedAtMs, other.run.startedAtMs);
    run.connectAtMs = earliest(run.connectAtMs, other.run.connectAtMs);
    run.endedAtMs = std::max(run.endedAtMs, other.run.endedAtMs);
    joined(run.releaseBy, other.run.releaseBy);
    run.releaseAtMs = earliest(run.releaseAtMs, other.run.releaseAtMs);
    run.releaseSkewUs = std::max(run.releaseSkewUs, other.run.releaseSkewUs);
    run.connectAtUs = earliest(run.connectAtUs, other.run.connectAtUs);
    machine.Merge(other.machine);
    // Kept only where they differ from the earliest start to the latest end: runs one after another.
    std::vector<Interval> together = UnionOf(std::move(intervals));
    // Cleared first so that IntervalsOf falls back on the merged start and end. 1000-5000 and
    // 4000-9000 join to 1000-9000, the same as that span, so nothing is stored. 1000-5000 and
    // 7000-9000 stay two and are stored, giving 6 s of running time and not 8 s.
    run.intervals.clear();
    if (IntervalsOf(run) != together)
        run.intervals = std::move(together);

    phonesStarted += other.phonesStarted;
    for (std::size_t s = 0; s < kStateCount; ++s)
        states[s] += other.states[s];
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        phases[p].Merge(other.phases[p]);
    // Goes through the sorted insert, so a kind both runs have becomes one entry and this run's
    // example is kept over the other's.
    for (const FailureCount& failure : other.failures)
        AddFailureTo(failures, failure);
    for (const StepSummary& step : other.steps)
        AddStep(step);
    for (const CheckSummary& check : other.checks)
        AddCheck(check);
    iterations += other.iterations;
    iterationsFailed += other.iterationsFailed;
    failuresUnclassified += other.failuresUnclassified;
    phonesCorrupted += other.phonesCorrupted;
    updates += other.updates;
    // Worked out anew from the totals, after updates and intervals are final, as two rates cannot
    // simply be added: 1000 updates in 10 s, then 3000 in another 10 s, are 200 per second.
    updatesPerSecond = UpdatesPerSecond(updates, run);
    // Results measured on one run alone do not hold for the sum.
    thresholds.clear();
    // The first code other than 0 stays, so a failed run still shows after merging with successful
    // ones.
    if (exitCode == 0)
        exitCode = other.exitCode;
    return true;
}
} // namespace Results
