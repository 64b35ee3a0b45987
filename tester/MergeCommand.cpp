/*
 * Turns the summary files of several testers into one result. RunMerge parses the command line,
 * reads and adds all the files, judges the sum, prints a line for each tester, and only then hands
 * the merged summary to the outputs that were asked for. The testers' own summaries are kept
 * beside the sum, because their exit codes, Connect times and names cannot be read from it. Bad
 * input ends the command before the first output is made; a failed output shows only in the exit
 * status.
 */
#include "tester/MergeCommand.h"

#include "common/results/ExitCode.h"
#include "common/results/RunHistory.h"
#include "common/results/Thresholds.h"
#include "common/results/outputs/CsvOutput.h"
#include "common/results/outputs/HtmlReport.h"
#include "common/results/outputs/JsonOutput.h"
#include "common/results/outputs/TableOutput.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace Tester
{

using namespace Results;

namespace
{
// What the command line asked for. An empty file name or prefix means that output is not wanted.
struct MergeOptions
{
    std::vector<std::string> files;
    std::string summaryFile;
    std::string csvPrefix;
    std::string reportFile;
    std::vector<Threshold> thresholds;
    bool help = false;
};

// Returns nothing, with `error` set, at the first argument it cannot use. Files keep the order
// they were given in, which matters because the first one becomes the base of the merge.
std::optional<MergeOptions> ParseMergeOptions(int argc, char** argv, std::string& error)
{
    MergeOptions options;
    // argv[0] is the program and argv[1] the word "merge".
    for (int i = 2; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Takes the argument after the option and moves i past it, so in "--csv out a.json" the
        // loop goes on at a.json and does not take "out" for a summary file. The next argument is
        // taken whatever it looks like, even with a leading dash.
        auto value = [&](std::string& out)
        {
            if (i + 1 >= argc)
            {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--summary")
        {
            if (!value(options.summaryFile))
                return std::nullopt;
        }
        else if (arg == "--csv")
        {
            if (!value(options.csvPrefix))
                return std::nullopt;
        }
        else if (arg == "--report")
        {
            if (!value(options.reportFile))
                return std::nullopt;
        }
        else if (arg == "--threshold")
        {
            std::string expr;
            if (!value(expr))
                return std::nullopt;
            std::string why;
            // Parsed here rather than at evaluation, so a mistyped expression is reported before
            // any file is read.
            std::optional<Threshold> threshold = ParseThreshold(expr, why);
            if (!threshold)
            {
                error = "--threshold \"" + expr + "\": " + why;
                return std::nullopt;
            }
            options.thresholds.push_back(*threshold);
        }
        else if (arg.starts_with("-"))
        {
            // Has to come after the known options. A file whose name starts with a dash can be
            // given as "./-name.json".
            error = "unknown option '" + arg + "' (see ORVATest merge --help)";
            return std::nullopt;
        }
        else
            options.files.push_back(arg);
    }
    // --help needs no files, but it does not end the parsing either: an unknown option after it is
    // still an error.
    if (options.files.empty() && !options.help)
    {
        error = "merge needs at least one summary file (see ORVATest merge --help)";
        return std::nullopt;
    }
    return options;
}

// Phones that did not reach the state they were asked for. A tester knows what that state was (a
// screen when an application opens by setting, the list otherwise) and says so in its exit code; the
// merged states add those whose tester could not say (a phone neither showing a screen nor idle).
bool SomePhonesMissing(const CRunSummary& merged, const std::vector<CRunSummary>& testers)
{
    if (std::any_of(testers.begin(), testers.end(),
                    [](const CRunSummary& t) { return t.exitCode == ToInt(ExitCode::PhonesMissing); }))
        return true;
    // Shown and idle both count as arrived. With 500 phones started, 480 shown and 15 idle, 495 is
    // less than 500 and the run has phones missing.
    std::uint64_t reached = merged.states[static_cast<std::size_t>(PhoneState::Shown)] +
                            merged.states[static_cast<std::size_t>(PhoneState::Idle)];
    return reached < static_cast<std::uint64_t>(merged.phonesStarted);
}

// "NAME: 250 phones, Connect at MS (released by barrier, 40 us late)" for the listing and the report.
std::string TesterLine(const CRunSummary& tester)
{
    // A summary without a name is listed as "?", so the tester still has its line.
    std::string line = (tester.run.name.empty() ? std::string("?") : tester.run.name) + ": " +
                       std::to_string(tester.phonesStarted) + " phones, Connect at " +
                       std::to_string(tester.run.connectAtMs);
    // Only testers that were released by something have a skew worth telling.
    if (!tester.run.releaseBy.empty())
        line += " (released by " + tester.run.releaseBy + ", " + std::to_string(tester.run.releaseSkewUs) +
                " us late)";
    return line;
}

} // namespace

// The options listed are those ParseMergeOptions accepts, so a new one has to be added in both
// places.
std::string MergeUsage()
{
    return "Usage: ORVATest merge A.json B.json ... [--summary F.json] [--csv PREFIX] [--report F.html]\n"
           "                     [--threshold EXPR]...\n"
           "Adds the summaries of several testers (written with --summary) into one result: counts and\n"
           "histograms add exactly, so the merged percentiles are those of all phones together.\n"
           "\n"
           "  --summary F.json   write the merged summary\n"
           "  --csv PREFIX       write PREFIX_testers.csv: one row per tester and one for all; with\n"
           "                     users' steps or checks also PREFIX_steps.csv and PREFIX_checks.csv\n"
           "  --report F.html    write the merged run as one HTML file, with a row for each tester\n"
           "  --threshold EXPR   evaluate on the merged run, repeatable (as for a run: appconfig.p95<100ms,\n"
           "                     failures<1%, phones.shown>=990, step:NAME.p95<500ms, checks>99%,\n"
           "                     iterations>=1000)\n"
           "  --help             this text\n"
           "\n"
           "Prints each tester's phones and Connect time, the spread of Connect across testers and the\n"
           "merged summary table.\n"
           "Each file is written whole or not at all: one that cannot be written keeps the older file.\n"
           "Exit status: 0 every phone reached its state and every threshold held; 1 some phones did not;\n"
           "99 a threshold failed; 3 an output file could not be written (the error names it); 2 a bad\n"
           "command line or a summary that cannot be read or added up (nothing is written); 4, 10 to 14\n"
           "a tester's summary says it could not run (its own status, as ORVATest --help lists them).\n";
}

namespace
{
// The latest minus the earliest `connectAt` of the testers that set Connect; -1 with fewer than two.
template <typename ConnectAt>
std::int64_t SpreadOf(const std::vector<CRunSummary>& testers, ConnectAt connectAt)
{
    // These hold no meaning until `connected` is above 0; the first tester that counts sets both.
    // Starting from 0 without that check would make 0 the earliest time of every merge.
    std::int64_t earliest = 0, latest = 0;
    int connected = 0;
    for (const CRunSummary& tester : testers)
    {
        // The milliseconds decide who counts, whichever time is being compared, so both spreads
        // are taken over the same testers.
        if (tester.run.connectAtMs == 0)
            continue;
        const std::int64_t at = connectAt(tester.run);
        earliest = connected ? std::min(earliest, at) : at;
        latest = connected ? std::max(latest, at) : at;
        ++connected;
    }
    // A lone tester would give 0, which would read as perfect agreement; -1 keeps "nothing to
    // compare" apart from it. Connect times of 1000, 1040 and 0 ms give 40, the last tester being
    // left out.
    return connected >= 2 ? latest - earliest : -1;
}
} // namespace

// Summaries with and without microseconds can be mixed: 2000 ms alone counts as 2000000 us, and
// against a tester at 2000350 us the spread is 350 us.
std::int64_t ConnectSpreadUs(const std::vector<CRunSummary>& testers)
{
    // A summary without microseconds has its milliseconds.
    return SpreadOf(testers, [](const RunInfo& run)
                    { return run.connectAtUs ? run.connectAtUs : run.connectAtMs * 1000; });
}

std::int64_t ConnectSpreadMs(const std::vector<CRunSummary>& testers)
{
    return SpreadOf(testers, [](const RunInfo& run) { return run.connectAtMs; });
}

// Returns the process's exit status. Errors go to stderr, while the help, the tester lines and the
// table go to stdout.
int RunMerge(int argc, char** argv)
{
    std::string error;
    std::optional<MergeOptions> options = ParseMergeOptions(argc, argv, error);
    if (!options)
    {
        std::fprintf(stderr, "ORVATest merge: %s\n", error.c_str());
        return ToInt(ExitCode::BadInput);
    }
    if (options->help)
    {
        std::fputs(MergeUsage().c_str(), stdout);
        return ToInt(ExitCode::AsAsked);
    }
    // Every file is read and added before anything is written, so a bad one leaves no half result.
    std::vector<CRunSummary> testers;
    CRunSummary merged;
    for (const std::string& file : options->files)
    {
        std::optional<CRunSummary> summary = ReadSummaryFile(file, error);
        // The first summary is only read; adding starts with the second. Either failure ends in
        // the same branch below, by way of the reset optional.
        if (summary && !testers.empty() && !merged.Merge(*summary, error))
        {
            // The file that would not add is named here, since Merge is given only the summary and
            // not where it came from.
            error = file + ": " + error;
            summary.reset();
        }
        if (!summary)
        {
            std::fprintf(stderr, "ORVATest merge: %s\n", error.c_str());
            return ToInt(ExitCode::BadInput);
        }
        // The first summary is taken over whole, as the base for the others. This has to stay
        // before the push_back, which moves the summary away and makes the list non-empty.
        if (testers.empty())
            merged = *summary;
        testers.push_back(std::move(*summary));
    }
    // Results copied from the first tester were judged on its phones alone. Only the expressions
    // given to this command are evaluated, and on the merged figures.
    merged.thresholds.clear();
    Outcome outcome;
    for (const Threshold& threshold : options->thresholds)
    {
        merged.thresholds.push_back(Evaluate(threshold, merged));
        // One failed threshold is enough, and a later one that holds does not clear it.
        outcome.thresholdFailed |= !merged.thresholds.back().ok;
    }
    // Needs the testers as well as the sum, since their exit codes are looked at before the merged
    // states. If several testers could not run, the loop below keeps the status of the first in
    // command line order.
    outcome.phonesMissing = SomePhonesMissing(merged, testers);
    // A tester that could not run makes the whole run one that did not happen.
    for (const CRunSummary& tester : testers)
        if (tester.exitCode >= ToInt(ExitCode::NotStarted) &&
            tester.exitCode <= ToInt(ExitCode::BarrierFailed))
            outcome.couldNotRun = outcome.couldNotRun.value_or(static_cast<ExitCode>(tester.exitCode));
    // The summary keeps the verdict on the phones; whether its own files were written is this
    // command's to say.
    merged.exitCode = ToInt(Verdict(outcome));

    for (const CRunSummary& tester : testers)
        std::printf("tester %s\n", TesterLine(tester).c_str());
    // -1 when fewer than two testers set Connect; the spread is then left out of the listing and
    // of the report.
    const std::int64_t spreadUs = ConnectSpreadUs(testers);
    if (spreadUs >= 0)
        std::printf("Connect spread across %zu testers: %.3f ms\n", testers.size(),
                    static_cast<double>(spreadUs) / 1000.0);

    // Only collected here; nothing is written before WriteOutputs at the end, when merged is
    // complete with its thresholds and exit code.
    Outputs outputs;
    outputs.push_back(std::make_unique<CTableOutput>(stdout));
    if (!options->summaryFile.empty())
        outputs.push_back(std::make_unique<CJsonOutput>(options->summaryFile));
    if (!options->csvPrefix.empty())
        outputs.push_back(std::make_unique<CTestersCsvOutput>(options->csvPrefix + "_testers.csv", testers));
    // Either kind is enough to write both files, so a run with steps but no checks still gets its
    // _checks.csv.
    if (!options->csvPrefix.empty() && (!merged.steps.empty() || !merged.checks.empty()))
    {
        outputs.push_back(
            std::make_unique<CSummaryCsvOutput>(options->csvPrefix + "_steps.csv", StepsCsvText));
        outputs.push_back(
            std::make_unique<CSummaryCsvOutput>(options->csvPrefix + "_checks.csv", ChecksCsvText));
    }
    // Merged runs have no history of their own: the report has their tables, without charts over time.
    const CRunHistory noHistory;
    if (!options->reportFile.empty())
    {
        // The settings name the testers first, then the spread, then the summary files, so a
        // reader of the report can trace where the figures came from.
        auto report = std::make_unique<CHtmlReport>(options->reportFile, noHistory);
        for (const CRunSummary& tester : testers)
            report->AddSetting("tester", TesterLine(tester));
        if (spreadUs >= 0)
        {
            char spread[32];
            // Three decimals keep the microseconds: 350 us becomes "0.350 ms".
            std::snprintf(spread, sizeof spread, "%.3f ms", static_cast<double>(spreadUs) / 1000.0);
            report->AddSetting("Connect spread across testers", spread);
        }
        for (const std::string& file : options->files)
            report->AddSetting("summary", file);
        outputs.push_back(std::move(report));
    }
    // Verdict is asked a second time, now knowing how the writing went, so the status returned can
    // differ from the one stored in the summary.
    outcome.outputFailed = !WriteOutputs(outputs, merged).empty();
    return ToInt(Verdict(outcome));
}

} // namespace Tester
