#pragma once
// Pass/fail criteria on a run, in k6's form:
//   PHASE.STAT OP VALUE[UNIT]  appconfig.p95<100ms, connect_to_screen.max<=2s   (STAT: count, min, max,
//                              mean or avg, med, pN or p(N) with N a percentage; UNIT us, ms (the
//                              default), s). A time of a phase without samples fails: it cannot be
//                              shown to hold.
//   failures OP N[%]           failures<1%  (failed attempts; % of all attempts, as k6's
//                              http_req_failed; CRunSummary::Attempts says what an attempt is)
//   failures.PHASE[.CAUSE] OP N[%]   failures.appconfig.http_403==0  (% of that phase's attempts)
//   failures.CAUSE OP N[%]     failures.connect_refused==0  (that cause in every phase; % of all)
//   phones.STATE OP N[%]       phones.shown>=990, phones.failed<5%  (% of the phones started);
//                              phones.started too. Any of them fails on a run without phones.
//   step:NAME.STAT OP VALUE[UNIT]    step:search.p95<500ms: a user script's step, as a phase (the
//                              name runs to the last dot); a step that never ran fails
//   checks OP N%               checks>99%: the share of every check that passed
//   checks.NAME OP N%          checks.list shows 6 items>=99.9%: the share of that check's passes
//   iterations OP N            iterations>=1000: the users' iterations that ended
//   machine.FIGURE OP N[UNIT]  machine.cpu.max<90%: the tester's own machine (cpu.mean, cpu.max,
//                              cpu.busiest_core_max in %; load.max; memory_available_min_mb;
//                              tick_late_max_ms, a time; saturated_seconds); a run whose machine was
//                              not measured fails it
// OP: <, <=, >, >=, ==, !=. Spaces around OP are allowed.
#include "common/results/RunSummary.h"

#include <optional>
#include <string>

namespace Results
{
struct Threshold
{
    std::string expr; // as the user wrote it
    // Parsed form.
    enum class Subject
    {
        PhaseStat,
        Failures,
        Phones,
        Step,   // a phase stat of the step `name`
        Checks, // the share of passes, of the check `name` (empty: of all)
        Iterations,
        Machine // the figure `name` of the machine
    } subject = Subject::Failures;
    std::string name; // the step or the check
    std::optional<Phase> phase;
    std::optional<CauseKey> cause;
    std::optional<PhoneState> state; // none for phones.started
    std::string stat;                // count, min, max, mean, or a quantile (p95, p(99.9), med)
    double quantile = 0;             // for a quantile, 0..1
    enum class Op
    {
        Less,
        LessEqual,
        Greater,
        GreaterEqual,
        Equal,
        NotEqual
    } op = Op::Less;
    double limit = 0; // in the unit the value is compared in: ms for phase times, a count, or a percentage
    bool percent = false;
};

// Nullopt with `error` saying what is wrong and, for a name, the names there are; the expression
// itself is left to the caller to name (once).
std::optional<Threshold> ParseThreshold(const std::string& expr, std::string& error);
ThresholdResult Evaluate(const Threshold& threshold, const CRunSummary& summary);
} // namespace Results
