/*
 * Turns run summaries into CSV tables: a history that grows by a row at a time, and tables of
 * phones, steps, checks and testers made whole at the end. Rows are built as lists of strings and
 * pass through CsvLine, which does the quoting. Column names and values come from separate code
 * that must keep the same order and count, as nothing checks one against the other. A value that
 * is not known becomes an empty field, so the columns after it stay in place. The history goes
 * through a CAtomicFile held open during the run, the others through WriteFileAtomically.
 */
#include "common/results/outputs/CsvOutput.h"

#include "common/results/ResultsText.h"
#include "common/results/outputs/AtomicFile.h"
#include "platform/Log.h"

#include <algorithm>

namespace Results
{
// One CSV field, quoted when it holds a separator, a quote or a line break.
std::string CsvField(std::string_view value)
{
    if (value.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(value);
    // A quote inside is doubled: a"b becomes "a""b".
    std::string quoted = "\"";
    for (char c : value)
    {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string CsvLine(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        if (i != 0)
            line += ',';
        line += CsvField(fields[i]);
    }
    // Joined by commas without one at the end, so an empty last field still shows as a trailing
    // comma.
    return line + "\n";
}

namespace
{
// p50, p95 and p99 of every phase in ms, empty (not 0) while a phase has no samples: tools read it as
// missing.
void AppendPercentiles(std::vector<std::string>& fields, const CRunSummary& summary)
{
    // Three fields for each phase, in the order of summary.phases; AppendPercentileColumns names
    // them in the order of kPhaseNames, so the two orders must agree.
    for (const CHistogram& phase : summary.phases)
    {
        // The histogram counts in microseconds: 12345 becomes "12.345".
        for (double q : {0.5, 0.95, 0.99})
            fields.push_back(phase.Count() ? Printf("%.3f", phase.PercentileUs(q) / 1000.0) : "");
    }
}

void AppendPercentileColumns(std::vector<std::string>& columns)
{
    for (std::string_view phase : kPhaseNames)
    {
        // The same three quantiles in the same order as in AppendPercentiles; a change to one list
        // needs the same change in the other.
        for (const char* stat : {"_p50_ms", "_p95_ms", "_p99_ms"})
            columns.push_back(std::string(phase) + stat);
    }
}
// Attempts, and the shares that failed of the attempts and of the phones (in %, empty without any).
void AppendFailureShareColumns(std::vector<std::string>& columns)
{
    columns.insert(columns.end(), {"attempts", "attempts_failed_pct", "phones_failed", "phones_failed_pct"});
}

void AppendFailureShares(std::vector<std::string>& fields, const CRunSummary& summary)
{
    // 3 of 400 gives "0.75". A whole of 0 gives an empty field, which also avoids dividing by
    // zero.
    auto percent = [](std::uint64_t part, std::uint64_t whole)
    { return whole ? Printf("%.2f", static_cast<double>(part) * 100.0 / static_cast<double>(whole)) : ""; };
    const std::uint64_t attempts = summary.Attempts();
    // A negative count is taken as 0, since the cast would turn it into a huge number of phones.
    const auto phones = static_cast<std::uint64_t>(std::max(summary.phonesStarted, 0));
    fields.push_back(std::to_string(attempts));
    fields.push_back(percent(summary.FailureTotal(), attempts));
    fields.push_back(std::to_string(summary.PhonesFailed()));
    fields.push_back(percent(summary.PhonesFailed(), phones));
}
} // namespace

CHistoryCsv::CHistoryCsv(std::string path) : m_file(std::move(path)) {}

bool CHistoryCsv::Open()
{
    // The header goes in before any row; a failure of either step makes Open return false, with
    // the reason in the file's error.
    return m_file.Open() && m_file.Append(Header());
}

std::string CHistoryCsv::Header()
{
    // AddRow fills these columns by position, so a column added here needs its value at the same
    // place there.
    std::vector<std::string> columns = {"elapsed_s"};
    for (std::string_view state : kStateNames)
        columns.emplace_back(state);
    columns.insert(columns.end(), {"failures", "updates_per_s"});
    AppendPercentileColumns(columns);
    columns.insert(columns.end(), {"cpu_percent", "busiest_core_percent", "load", "memory_available_mb",
                                   "tick_late_ms", "loop_lag_second_p99_ms"});
    AppendFailureShareColumns(columns);
    return CsvLine(columns);
}

void CHistoryCsv::AddRow(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond,
                         const std::optional<MachineSample>& machine)
{
    // The states are those of the summary handed in; its failures and percentiles cover the run so
    // far, not just the time since the last row.
    std::vector<std::string> fields = {Printf("%.1f", elapsedSeconds)};
    for (std::uint64_t n : soFar.states)
        fields.push_back(std::to_string(n));
    fields.push_back(std::to_string(soFar.FailureTotal()));
    fields.push_back(Printf("%.1f", updatesPerSecond));
    AppendPercentiles(fields, soFar);
    // Without a sample all six machine fields are empty. With one whose CPU figures are not known,
    // just the first two are, and load, memory and the delays are still written.
    const bool cpu = machine && machine->cpuKnown;
    fields.push_back(cpu ? Printf("%.1f", machine->cpuPercent) : "");
    fields.push_back(cpu ? Printf("%.1f", machine->busiestCorePercent) : "");
    fields.push_back(machine ? Printf("%.2f", machine->load) : "");
    fields.push_back(machine ? Printf("%.0f", machine->memoryAvailableMb) : "");
    fields.push_back(machine ? Printf("%.1f", machine->tickLateMs) : "");
    fields.push_back(machine ? Printf("%.3f", machine->loopLagP99Ms) : "");
    AppendFailureShares(fields, soFar);
    // A row that cannot be written whole is cut off again and stops the file: the run says so at its
    // end, and the older file stays.
    if (!m_file.Append(CsvLine(fields)) && !m_bFailureLogged)
    {
        // The file refuses each later row after a failure, so without this flag every row would
        // log the same line again.
        m_bFailureLogged = true;
        LogLine("%s; the file is not replaced", m_file.Error().c_str());
    }
}

OutputResult CHistoryCsv::Write(const CRunSummary&)
{
    // Commit's result is not needed: Error() is empty on success and otherwise holds the first
    // failure, perhaps from a row long before.
    m_file.Commit();
    return {m_file.Error()};
}

std::string PhonesCsvText(const std::vector<PhoneRow>& rows)
{
    std::vector<std::string> columns = {"index", "pid", "state"};
    for (std::string_view milestone : kMilestoneNames)
        columns.push_back(std::string(milestone) + "_ms");
    // A phone that reconnected: how often, and when it last did (the milestone columns hold first times).
    columns.insert(columns.end(),
                   {"reconnections", "last_reconnection_ms", "failure_phase", "failure_cause", "log_file"});
    std::string text = CsvLine(columns);
    for (const PhoneRow& row : rows)
    {
        // The order follows the columns above: identity, one field for each milestone, then
        // reconnections, failure and log file.
        std::vector<std::string> fields = {std::to_string(row.host.index), std::to_string(row.host.pid),
                                           std::string(NameOf(row.state))};
        // A negative time stands for a milestone without one and becomes an empty field; 0 is a
        // real time and is written.
        for (std::int64_t ms : row.milestoneMs)
            fields.push_back(ms < 0 ? "" : std::to_string(ms));
        fields.push_back(std::to_string(row.reconnections));
        // Asked of the row separately, because the milestone column for a reconnection does not
        // show the latest one.
        const std::int64_t lastReconnection = row.LatestMs(Milestone::Reconnection);
        fields.push_back(lastReconnection < 0 ? "" : std::to_string(lastReconnection));
        // Phase and cause are filled or left empty together, so a phone without a failure still
        // has both fields.
        fields.push_back(row.lastFailure ? PhaseNameOf(*row.lastFailure) : "");
        fields.push_back(row.lastFailure ? CauseName(row.lastFailure->cause) : "");
        fields.push_back(row.host.logFile);
        text += CsvLine(fields);
    }
    return text;
}

OutputResult CPhonesCsvOutput::Write(const CRunSummary&)
{
    // The rows come from the object itself; the summary passed in is not used.
    return {WriteFileAtomically(m_strPath, PhonesCsvText(m_rows))};
}

std::string StepsCsvText(const CRunSummary& summary)
{
    std::string text = CsvLine(
        {"phase", "count", "failed", "min_ms", "p50_ms", "p90_ms", "p95_ms", "p99_ms", "max_ms", "mean_ms"});
    for (const StepSummary& step : summary.steps)
    {
        const CHistogram& h = step.histogram;
        std::vector<std::string> fields = {StepPhaseName(step.name), std::to_string(h.Count()),
                                           std::to_string(step.failed)};
        // A step without samples gets empty times, while its count of 0 and its failures are still
        // written. Takes microseconds: 1500 gives "1.500".
        const auto ms = [&h](double us) { return h.Count() ? Printf("%.3f", us / 1000.0) : std::string(); };
        fields.push_back(ms(static_cast<double>(h.MinUs())));
        // These must match p50, p90, p95 and p99 in the header, which stand between the minimum
        // and the maximum.
        for (double q : {0.5, 0.9, 0.95, 0.99})
            fields.push_back(ms(h.PercentileUs(q)));
        fields.push_back(ms(static_cast<double>(h.MaxUs())));
        fields.push_back(ms(h.MeanUs()));
        text += CsvLine(fields);
    }
    return text;
}

std::string ChecksCsvText(const CRunSummary& summary)
{
    std::string text = CsvLine({"check", "passed", "failed"});
    // One row for each check with plain counts; its name may hold commas or quotes, which CsvLine
    // takes care of.
    for (const CheckSummary& check : summary.checks)
        text += CsvLine({check.name, std::to_string(check.passed), std::to_string(check.failed)});
    return text;
}

OutputResult CSummaryCsvOutput::Write(const CRunSummary& summary)
{
    // m_text makes the table from the summary, so one class serves any table that needs nothing
    // else.
    return {WriteFileAtomically(m_strPath, m_text(summary))};
}

std::string TestersCsvText(const std::vector<CRunSummary>& testers, const CRunSummary& merged)
{
    std::vector<std::string> columns = {"tester",        "copies",        "phones_started",
                                        "started_at_ms", "connect_at_ms", "ended_at_ms"};
    for (std::string_view state : kStateNames)
        columns.emplace_back(state);
    columns.insert(columns.end(), {"failures", "updates"});
    AppendPercentileColumns(columns);
    AppendFailureShareColumns(columns);
    std::string text = CsvLine(columns);
    // Used for the testers and for the total alike, so both kinds of row have the same fields in
    // the same order.
    auto row = [&text](const std::string& name, const CRunSummary& s)
    {
        std::vector<std::string> fields = {name,
                                           std::to_string(s.run.copies),
                                           std::to_string(s.phonesStarted),
                                           std::to_string(s.run.startedAtMs),
                                           std::to_string(s.run.connectAtMs),
                                           std::to_string(s.run.endedAtMs)};
        for (std::uint64_t n : s.states)
            fields.push_back(std::to_string(n));
        fields.push_back(std::to_string(s.FailureTotal()));
        fields.push_back(std::to_string(s.updates));
        AppendPercentiles(fields, s);
        AppendFailureShares(fields, s);
        text += CsvLine(fields);
    };
    for (const CRunSummary& tester : testers)
        row(tester.run.name, tester);
    // The last row is made from the merged summary, not by adding up the rows above: percentiles
    // of separate testers cannot be added or averaged into those of the whole.
    row("all", merged);
    return text;
}

OutputResult CTestersCsvOutput::Write(const CRunSummary& merged)
{
    return {WriteFileAtomically(m_strPath, TestersCsvText(m_testers, merged))};
}
} // namespace Results
