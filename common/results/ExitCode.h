#pragma once
// The exit status of the tester, of a run and of `ORVATest merge`: the verdict, decided in one place.
// Two kinds: a verdict on a run that happened (0, 1, 99) and "could not run" (everything else), so a
// scheduler can fail a job on the latter and leave the verdicts to the merged summary.
#include <csignal>
#include <optional>

namespace Results
{
enum class ExitCode : int
{
    AsAsked = 0,       // every phone reached the state asked for and every threshold held
    PhonesMissing = 1, // some phones did not, or fewer copies started than asked
    BadInput = 2,      // a wrong command line, settings or summary file: nothing was started
    OutputFailed = 3,  // an output file could not be written (the older file is kept)
    NotStarted = 4,    // another tester runs here, or the results area or an event could not be made
    // The barrier: the run never released its phones.
    BarrierTimedOut = 10,   // fewer testers than asked arrived in time
    RedisUnreachable = 11,  // no connection to Redis, however long it was tried
    RedisLoginRefused = 12, // a wrong or missing password (or ACL user)
    RunNameInUse = 13,      // the barrier's name belongs to a run whose keys still live
    BarrierFailed = 14,     // Redis answered what no barrier gets, or stopped answering
    ThresholdFailed = 99,
    Interrupted = 130, // SIGINT
    Terminated = 143,  // SIGTERM
};

constexpr int ToInt(ExitCode code)
{
    return static_cast<int>(code);
}

// 0, 1 and 99: the run happened and its summary holds the verdict.
constexpr bool IsVerdict(int code)
{
    return code == ToInt(ExitCode::AsAsked) || code == ToInt(ExitCode::PhonesMissing) ||
           code == ToInt(ExitCode::ThresholdFailed);
}

// What a run or a merge came to, for the verdict.
struct Outcome
{
    int stopSignal = 0; // SIGINT or SIGTERM when one stopped it
    bool badInput = false;
    std::optional<ExitCode> couldNotRun; // one of NotStarted .. BarrierFailed
    bool outputFailed = false;
    bool thresholdFailed = false;
    bool phonesMissing = false;
};

// The one verdict: a stop by signal first, then input that started nothing, then a run that could
// not happen, then a file not written, then a failed threshold, then phones missing.
constexpr ExitCode Verdict(const Outcome& outcome)
{
    if (outcome.stopSignal == SIGINT)
        return ExitCode::Interrupted;
    if (outcome.stopSignal == SIGTERM)
        return ExitCode::Terminated;
    if (outcome.badInput)
        return ExitCode::BadInput;
    if (outcome.couldNotRun)
        return *outcome.couldNotRun;
    if (outcome.outputFailed)
        return ExitCode::OutputFailed;
    if (outcome.thresholdFailed)
        return ExitCode::ThresholdFailed;
    if (outcome.phonesMissing)
        return ExitCode::PhonesMissing;
    return ExitCode::AsAsked;
}
} // namespace Results
