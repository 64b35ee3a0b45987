/*
 * Combines the summary files of several testers into one result and reports it as text, JSON, CSV
 * or HTML. RunMerge drives it all: it parses the options, reads every summary, merges them into a
 * copy of the first, evaluates the thresholds on the total and settles the exit code before any
 * output is made. The separate summaries are kept beside the merged one, because the tester lines,
 * the CSV rows and the Connect spread need them. Helpers that can fail on input return an empty
 * optional and leave the reason in a shared error string, which RunMerge prints before it returns
 * 2.
 */
#include "tester/MergeCommand.h"

#include "common/results/HtmlReport.h"
#include "common/results/RunHistory.h"
#include "common/results/Thresholds.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

using namespace Results;

namespace
{
// A summary is a few hundred KiB at most (every bucket of every phase); anything far larger is not one.
constexpr std::streamoff kMaxSummaryBytes = 64 * 1024 * 1024;

// These values are also printed in MergeUsage, so a change here has to be made there as well.
constexpr int kExitOk = 0;
// Also looked for in the summaries read: SomePhonesMissing compares each tester's stored exit code
// with it.
constexpr int kExitPhonesMissing = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitThresholdFailed = 99;

// An empty summaryFile, csvPrefix or reportFile means that this output is not wanted.
struct MergeOptions
{
    std::vector<std::string> files;
    std::string summaryFile;
    std::string csvPrefix;
    std::string reportFile;
    std::vector<Threshold> thresholds;
    bool help = false;
};

// Parsing stops at the first mistake, with its reason in `error`. Arguments that are not options
// are taken as summary files, and they may stand before, between or after the options.
std::optional<MergeOptions> ParseMergeOptions(int argc, char** argv, std::string& error)
{
    MergeOptions options;
    // argv[0] is the program and argv[1] is "merge", so the options start at 2.
    for (int i = 2; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Takes the argument after the option and moves `i` on to it, so that the loop does not
        // read the value again as a file name. With "--csv out", `i` ends on "out" and the next
        // round starts behind it. Whatever follows is taken, even if it begins with a dash.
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
            // ParseThreshold receives `error` too, so that its own reason reaches the user.
            std::optional<Threshold> threshold = ParseThreshold(expr, error);
            if (!threshold)
                return std::nullopt;
            options.thresholds.push_back(*threshold);
        }
        else if (arg.starts_with("-"))
        {
            error = "unknown option '" + arg + "' (see ORVATest merge --help)";
            return std::nullopt;
        }
        else
            options.files.push_back(arg);
    }
    // Help is the one request that makes sense without files. From here on RunMerge may rely on at
    // least one file being present, which testers.front() needs.
    if (options.files.empty() && !options.help)
    {
        error = "merge needs at least one summary file (see ORVATest merge --help)";
        return std::nullopt;
    }
    return options;
}

std::optional<CRunSummary> ReadSummary(const std::string& path, std::string& error)
{
    // Opened at its end so that tellg gives the size, and in binary so that this is a count of
    // bytes.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
    {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::streamoff size = in.tellg();
    // Checked before the content is loaded, so a huge file given by mistake does not fill the
    // memory.
    if (size > kMaxSummaryBytes)
    {
        error = path + ": " + std::to_string(size) + " bytes is too large for a summary";
        return std::nullopt;
    }
    // Back to the start, as the file was opened at its end; otherwise nothing would be read.
    in.seekg(0);
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<CRunSummary> summary = CRunSummary::FromJsonText(text.str(), error);
    // Puts the path in front of the parser's reason, as with several files the reason alone would
    // not tell which one is bad.
    if (!summary)
        error = path + ": " + error;
    return summary;
}

// Phones that did not reach the state they were asked for. A tester knows what that state was (a
// screen when an application opens by setting, the list otherwise) and says so in its exit code; the
// merged states add those whose tester could not say (a phone neither showing a screen nor idle).
bool SomePhonesMissing(const CRunSummary& merged, const std::vector<CRunSummary>& testers)
{
    // One tester that reported missing phones decides the matter, even if the sums below would
    // look complete.
    if (std::any_of(testers.begin(), testers.end(),
                    [](const CRunSummary& t) { return t.exitCode == kExitPhonesMissing; }))
        return true;
    // Example: 250 phones started, 240 shown and 8 idle make 248 reached, which is less than 250,
    // so phones are missing. With no phones started, none can be missing.
    std::uint64_t reached = merged.states[static_cast<std::size_t>(PhoneState::Shown)] +
                            merged.states[static_cast<std::size_t>(PhoneState::Idle)];
    return reached < static_cast<std::uint64_t>(merged.phonesStarted);
}

// Text without a comma, quote or line break passes unchanged. Otherwise it is put in quotes and
// each quote inside is doubled: a"b,c becomes "a""b,c".
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// "NAME: 250 phones, Connect at MS (released by barrier, 40 us late)" for the listing and the report.
std::string TesterLine(const CRunSummary& tester)
{
    std::string line = (tester.run.name.empty() ? std::string("?") : tester.run.name) + ": " +
                       std::to_string(tester.phonesStarted) + " phones, Connect at " +
                       std::to_string(tester.run.connectAtMs);
    if (!tester.run.releaseBy.empty())
        line += " (released by " + tester.run.releaseBy + ", " + std::to_string(tester.run.releaseSkewUs) +
                " us late)";
    return line;
}

// PREFIX_testers.csv: one row per tester and a last row "all" for the merged run.
bool WriteTestersCsv(const std::string& path, const std::vector<CRunSummary>& testers,
                     const CRunSummary& merged)
{
    // The heading and the `row` lambda below build the same columns separately, so a column added
    // to one must be added to the other at the same place. The state and phase columns follow the
    // order of kStateNames and kPhaseNames.
    std::string text = "tester,copies,phones_started,started_at_ms,connect_at_ms,ended_at_ms";
    for (std::string_view state : kStateNames)
        text += "," + std::string(state);
    text += ",failures,updates";
    for (std::string_view phase : kPhaseNames)
        for (const char* stat : {"_p50_ms", "_p95_ms", "_p99_ms"})
            text += "," + std::string(phase) + stat;
    text += "\n";
    auto row = [&text](const std::string& name, const CRunSummary& s)
    {
        text += CsvField(name) + "," + std::to_string(s.run.copies) + "," + std::to_string(s.phonesStarted) +
                "," + std::to_string(s.run.startedAtMs) + "," + std::to_string(s.run.connectAtMs) + "," +
                std::to_string(s.run.endedAtMs);
        for (std::uint64_t n : s.states)
            text += "," + std::to_string(n);
        text += "," + std::to_string(s.FailureTotal()) + "," + std::to_string(s.updates);
        for (const CHistogram& phase : s.phases)
            for (double q : {0.5, 0.95, 0.99})
            {
                // A phase without samples leaves its cell empty, since a 0 would read as a
                // measured time. The comma is still written, which keeps the later columns in
                // place.
                char value[32] = "";
                if (phase.Count())
                    std::snprintf(value, sizeof value, "%.3f", phase.PercentileUs(q) / 1000.0);
                text += std::string(",") + value;
            }
        text += "\n";
    };
    for (const CRunSummary& tester : testers)
        row(tester.run.name, tester);
    // The merged run goes through the same lambda, so its percentiles come from the added
    // histograms and not from averaging the testers' percentiles.
    row("all", merged);
    return WriteTextFile(path, text);
}
} // namespace

std::string MergeUsage()
{
    return "Usage: ORVATest merge A.json B.json ... [--summary F.json] [--csv PREFIX] [--report F.html]\n"
           "                     [--threshold EXPR]...\n"
           "Adds the summaries of several testers (written with --summary) into one result: counts and\n"
           "histograms add exactly, so the merged percentiles are those of all phones together.\n"
           "\n"
           "  --summary F.json   write the merged summary\n"
           "  --csv PREFIX       write PREFIX_testers.csv: one row per tester and one for all\n"
           "  --report F.html    write the merged run as one HTML file, with a row for each tester\n"
           "  --threshold EXPR   evaluate on the merged run, repeatable (as for a run: appconfig.p95<100ms,\n"
           "                     failures<1%, phones.shown>=990)\n"
           "  --help             this text\n"
           "\n"
           "Prints each tester's phones and Connect time, the spread of Connect across testers and the\n"
           "merged summary table.\n"
           "Exit status: 0 every phone reached its state and every threshold held; 1 some phones did not;\n"
           "99 a threshold failed; 2 a bad command line or a summary that cannot be read.\n";
}

namespace
{
// The latest minus the earliest `connectAt` of the testers that set Connect; -1 with fewer than two.
template <typename ConnectAt>
std::int64_t SpreadOf(const std::vector<CRunSummary>& testers, ConnectAt connectAt)
{
    // Both values mean nothing until `connected` is above 0; the first tester that counts sets
    // them.
    std::int64_t earliest = 0, latest = 0;
    int connected = 0;
    for (const CRunSummary& tester : testers)
    {
        // A zero here marks a tester that never set Connect. Counting it would stretch the spread
        // back to time zero. The test uses milliseconds for both forms of the spread.
        if (tester.run.connectAtMs == 0)
            continue;
        const std::int64_t at = connectAt(tester.run);
        // Example: testers at 1000, 0 and 1040 ms. The second is skipped, earliest stays 1000,
        // latest becomes 1040, and the result is 40.
        earliest = connected ? std::min(earliest, at) : at;
        latest = connected ? std::max(latest, at) : at;
        ++connected;
    }
    // A spread of 0 is a real result, two testers connecting at the same time, so "no spread"
    // needs the negative value.
    return connected >= 2 ? latest - earliest : -1;
}
} // namespace

// A tester with 1500 ms and no microseconds counts as 1,500,000 us, so both kinds of summary can
// be compared in one merge.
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

// Returns 2 for bad input and for an output that could not be written, 0 for help, and otherwise
// the exit code worked out for the merged run.
int RunMerge(int argc, char** argv)
{
    std::string error;
    std::optional<MergeOptions> options = ParseMergeOptions(argc, argv, error);
    if (!options)
    {
        std::fprintf(stderr, "ORVATest merge: %s\n", error.c_str());
        return kExitBadInput;
    }
    if (options->help)
    {
        std::fputs(MergeUsage().c_str(), stdout);
        return kExitOk;
    }
    // Every file is read before anything is written, so a bad one leaves no half result.
    std::vector<CRunSummary> testers;
    for (const std::string& file : options->files)
    {
        std::optional<CRunSummary> summary = ReadSummary(file, error);
        if (!summary)
        {
            std::fprintf(stderr, "ORVATest merge: %s\n", error.c_str());
            return kExitBadInput;
        }
        testers.push_back(std::move(*summary));
    }

    // Starts from a copy of the first tester, so the loop begins at 1; starting at 0 would count
    // that tester twice.
    CRunSummary merged = testers.front();
    for (std::size_t i = 1; i < testers.size(); ++i)
        merged.Merge(testers[i]);
    // The copy brought along the first tester's own threshold results, which say nothing about the
    // whole run.
    merged.thresholds.clear();
    bool thresholdFailed = false;
    for (const Threshold& threshold : options->thresholds)
    {
        merged.thresholds.push_back(Evaluate(threshold, merged));
        // Every threshold is evaluated even after one has failed, so that the outputs can show
        // them all.
        thresholdFailed |= !merged.thresholds.back().ok;
    }
    // A failed threshold wins over missing phones. The code is stored in `merged` before the
    // table, the JSON and the report are made from it.
    merged.exitCode = thresholdFailed                      ? kExitThresholdFailed
                      : SomePhonesMissing(merged, testers) ? kExitPhonesMissing
                                                           : kExitOk;

    for (const CRunSummary& tester : testers)
        std::printf("tester %s\n", TesterLine(tester).c_str());
    const std::int64_t spreadUs = ConnectSpreadUs(testers);
    // The spread is -1 when fewer than two testers set Connect, and then the line is left out.
    if (spreadUs >= 0)
        std::printf("Connect spread across %zu testers: %.3f ms\n", testers.size(),
                    static_cast<double>(spreadUs) / 1000.0);
    std::fputs(merged.ToTable().c_str(), stdout);
    // Pushes the table out now, so that an error message on stderr further down comes after it.
    std::fflush(stdout);

    bool written = true;
    // With &= each output asked for is still tried after an earlier one has failed, and one
    // failure is enough to clear the flag.
    if (!options->summaryFile.empty())
        written &= WriteTextFile(options->summaryFile, merged.ToJsonText());
    if (!options->csvPrefix.empty())
        written &= WriteTestersCsv(options->csvPrefix + "_testers.csv", testers, merged);
    if (!options->reportFile.empty())
    {
        // Merged runs have no history of their own: the report has their tables, without charts over time.
        const CRunHistory noHistory;
        CHtmlReport report(merged, noHistory);
        for (const CRunSummary& tester : testers)
            report.AddSetting("tester", TesterLine(tester));
        if (spreadUs >= 0)
        {
            char spread[32];
            std::snprintf(spread, sizeof spread, "%.3f ms", static_cast<double>(spreadUs) / 1000.0);
            report.AddSetting("Connect spread across testers", spread);
        }
        for (const std::string& file : options->files)
            report.AddSetting("summary", file);
        written &= report.Write(options->reportFile);
        if (written)
            std::printf("Report written to %s\n", options->reportFile.c_str());
    }
    // A failed write replaces the run's own result: even a merge with a failed threshold returns 2
    // here, not 99.
    if (!written)
    {
        std::fprintf(stderr, "ORVATest merge: an output file could not be written\n");
        return kExitBadInput;
    }
    return merged.exitCode;
}
