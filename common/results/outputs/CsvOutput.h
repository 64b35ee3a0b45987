#pragma once
// The CSV files (RFC 4180, a header row first): PREFIX_history.csv of a run (a row a second),
// PREFIX_phones.csv of a run (a row a phone) and PREFIX_testers.csv of a merge (a row a tester and one
// for all).
#include "common/results/outputs/AtomicFile.h"
#include "common/results/outputs/Output.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Results
{
// One CSV field, quoted when it holds a separator, a quote or a line break; a line of them.
std::string CsvField(std::string_view value);
std::string CsvLine(const std::vector<std::string>& fields);

// PREFIX_history.csv, filled while the run lasts: elapsed seconds, phones by state, failures,
// updates per second, p50/p95/p99 of each phase so far, then the tester's machine in that second (CPU
// busy %, the busiest core's, load, MB available, how late the tick came, loop_lag p99 of the
// second; empty while unknown). The rows go to a temporary file beside it and
// Write (at the end of the run) puts it in place: a row is never cut, and a run that could not write
// every row, or never reached its end, leaves the older file.
class CHistoryCsv : public IOutput
{
public:
    explicit CHistoryCsv(std::string path);
    // False when the temporary file cannot be made (Error() says why).
    bool Open();
    void AddRow(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond,
                const std::optional<MachineSample>& machine = std::nullopt);
    OutputResult Write(const CRunSummary& summary) override;
    const std::string& Error() const { return m_file.Error(); }
    static std::string Header();

private:
    CAtomicFile m_file;
    bool m_bFailureLogged = false;
};

// PREFIX_phones.csv: pid, final state, the time of each milestone, reconnections, the last failure,
// the log file.
std::string PhonesCsvText(const std::vector<PhoneRow>& rows);
class CPhonesCsvOutput : public IOutput
{
public:
    CPhonesCsvOutput(std::string path, std::vector<PhoneRow> rows)
        : m_strPath(std::move(path)), m_rows(std::move(rows))
    {
    }
    OutputResult Write(const CRunSummary& summary) override;

private:
    std::string m_strPath;
    std::vector<PhoneRow> m_rows;
};

// PREFIX_steps.csv of a run with users: a row a step (its phase name, count, failed attempts and
// times in ms), and PREFIX_checks.csv: a row a check (name, passed, failed).
std::string StepsCsvText(const CRunSummary& summary);
std::string ChecksCsvText(const CRunSummary& summary);
// A file whose whole text comes from the summary, as `text` makes it.
class CSummaryCsvOutput : public IOutput
{
public:
    using Text = std::string (*)(const CRunSummary&);
    CSummaryCsvOutput(std::string path, Text text) : m_strPath(std::move(path)), m_text(text) {}
    OutputResult Write(const CRunSummary& summary) override;

private:
    std::string m_strPath;
    Text m_text;
};

// PREFIX_testers.csv: one row per tester and a last row "all" for the merged run given to Write.
std::string TestersCsvText(const std::vector<CRunSummary>& testers, const CRunSummary& merged);
class CTestersCsvOutput : public IOutput
{
public:
    CTestersCsvOutput(std::string path, const std::vector<CRunSummary>& testers)
        : m_strPath(std::move(path)), m_testers(testers)
    {
    }
    OutputResult Write(const CRunSummary& merged) override;

private:
    std::string m_strPath;
    const std::vector<CRunSummary>& m_testers;
};
} // namespace Results
