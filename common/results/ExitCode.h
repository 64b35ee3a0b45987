#pragma once
// The exit status of the tester, of a run and of `ORVATest merge`: the verdict, decided in one place.
#include <csignal>

namespace Results
{
enum class ExitCode : int
{
    AsAsked = 0,       // every phone reached the state asked for and every threshold held
    PhonesMissing = 1, // some phones did not, or fewer copies started than asked
    BadInput = 2,      // a wrong command line, settings or summary file: nothing was started
    OutputFailed = 3,  // an output file could not be written (the older file is kept)
    ThresholdFailed = 99,
    Interrupted = 130, // SIGINT
    Terminated = 143,  // SIGTERM
};

constexpr int ToInt(ExitCode code)
{
    return static_cast<int>(code);
}

// What a run or a merge came to, for the verdict.
struct Outcome
{
    int stopSignal = 0; // SIGINT or SIGTERM when one stopped it
    bool badInput = false;
    bool outputFailed = false;
    bool thresholdFailed = false;
    bool phonesMissing = false;
};

// The one verdict: a stop by signal first, then input that started nothing, then a file not
// written, then a failed threshold, then phones missing.
constexpr ExitCode Verdict(const Outcome& outcome)
{
    if (outcome.stopSignal == SIGINT)
        return ExitCode::Interrupted;
    if (outcome.stopSignal == SIGTERM)
        return ExitCode::Terminated;
    if (outcome.badInput)
        return ExitCode::BadInput;
    if (outcome.outputFailed)
        return ExitCode::OutputFailed;
    if (outcome.thresholdFailed)
        return ExitCode::ThresholdFailed;
    if (outcome.phonesMissing)
        return ExitCode::PhonesMissing;
    return ExitCode::AsAsked;
}
} // namespace Results
