/*
 * Turns an expression such as step:search.p95<500ms into a Threshold and judges it against a run's
 * summary. ParseThreshold cuts the text at its first comparison character, then reads the subject
 * before the limit, because the units allowed depend on the subject and statistic just found.
 * Evaluate picks the figure for that subject, scales it to the limit's unit and compares. It
 * relies on the parser having checked the phase and machine names, which it looks up without
 * testing again. Times are compared in milliseconds, while the histograms hold microseconds. A
 * figure that was not measured fails, whatever the operator.
 */
#include "common/results/Thresholds.h"

#include "platform/Text.h"

#include <charconv>
#include <cmath>

namespace Results
{
namespace
{
struct OpSpelling
{
    std::string_view text;
    Threshold::Op op;
};
// Two-character operators first, so "<=" is not read as "<" followed by "=".
constexpr OpSpelling kOps[] = {{"<=", Threshold::Op::LessEqual}, {">=", Threshold::Op::GreaterEqual},
                               {"==", Threshold::Op::Equal},     {"!=", Threshold::Op::NotEqual},
                               {"<", Threshold::Op::Less},       {">", Threshold::Op::Greater}};

struct TimeUnit
{
    std::string_view suffix;
    double toMs;
};
// The suffix must equal the whole unit, so the order here does not matter, unlike that of the
// operators. A limit of 1.5s becomes 1500.
constexpr TimeUnit kTimeUnits[] = {{"us", 0.001}, {"µs", 0.001}, {"ms", 1}, {"s", 1000}};

// "p95" -> 0.95, "p(99.9)" -> 0.999; nullopt for anything else.
std::optional<double> QuantileOf(std::string_view stat)
{
    if (stat == "med")
        return 0.5;
    // Two characters at least, so digits below is not empty when its ends are looked at.
    if (stat.size() < 2 || stat.front() != 'p')
        return std::nullopt;
    std::string_view digits = stat.substr(1);
    if (digits.front() == '(')
    {
        if (digits.back() != ')')
            return std::nullopt;
        // "p()" leaves nothing between the brackets, and from_chars then reports an error.
        digits = digits.substr(1, digits.size() - 2);
    }
    double percent = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), percent);
    // The number must use up all the digits, so "p95x" is refused. Written as !(percent > 0), the
    // test also turns away a NaN, which from_chars can read. 100 is accepted and gives 1.0; 0 is
    // not.
    if (error != std::errc() || end != digits.data() + digits.size() || !(percent > 0) || percent > 100)
        return std::nullopt;
    return percent / 100.0;
}

// "a, b, c": the names a part of an expression may take, for its error message.
template <std::size_t N> std::string NameList(const std::array<std::string_view, N>& names)
{
    std::string list;
    // The table's entry "http" is shown as http_STATUS, the form a user types with a status in it.
    for (std::string_view name : names)
        list += (list.empty() ? "" : ", ") + std::string(name == "http" ? "http_STATUS" : name);
    return list;
}

std::string Phases()
{
    return "phases: " + NameList(kPhaseNames);
}

std::string Causes()
{
    return "causes: " + NameList(kCauseNames);
}

constexpr const char* kStats = "count, min, max, mean or avg, med, pN or p(N)";

// Equality is exact on doubles: a p95 of 200.4 ms does not meet ==200ms. The return after the
// switch is for a value outside the enum.
bool Holds(double value, Threshold::Op op, double limit)
{
    switch (op)
    {
    case Threshold::Op::Less:
        return value < limit;
    case Threshold::Op::LessEqual:
        return value <= limit;
    case Threshold::Op::Greater:
        return value > limit;
    case Threshold::Op::GreaterEqual:
        return value >= limit;
    case Threshold::Op::Equal:
        return value == limit;
    case Threshold::Op::NotEqual:
        return value != limit;
    }
    return false;
}

// The statistic of a phase or a step: fills stat and quantile.
bool ParseStat(std::string_view stat, Threshold& threshold, std::string& error)
{
    if (stat.empty())
    {
        error = std::string("no statistic after the phase (") + kStats + ")";
        return false;
    }
    // "avg" is stored as "mean", so Evaluate has one spelling to know. "med" keeps its text and
    // goes on to QuantileOf, which gives 0.5.
    threshold.stat = stat == "avg" ? "mean" : std::string(stat);
    if (threshold.stat == "count" || threshold.stat == "min" || threshold.stat == "max" ||
        threshold.stat == "mean")
        return true;
    // Any statistic that is not one of the four names must be a quantile. Evaluate counts on this:
    // its last branch uses threshold.quantile without looking at the text.
    if (std::optional<double> quantile = QuantileOf(stat))
    {
        threshold.quantile = *quantile;
        return true;
    }
    error = "unknown statistic \"" + std::string(stat) + "\" (" + kStats + ")";
    return false;
}

// step:NAME.STAT, checks[.NAME], iterations: the users' subjects.
bool ParseUserSubject(std::string_view subject, Threshold& threshold, std::string& error)
{
    if (subject.substr(0, kStepPhasePrefix.size()) == kStepPhasePrefix)
    {
        threshold.subject = Threshold::Subject::Step;
        const std::string_view rest = subject.substr(kStepPhasePrefix.size());
        // Split at the last dot, so a step's name may hold dots: step:cart.add.p95 is the step
        // "cart.add" and the statistic "p95".
        const std::size_t dot = rest.rfind('.');
        // Without a dot this takes all of rest, so "step:search" passes the test for a name and is
        // then told that its statistic is missing.
        threshold.name = std::string(rest.substr(0, dot));
        if (threshold.name.empty())
        {
            error = "no step name after step: (step:NAME.STAT, as step:search.p95<500ms)";
            return false;
        }
        if (dot == std::string_view::npos)
        {
            error = std::string("no statistic after the step (step:NAME.STAT; ") + kStats + ")";
            return false;
        }
        return ParseStat(rest.substr(dot + 1), threshold, error);
    }
    if (subject == "checks" || subject.substr(0, 7) == "checks.")
    {
        threshold.subject = Threshold::Subject::Checks;
        // "checks" has 6 characters and substr throws when it starts past the end, hence the min;
        // it yields an empty name, which Evaluate reads as all the checks together.
        threshold.name = std::string(subject.substr(std::min<std::size_t>(subject.size(), 7)));
        // "checks." would also leave an empty name and so quietly mean all checks; its length
        // tells it apart.
        if (subject.size() == 7)
        {
            error = "no check name after checks. (checks.NAME, or checks for them all)";
            return false;
        }
        return true;
    }
    // IsUserSubject lets through nothing else but text that starts with "iterations", so no
    // further test of the subject is needed here.
    threshold.subject = Threshold::Subject::Iterations;
    if (subject == "iterations")
        return true;
    error = "iterations takes nothing after it (iterations>=N)";
    return false;
}

// The machine's figures a threshold can name, and the unit each is compared in.
enum class MachineUnit
{
    Percent,
    Time,
    Count,
    Seconds
};
// One row serves both halves: the parser finds the name and its unit, and Evaluate reads the
// summary through the member pointer. A new figure needs a row here and a double in
// MachineSummary.
struct MachineFigure
{
    std::string_view name;
    double MachineSummary::*field;
    MachineUnit unit;
};
constexpr MachineFigure kMachineFigures[] = {
    {"cpu.mean", &MachineSummary::cpuMean, MachineUnit::Percent},
    {"cpu.max", &MachineSummary::cpuMax, MachineUnit::Percent},
    {"cpu.busiest_core_max", &MachineSummary::busiestCoreMax, MachineUnit::Percent},
    {"load.max", &MachineSummary::loadMax, MachineUnit::Count},
    {"memory_available_min_mb", &MachineSummary::memoryAvailableMinMb, MachineUnit::Count},
    {"tick_late_max_ms", &MachineSummary::tickLateMaxMs, MachineUnit::Time},
    {"saturated_seconds", &MachineSummary::saturatedSeconds, MachineUnit::Seconds}};

// The pointer is into the constant table and stays valid; null when the name is unknown.
const MachineFigure* FindMachineFigure(std::string_view name)
{
    for (const MachineFigure& figure : kMachineFigures)
        if (figure.name == name)
            return &figure;
    return nullptr;
}

bool ParseMachineSubject(std::string_view rest, Threshold& threshold, std::string& error)
{
    // The name may itself hold a dot: machine.cpu.mean arrives here as "cpu.mean", since
    // ParseSubject splits at the first one.
    threshold.subject = Threshold::Subject::Machine;
    threshold.name = std::string(rest);
    if (FindMachineFigure(rest))
        return true;
    std::string names;
    for (const MachineFigure& figure : kMachineFigures)
        names += (names.empty() ? "" : ", ") + std::string(figure.name);
    error = "unknown figure of the machine \"" + std::string(rest) + "\" (" + names + ")";
    return false;
}

// The limit of a machine figure: % for the CPU (or none), a time for tick lateness, s or none for
// the saturated seconds, none for the rest.
bool ParseMachineLimit(double number, std::string_view unit, Threshold& threshold, std::string& error)
{
    threshold.limit = number;
    // Dereferenced without a test: ParseMachineSubject has already accepted this name, which is
    // why the subject must be parsed first.
    switch (FindMachineFigure(threshold.name)->unit)
    {
    case MachineUnit::Percent:
        // The percent flag stays unset. The CPU figures are percentages already, so 90 and 90% are
        // the same limit and Evaluate must not scale them.
        if (unit.empty() || unit == "%")
            return true;
        error = "a CPU share is in % (machine.cpu.max<90%)";
        return false;
    case MachineUnit::Time:
        // No unit means milliseconds, the unit of the figure itself; 0.5s becomes 500.
        if (unit.empty())
            return true;
        for (const TimeUnit& time : kTimeUnits)
        {
            if (unit == time.suffix)
            {
                threshold.limit = number * time.toMs;
                return true;
            }
        }
        error = "unknown time unit \"" + std::string(unit) + "\" (us, ms, s)";
        return false;
    case MachineUnit::Seconds:
        if (unit.empty() || unit == "s")
            return true;
        error = "saturated seconds are in s";
        return false;
    case MachineUnit::Count:
        break;
    }
    if (unit.empty())
        return true;
    error = "this figure of the machine takes no unit \"" + std::string(unit) + "\"";
    return false;
}

// Matches "iterations" as a prefix, so that "iterations.x" reaches ParseUserSubject and gets its
// own message instead of "unknown phase". The other subjects need the full word, or their prefix
// with its separator.
bool IsUserSubject(std::string_view subject)
{
    return subject.substr(0, kStepPhasePrefix.size()) == kStepPhasePrefix || subject == "checks" ||
           subject.substr(0, 7) == "checks." || subject.substr(0, 10) == "iterations";
}

// The subject left of the operator: fills subject, phase, cause, state and stat.
bool ParseSubject(std::string_view subject, Threshold& threshold, std::string& error)
{
    // Comes before the split at the first dot, because the names of steps and checks may hold dots
    // and have their own rule for where they end.
    if (IsUserSubject(subject))
        return ParseUserSubject(subject, threshold, error);
    // The first dot ends the head, so the rest keeps later dots: p(99.9) after a phase reaches
    // ParseStat in one piece.
    const std::size_t dot = subject.find('.');
    const std::string_view head = subject.substr(0, dot);
    const std::string_view rest =
        dot == std::string_view::npos ? std::string_view() : subject.substr(dot + 1);
    if (head == "machine")
        return ParseMachineSubject(rest, threshold, error);
    if (head == "failures")
    {
        threshold.subject = Threshold::Subject::Failures;
        // Bare "failures" leaves phase and cause empty, which Evaluate takes as the run's total.
        if (dot == std::string_view::npos)
            return true;
        const std::size_t second = rest.find('.');
        const std::string_view first = rest.substr(0, second);
        // The phase is tried first, so a word that named both a phase and a cause would be read as
        // the phase.
        threshold.phase = PhaseFromName(first);
        if (threshold.phase && second == std::string_view::npos)
            return true;
        // failures.PHASE.CAUSE, or failures.CAUSE: that cause in every phase.
        const std::string_view cause = threshold.phase ? rest.substr(second + 1) : rest;
        // With a phase found, the cause is what follows the second dot. Without one, the whole
        // rest is tried as a cause, so a wrong first word is reported as an unknown phase or
        // cause.
        threshold.cause = CauseFromName(cause);
        if (threshold.cause)
            return true;
        error = threshold.phase ? "unknown cause \"" + std::string(cause) + "\" (" + Causes() + ")"
                                : "unknown phase or cause \"" + std::string(rest) + "\" (" + Phases() + "; " +
                                      Causes() + ")";
        return false;
    }
    if (head == "phones")
    {
        threshold.subject = Threshold::Subject::Phones;
        // "started" leaves the state empty; Evaluate then uses the number of phones started.
        if (rest == "started")
            return true;
        threshold.state = StateFromName(rest);
        if (threshold.state)
            return true;
        error = "unknown phone state \"" + std::string(rest) +
                "\" (started, or a state: " + NameList(kStateNames) + ")";
        return false;
    }
    // Whatever is left must be a phase with a statistic. Evaluate dereferences the phase for this
    // subject, so an unknown one has to end here.
    threshold.subject = Threshold::Subject::PhaseStat;
    threshold.phase = PhaseFromName(head);
    if (!threshold.phase)
    {
        error = "unknown phase \"" + std::string(head) + "\" (" + Phases() +
                "; step:NAME; or failures, phones, checks, iterations, machine)";
        return false;
    }
    return ParseStat(rest, threshold, error);
}

// The limit right of the operator, with its unit: a time for phase times, else a count or a percentage.
bool ParseLimit(std::string_view text, Threshold& threshold, std::string& error)
{
    double number = 0;
    const auto [end, parseError] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars also reads "inf" and "nan", which the second test refuses: no figure could be
    // compared with them sensibly.
    if (parseError != std::errc() || !std::isfinite(number))
    {
        error = "no number after the operator";
        return false;
    }
    // The unit is all that follows the number, so "500 ms" and "500ms" are alike and stray text
    // shows up as an unknown unit.
    const std::string_view unit = TrimSpacesAndTabs(text.substr(static_cast<std::size_t>(end - text.data())));
    const bool timed =
        threshold.subject == Threshold::Subject::PhaseStat || threshold.subject == Threshold::Subject::Step;
    // The count of a phase or a step is not a time, though its subject is timed. It skips the time
    // units here and the % further down, so it takes a bare number.
    const bool isTime = timed && threshold.stat != "count";
    // Set before the branches, so those that take the number as it stands just return; a time with
    // a unit replaces it.
    threshold.limit = number;
    if (threshold.subject == Threshold::Subject::Machine)
        return ParseMachineLimit(number, unit, threshold, error);
    if (threshold.subject == Threshold::Subject::Checks)
    {
        threshold.percent = true;
        // The % is required here, so checks>99 is refused; for the CPU figures and for failures or
        // phones it may be left out.
        if (unit == "%" && number >= 0 && number <= 100)
            return true;
        error = unit == "%" ? "a share of passes is from 0% to 100%"
                            : "checks compare the share that passed, in % (checks>99%)";
        return false;
    }
    if (threshold.subject == Threshold::Subject::Iterations)
    {
        if (unit.empty())
            return true;
        error = "iterations are a count and take no unit \"" + std::string(unit) + "\"";
        return false;
    }
    if (isTime)
    {
        if (unit.empty())
            return true; // milliseconds, as in k6
        // The factor brings the limit to milliseconds, the unit Evaluate brings the histogram's
        // figures to: 0.5s is 0.5 * 1000 = 500.
        for (const TimeUnit& time : kTimeUnits)
        {
            if (unit == time.suffix)
            {
                threshold.limit = number * time.toMs;
                return true;
            }
        }
        error = "unknown time unit \"" + std::string(unit) + "\" (us, ms, s)";
        return false;
    }
    // Failures and phones are what remains untimed at this point. The flag makes Evaluate turn
    // their count into a share before comparing; without the % the bare count is compared.
    if (unit == "%" && !timed)
    {
        threshold.percent = true;
        return true;
    }
    if (unit.empty())
        return true;
    error = "a count takes no unit \"" + std::string(unit) + "\"" + (!timed ? " (only %)" : "");
    return false;
}
} // namespace

std::optional<Threshold> ParseThreshold(const std::string& expr, std::string& error)
{
    Threshold threshold;
    threshold.expr = expr;
    const std::string_view text = expr;
    // Operators are looked for from the left, so a name that holds one of these characters is cut
    // there.
    const std::size_t at = text.find_first_of("<>=!");
    if (at == std::string_view::npos)
    {
        error = "no comparison (<, <=, >, >=, ==, !=)";
        return std::nullopt;
    }
    const OpSpelling* op = nullptr;
    for (const OpSpelling& spelling : kOps)
    {
        if (text.substr(at, spelling.text.size()) == spelling.text)
        {
            op = &spelling;
            break;
        }
    }
    // Reached for a lone "=" or "!", which starts an operator but is not one.
    if (!op)
    {
        error = "no comparison (<, <=, >, >=, ==, !=)";
        return std::nullopt;
    }
    threshold.op = op->op;
    // The order matters: ParseLimit reads the subject and statistic that ParseSubject stored. If
    // the subject fails, the limit is not looked at and the first error stands.
    if (!ParseSubject(TrimSpacesAndTabs(text.substr(0, at)), threshold, error) ||
        !ParseLimit(TrimSpacesAndTabs(text.substr(at + op->text.size())), threshold, error))
        return std::nullopt;
    return threshold;
}

ThresholdResult Evaluate(const Threshold& threshold, const CRunSummary& summary)
{
    ThresholdResult result;
    result.expr = threshold.expr;
    double value = 0;
    switch (threshold.subject)
    {
    case Threshold::Subject::PhaseStat:
    case Threshold::Subject::Step:
    {
        // Null for a phase as well as for a step not found; the test below tells the two apart.
        const StepSummary* step =
            threshold.subject == Threshold::Subject::Step ? summary.FindStep(threshold.name) : nullptr;
        if (threshold.subject == Threshold::Subject::Step && !step)
        {
            // A step no phone ever entered: its name is wrong, or the script never got there.
            result.measured = false;
            result.why = "the step \"" + threshold.name + "\" never ran";
            break;
        }
        // The phase is set here because ParseSubject refuses a PhaseStat without one.
        const CHistogram& phase = step ? step->histogram : summary.phases[Index(*threshold.phase)];
        // A count is tested before the empty case: zero samples is a true count, so a phase's
        // count==0 can hold, while its p95 has nothing to show.
        if (threshold.stat == "count")
            value = static_cast<double>(phase.Count());
        else if (phase.Count() == 0)
            result.measured = false; // a time nobody measured cannot be shown to hold
        else if (threshold.stat == "min")
            value = static_cast<double>(phase.MinUs()) / 1000.0;
        else if (threshold.stat == "max")
            value = static_cast<double>(phase.MaxUs()) / 1000.0;
        else if (threshold.stat == "mean")
            value = phase.MeanUs() / 1000.0;
        else
            value = phase.PercentileUs(threshold.quantile) / 1000.0;
        break;
    }
    case Threshold::Subject::Failures:
        // The total is used only when neither is named, and the break leaves just the switch: the
        // percentage is worked out after it.
        if (!threshold.phase && !threshold.cause)
        {
            value = static_cast<double>(summary.FailureTotal());
            break;
        }
        // With a cause and no phase, the failures of script steps are added too, since scriptPhase
        // is looked at only when a phase is named.
        for (const FailureCount& failure : summary.failures)
        {
            // failures.PHASE counts the phone's own phase, never a step's failure.
            if ((!threshold.phase || (failure.scriptPhase.empty() && failure.phase == *threshold.phase)) &&
                (!threshold.cause || failure.cause == *threshold.cause))
                value += static_cast<double>(failure.count);
        }
        break;
    case Threshold::Subject::Checks:
    {
        std::uint64_t passed = 0, all = 0;
        // The passes and attempts are added up before dividing, so a check that ran more often
        // weighs more. 198 passes of 200 give 99, which meets checks>=99% but not checks>99%.
        for (const CheckSummary& check : summary.checks)
        {
            if (!threshold.name.empty() && check.name != threshold.name)
                continue;
            passed += check.passed;
            all += check.passed + check.failed;
        }
        // No attempts would mean 0 divided by 0, so the result is unmeasured.
        if (all == 0)
        {
            result.measured = false;
            result.why = threshold.name.empty() ? std::string("no check ran")
                                                : "the check \"" + threshold.name + "\" never ran";
            break;
        }
        value = static_cast<double>(passed) * 100.0 / static_cast<double>(all);
        break;
    }
    case Threshold::Subject::Iterations:
        // Zero iterations still count as measured, so iterations>=1 then fails on its value and
        // gives no reason.
        value = static_cast<double>(summary.iterations);
        break;
    case Threshold::Subject::Machine:
        // Without samples the figures say nothing of the machine, and a limit such as cpu.max<90%
        // must not pass on them.
        if (summary.machine.samples == 0)
        {
            result.measured = false;
            result.why = "the machine was not measured";
            break;
        }
        value = summary.machine.*FindMachineFigure(threshold.name)->field;
        break;
    case Threshold::Subject::Phones:
        // The count of the named state, or of the phones started if there is none. With a %, it is
        // taken as a share of those started: 5 of 200 is 2.5.
        value = threshold.state ? static_cast<double>(summary.states[Index(*threshold.state)])
                                : static_cast<double>(summary.phonesStarted);
        if (summary.phonesStarted == 0)
        {
            // Nothing holds of phones that never ran: a run without phones is not a pass.
            result.measured = false;
            result.why = "no phones";
        }
        else if (threshold.percent)
            value = value * 100.0 / summary.phonesStarted;
        break;
    }
    // 3 failures in 120 attempts become 2.5. A cause alone is set against all attempts, since it
    // was added up over all phases.
    if (threshold.percent && threshold.subject == Threshold::Subject::Failures)
    {
        // Of the attempts they were failures of: the phase's, or all of them.
        const std::uint64_t attempts =
            threshold.phase ? summary.AttemptsOf(*threshold.phase) : summary.Attempts();
        // Applies to shares alone: failures==0 can hold with no attempts made, but failures<1%
        // cannot.
        if (attempts == 0)
        {
            result.measured = false;
            result.why = "no attempts";
        }
        else
            value = value * 100.0 / static_cast<double>(attempts);
    }
    result.value = value;
    // measured comes first, so the value left at 0 cannot pass a limit such as p95<500ms.
    result.ok = result.measured && Holds(value, threshold.op, threshold.limit);
    return result;
}
} // namespace Results
