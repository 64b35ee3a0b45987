/*
 * Renders a run summary as text for a terminal and writes it to a stream. The table is built as
 * one string, section by section, and written in a single call; sections without data are mostly
 * left out. Column alignment rests on the padding helpers, which count characters, and on widths
 * shared by each heading and its rows. The failures line and the verdict line are functions of
 * their own: the table includes the first, while the verdict also needs facts about the run that
 * the summary does not hold.
 */
#include "common/results/outputs/TableOutput.h"

#include "common/results/ExitCode.h"
#include "common/results/ResultsText.h"
#include "common/results/Thresholds.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Results
{
namespace
{
// These must match, in order, the p50 to p99 headings in SummaryTable, which are written out
// separately.
constexpr double kQuantiles[] = {0.5, 0.9, 0.95, 0.99};

// A duration for people: µs below a millisecond, ms with three significant digits, s above that.
std::string FormatDuration(double us)
{
    // The unit is chosen before rounding: 2528 gives 2.53ms, 45200 gives 45.2ms and 1500000 gives
    // 1.50s, but 9996 is still below 10 ms and prints as 10.00ms.
    if (us < 1000)
        return Printf("%.0fµs", us);
    const double ms = us / 1000.0;
    if (ms < 10)
        return Printf("%.2fms", ms);
    if (ms < 100)
        return Printf("%.1fms", ms);
    if (ms < 1000)
        return Printf("%.0fms", ms);
    return Printf("%.2fs", ms / 1000.0);
}

// Columns in characters, not bytes (µ, ✓ and ✗ are several bytes of UTF-8).
std::size_t DisplayWidth(const std::string& text)
{
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
    // characters: "250µs" is six bytes but five columns.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Text wider than the column is kept whole and pushes the rest of its row to the right. The
// comparison comes before the subtraction because width - shown is unsigned and would wrap to a
// huge length.
std::string PadRight(const std::string& text, std::size_t width)
{
    const std::size_t shown = DisplayWidth(text);
    return text + std::string(shown < width ? width - shown : 0, ' ');
}

std::string PadLeft(const std::string& text, std::size_t width)
{
    const std::size_t shown = DisplayWidth(text);
    return std::string(shown < width ? width - shown : 0, ' ') + text;
}

std::string FormatThresholdValue(const ThresholdResult& result)
{
    if (!result.measured)
        return result.why.empty() ? "no samples" : result.why;
    std::string error;
    const std::optional<Threshold> threshold = ParseThreshold(result.expr, error);
    if (threshold && threshold->percent)
        return Printf("%.2f%%", result.value);
    if (threshold &&
        (threshold->subject == Threshold::Subject::PhaseStat ||
         threshold->subject == Threshold::Subject::Step) &&
        threshold->stat != "count")
        return FormatDuration(result.value * 1000.0);
    return Printf("%.0f", result.value);
}
// The tester's machine over the run, and the one warning when it was saturated; nothing when it was
// not measured.
std::string MachineLine(const MachineSummary& machine)
{
    if (machine.samples == 0)
        return {};
    std::string line =
        Printf("  machine: CPU %.0f %% mean, %.0f %% max (busiest core %.0f %%); load up to %.1f; "
               "%.0f MB available at least; tick up to %.0f ms late\n",
               machine.cpuMean, machine.cpuMax, machine.busiestCoreMax, machine.loadMax,
               machine.memoryAvailableMinMb, machine.tickLateMaxMs);
    if (const std::string warning = machine.Warning(); !warning.empty())
        line += "  WARNING: " + warning + "\n";
    return line;
}
} // namespace

// Gives, for example, "failures: 3 of 200 attempts (1.5 %), 2 of 50 phones (4.0 %)". A share of
// nothing is left out instead of dividing by zero.
std::string FailuresLine(const CRunSummary& summary)
{
    auto share = [](std::uint64_t part, std::uint64_t whole) {
        return whole ? Printf(" (%.1f %%)", static_cast<double>(part) * 100.0 / static_cast<double>(whole))
                     : "";
    };
    const std::uint64_t failed = summary.FailureTotal(), attempts = summary.Attempts();
    // A negative count would turn into a huge number in the unsigned cast, so it is raised to 0
    // first.
    const std::uint64_t phones = static_cast<std::uint64_t>(std::max(summary.phonesStarted, 0));
    return Printf("failures: %llu of %llu attempts%s, %llu of %llu phones%s",
                  static_cast<unsigned long long>(failed), static_cast<unsigned long long>(attempts),
                  share(failed, attempts).c_str(), static_cast<unsigned long long>(summary.PhonesFailed()),
                  static_cast<unsigned long long>(phones), share(summary.PhonesFailed(), phones).c_str());
}

// The first word follows the exit code alone, while the phones' part follows the number of failed
// phones. A run can therefore read FAILED although no phone failed, for instance when a threshold
// did not hold, and the later clauses then give the reason.
std::string VerdictLine(const CRunSummary& summary, const VerdictFacts& facts)
{
    const bool passed = facts.exitCode == ToInt(ExitCode::AsAsked);
    std::string line = passed ? "PASSED: " : "FAILED: ";
    if (summary.PhonesFailed() > 0)
    {
        // The causes that failed the most phones, by name across phases.
        std::vector<std::pair<std::string, std::uint64_t>> causes;
        // The same cause in two phases is added up under one name. A phone that failed in both
        // counts twice, which is acceptable because these sums only rank the causes and are not
        // printed.
        for (const FailureCount& failure : summary.failures)
        {
            const std::string name = CauseName(failure.cause);
            auto same = std::find_if(causes.begin(), causes.end(),
                                     [&name](const auto& c) { return c.first == name; });
            if (same == causes.end())
                causes.emplace_back(name, failure.phones);
            else
                same->second += failure.phones;
        }
        // Stable, so causes with equal counts keep the order of the summary's failures and the
        // line is the same each time for the same summary.
        std::stable_sort(causes.begin(), causes.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        constexpr std::size_t kCausesNamed = 3;
        std::string named;
        for (std::size_t i = 0; i < causes.size() && i < kCausesNamed; ++i)
            named += (i ? ", " : "") + causes[i].first;
        // With four causes at 9, 5, 5 and 1 phones, the first three are named and the ellipsis
        // stands for the fourth.
        if (causes.size() > kCausesNamed)
            named += ", …";
        line += Printf("%llu of %d phones failed", static_cast<unsigned long long>(summary.PhonesFailed()),
                       summary.phonesStarted);
        // Phones can have failed without any listed failure; the brackets are then dropped rather
        // than left empty.
        if (!named.empty())
            line += " (" + named + ")";
    }
    else
        line += Printf("%d of %d phones %s", facts.phonesAsAsked, summary.phonesStarted, facts.asked.c_str());
    if (!summary.thresholds.empty())
    {
        const auto failed =
            static_cast<std::size_t>(std::count_if(summary.thresholds.begin(), summary.thresholds.end(),
                                                   [](const ThresholdResult& t) { return !t.ok; }));
        line += failed ? Printf("; %zu of %zu thresholds failed", failed, summary.thresholds.size())
                       : Printf("; %zu of %zu thresholds held", summary.thresholds.size(),
                                summary.thresholds.size());
    }
    if (facts.copiesMissing > 0)
        line += Printf("; %d of %d copies did not start", facts.copiesMissing, summary.run.copies);
    if (facts.filesNotWritten > 0)
        line += Printf("; %zu output file%s not written", facts.filesNotWritten,
                       facts.filesNotWritten == 1 ? "" : "s");
    // A signal is named before the general case, so it is not also reported as a run that could
    // not happen. OutputFailed is excluded there because the clause on unwritten files covers it.
    if (facts.exitCode == ToInt(ExitCode::Interrupted) || facts.exitCode == ToInt(ExitCode::Terminated))
        line += "; stopped by a signal";
    else if (!IsVerdict(facts.exitCode) && facts.exitCode != ToInt(ExitCode::OutputFailed))
        line += Printf("; the run could not happen as asked (exit code %d)", facts.exitCode);
    return line;
}

// Only builds the string; writing is left to CTableOutput::Write. The text starts with a blank
// line and ends with a line feed.
std::string SummaryTable(const CRunSummary& summary)
{
    std::string table;
    // An unset start, or an end that is not after it, gives 0, which leaves the duration out. From
    // 1000 to 13500 ms gives 12.5 s.
    const double seconds = summary.run.endedAtMs > summary.run.startedAtMs && summary.run.startedAtMs > 0
                               ? static_cast<double>(summary.run.endedAtMs - summary.run.startedAtMs) / 1000.0
                               : 0;
    table += Printf("\n  %d phones", summary.phonesStarted);
    if (summary.run.type != 0)
        table += Printf(" of type %d", summary.run.type);
    if (!summary.run.server.empty())
        table += " against " + summary.run.server;
    if (!summary.run.name.empty())
        table += " from " + summary.run.name;
    if (seconds > 0)
        table += Printf(", %.1f s", seconds);
    table += "\n";
    if (!summary.run.releaseBy.empty())
        table += Printf("  released by %s: Connect set %lld us after it was due\n",
                        summary.run.releaseBy.c_str(), static_cast<long long>(summary.run.releaseSkewUs));
    table += "\n";

    constexpr std::size_t kNameWidth = 20;
    constexpr std::size_t kColumnWidth = 10;
    table += "  " + PadRight("phase", kNameWidth) + PadLeft("count", kColumnWidth);
    for (const char* column : {"min", "p50", "p90", "p95", "p99", "max"})
        table += PadLeft(column, kColumnWidth);
    table += "\n";
    // Phases and script steps share one loop and thus the same columns. The rows point into
    // `summary`, so they are valid only while it lives.
    std::vector<std::pair<std::string, const CHistogram*>> rows;
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        rows.emplace_back(kPhaseNames[p], &summary.phases[p]);
    for (const StepSummary& step : summary.steps)
        rows.emplace_back(StepPhaseName(step.name), &step.histogram);
    for (const auto& [name, histogram] : rows)
    {
        const CHistogram& phase = *histogram;
        table += "  " + PadRight(name, kNameWidth) + PadLeft(std::to_string(phase.Count()), kColumnWidth);
        // An empty histogram shows a dash in each time column, so that a missing measurement is
        // not read as 0µs.
        auto column = [&](double us)
        { return PadLeft(phase.Count() ? FormatDuration(us) : "-", kColumnWidth); };
        table += column(static_cast<double>(phase.MinUs()));
        for (double q : kQuantiles)
            table += column(phase.PercentileUs(q));
        table += column(static_cast<double>(phase.MaxUs())) + "\n";
    }

    // The 16 is the width of the cause column in the rows below; phase and cause together fill the
    // space under this one heading. Change both together.
    table += "\n  " + PadRight("failures", kNameWidth + 16) + PadLeft("attempts", kColumnWidth) +
             PadLeft("phones", kColumnWidth) + "  example\n";
    if (summary.failures.empty() && summary.failuresUnclassified == 0)
        table += "  none\n";
    for (const FailureCount& failure : summary.failures)
        table += "  " + PadRight(PhaseNameOf(failure), kNameWidth) + PadRight(CauseName(failure.cause), 16) +
                 PadLeft(std::to_string(failure.count), kColumnWidth) +
                 PadLeft(std::to_string(failure.phones), kColumnWidth) + "  " + failure.example + "\n";
    // These attempts are known only as a total, so the row has no phones or example.
    if (summary.failuresUnclassified != 0)
        table += "  " + PadRight("(other kinds)", kNameWidth + 16) +
                 PadLeft(std::to_string(summary.failuresUnclassified), kColumnWidth) + "\n";
    table += "  " + FailuresLine(summary) + "\n";

    if (!summary.checks.empty())
    {
        table += "\n  " + PadRight("checks", kNameWidth + 16) + PadLeft("passed", kColumnWidth) +
                 PadLeft("failed", kColumnWidth) + "\n";
        for (const CheckSummary& check : summary.checks)
            table += "  " + PadRight(check.name, kNameWidth + 16) +
                     PadLeft(std::to_string(check.passed), kColumnWidth) +
                     PadLeft(std::to_string(check.failed), kColumnWidth) + "\n";
    }
    if (!summary.steps.empty() || summary.iterations != 0)
        table +=
            Printf("\n  iterations: %llu, %llu failed\n", static_cast<unsigned long long>(summary.iterations),
                   static_cast<unsigned long long>(summary.iterationsFailed));

    table += Printf("\n  phones: %d started", summary.phonesStarted);
    // Unlike the Prometheus text, states without phones are skipped to keep the line short.
    for (std::size_t s = 0; s < kStateCount; ++s)
    {
        if (summary.states[s] != 0)
            table += Printf(", %llu %s", static_cast<unsigned long long>(summary.states[s]),
                            std::string(kStateNames[s]).c_str());
    }
    table += Printf("; %llu updates (%.1f/s)\n", static_cast<unsigned long long>(summary.updates),
                    summary.updatesPerSecond);
    table += MachineLine(summary.machine);
    if (summary.phonesCorrupted != 0)
        table += Printf("  %d phones left out: their results were corrupted (written by something else)\n",
                        summary.phonesCorrupted);

    if (!summary.thresholds.empty())
    {
        table += "\n  thresholds\n";
        // The widest expression is found first, in characters, so that the values line up in one
        // column two spaces after it.
        std::size_t width = 0;
        for (const ThresholdResult& threshold : summary.thresholds)
            width = std::max(width, DisplayWidth(threshold.expr));
        for (const ThresholdResult& threshold : summary.thresholds)
            table += std::string("  ") + (threshold.ok ? "✓ " : "✗ ") + PadRight(threshold.expr, width + 2) +
                     FormatThresholdValue(threshold) + "\n";
    }
    return table;
}

// The flush is part of the check: the stream may buffer the text, and a full disk or closed pipe
// may show only when it is flushed. errno is read straight after the failing call, before
// something else can change it.
OutputResult CTableOutput::Write(const CRunSummary& summary)
{
    const std::string table = m_strBefore + SummaryTable(summary);
    if (std::fputs(table.c_str(), m_pStream) < 0 || std::fflush(m_pStream) != 0)
        return {std::string("the summary table: cannot write to standard output: ") + std::strerror(errno)};
    return {};
}
} // namespace Results
