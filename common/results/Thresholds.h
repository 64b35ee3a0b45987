#pragma once
// Pass/fail criteria on a run, in k6's form:
//   PHASE.STAT OP VALUE[UNIT]  appconfig.p95<100ms, connect_to_screen.max<=2s   (STAT: count, min, max,
//                              mean, avg, p50, p90, p95, p99, p(N); UNIT us, ms (the default), s)
//   failures OP N[%]           failures<1%  (failure events; % of the phones started)
//   failures.PHASE[.CAUSE] OP N[%]   failures.appconfig.http_403==0
//   phones.STATE OP N[%]       phones.shown>=990  (% of the phones started)
// OP: <, <=, >, >=, ==, !=.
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
        Phones
    } subject = Subject::Failures;
    std::optional<Phase> phase;
    std::optional<CauseKey> cause;
    std::optional<PhoneState> state;
    std::string stat;    // count, min, max, mean, pNN
    double quantile = 0; // for pNN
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

// Nullopt with `error` naming what is wrong.
std::optional<Threshold> ParseThreshold(const std::string& expr, std::string& error);
ThresholdResult Evaluate(const Threshold& threshold, const CRunSummary& summary);
} // namespace Results
