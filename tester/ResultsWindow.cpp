/*
 * Follows a run by polling its results area and shows the readings as charts and tables. The timer
 * calls Refresh, which notices a new area, starts new live figures and a new history for it, and
 * adds a point for each successful reading; ShowFigures then brings the widgets up to date if the
 * window is visible. Area, live figures and history belong to one run and are replaced together.
 * Saving goes from a button through SaveAs to SaveReport or SaveSummary, which both take a new
 * reading through SummaryNow before they write.
 */
#include "tester/ResultsWindow.h"

#include "common/results/ExitCode.h"
#include "common/results/ResultsArea.h"
#include "common/results/outputs/HtmlReport.h"
#include "common/results/outputs/JsonOutput.h"
#include "platform/Profile.h"
#include "tester/ClientProcesses.h"
#include "tester/LiveResults.h"
#include "tester/Mosaic.h"
#include "tester/ResultsCharts.h"
#include "tester/TesterSettings.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

namespace Tester
{

// Leaves the timer stopped, so nothing is read until FollowRun or the first show. Qt::Window makes
// this a top-level window even when it has a parent.
CResultsWindow::CResultsWindow(CClientProcesses& processes, QWidget* parent)
    : QWidget(parent, Qt::Window), m_processes(processes)
{
    setWindowTitle(QStringLiteral("Results"));
    auto* layout = new QVBoxLayout(this);
    m_pStatus = new QLabel(QStringLiteral("No run yet: Start launches one."), this);
    m_pTable = new QTableWidget(0, 2, this);
    m_pTable->setHorizontalHeaderLabels({QStringLiteral("Figure"), QStringLiteral("Value")});
    m_pTable->verticalHeader()->hide();
    m_pTable->horizontalHeader()->setStretchLastSection(true);
    m_pTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Made without a parent because setWidget below hands it to the scroll area.
    m_pCharts = new CResultsCharts();
    auto* chartsArea = new QScrollArea();
    chartsArea->setWidget(m_pCharts);
    // The charts grow with the window, and scroll bars appear only when their minimum sizes no
    // longer fit.
    chartsArea->setWidgetResizable(true);
    auto* tabs = new QTabWidget(this);
    tabs->addTab(chartsArea, QStringLiteral("Charts"));
    tabs->addTab(m_pTable, QStringLiteral("Figures"));
    m_pChecks = new QTableWidget(0, 3, this);
    m_pChecks->setHorizontalHeaderLabels(
        {QStringLiteral("Check"), QStringLiteral("Passed"), QStringLiteral("Failed")});
    m_pChecks->verticalHeader()->hide();
    m_pChecks->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_pChecks->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tabs->addTab(m_pChecks, QStringLiteral("Checks"));
    m_pFailures = new QTableWidget(0, 4, this);
    m_pFailures->setHorizontalHeaderLabels({QStringLiteral("Phase"), QStringLiteral("Cause"),
                                            QStringLiteral("Count"), QStringLiteral("Example")});
    m_pFailures->verticalHeader()->hide();
    m_pFailures->horizontalHeader()->setStretchLastSection(true);
    m_pFailures->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tabs->addTab(m_pFailures, QStringLiteral("Failures"));
    layout->addWidget(m_pStatus);
    layout->addWidget(tabs);
    auto* saving = new QHBoxLayout();
    m_pSaveReport = new QPushButton(QString::fromUtf8("Save report…"), this);
    m_pSaveSummary = new QPushButton(QString::fromUtf8("Save summary…"), this);
    saving->addStretch();
    saving->addWidget(m_pSaveReport);
    saving->addWidget(m_pSaveSummary);
    layout->addLayout(saving);
    // Both buttons go through SaveAs and differ in the texts and the member function they pass.
    connect(m_pSaveReport, &QPushButton::clicked, this,
            [this]
            {
                SaveAs(QStringLiteral("Save report"), QStringLiteral("HTML report (*.html)"),
                       &CResultsWindow::SaveReport);
            });
    connect(m_pSaveSummary, &QPushButton::clicked, this,
            [this]
            {
                SaveAs(QStringLiteral("Save summary"), QStringLiteral("Summary JSON (*.json)"),
                       &CResultsWindow::SaveSummary);
            });
    resize(900, 720);

    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(kRefreshMs);
    connect(m_pTimer, &QTimer::timeout, this, &CResultsWindow::Refresh);
}

// Defined here because the unique_ptr needs the complete CLiveResults to delete it, and the header
// only declares that class.
CResultsWindow::~CResultsWindow() = default;

// With the timer running, the history is up to date but the widgets may not be, since Refresh does
// not draw while the window is hidden. A later show therefore only has to redraw.
void CResultsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once shown, the window follows the run even while hidden, so its charts hold the whole run.
    if (!m_pTimer->isActive())
        FollowRun();
    else
        ShowFigures();
}

// May be called again: a running timer is left alone, so its interval does not start over. The
// direct Refresh takes a reading now instead of one interval later.
void CResultsWindow::FollowRun()
{
    if (!m_pTimer->isActive())
        m_pTimer->start();
    Refresh();
}

void CResultsWindow::Refresh()
{
    std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    // Without an area there is nothing to read, and whatever an earlier run left on show stays.
    if (!area)
        return;
    // Comparing pointers is enough to tell runs apart: m_pArea keeps the old area alive, so a new
    // one cannot reuse its address.
    if (area != m_pArea)
    {
        m_pArea = area;
        Results::RunInfo run;
        run.copies = area->GetSlotCount();
        run.startedAtMs = area->Header().createdWallMs;
        // Elapsed time counts from the Start that made the area, not from when this window saw it.
        const std::int64_t sinceStartNs = (Results::WallMs() - run.startedAtMs) * 1000000;
        // Carries the start over from the wall clock to the monotonic clock: an area made 2500 ms
        // ago gives a start 2500000000 ns before the present monotonic reading.
        m_pLive = std::make_unique<CLiveResults>(m_processes, run, Results::MonotonicNs() - sinceStartNs);
        // Replaced together with the live figures, so that the points of two runs never share a
        // chart.
        m_history = Results::CRunHistory();
    }
    // When this returns false, no point is added and nothing is redrawn.
    if (!m_pLive->Refresh())
        return;
    m_history.Add(m_pLive->ElapsedSeconds(), m_pLive->Summary(), m_pLive->UpdatesPerSecond());
    // A hidden window still gathers its points but skips the drawing; showEvent catches up.
    if (isVisible())
        ShowFigures();
}

namespace
{
// Sets a table's rows to `rows`, touching only the cells whose text changed.
void Fill(QTableWidget* table, const std::vector<std::vector<std::string>>& rows)
{
    // Shrinking deletes the surplus rows with their items. Added rows have no items yet, hence the
    // null check below; the table owns those it is given.
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    {
        for (int c = 0; c < static_cast<int>(rows[static_cast<std::size_t>(r)].size()); ++c)
        {
            const QString text =
                QString::fromStdString(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
            QTableWidgetItem* item = table->item(r, c);
            if (item == nullptr)
                table->setItem(r, c, new QTableWidgetItem(text));
            else if (item->text() != text)
                item->setText(text);
        }
    }
}
} // namespace

// Shows what Refresh read last and reads nothing new from the area. Before the first run there are
// no live figures, and the initial status text stays.
void CResultsWindow::ShowFigures()
{
    if (!m_pLive)
        return;
    m_pCharts->Update(m_history, m_pLive->Summary());
    m_pStatus->setText(QString::fromStdString(m_pLive->ProgressLine()));
    std::vector<std::vector<std::string>> figures;
    for (const auto& [name, value] : m_pLive->Rows())
        figures.push_back({name, value});
    Fill(m_pTable, figures);
    std::vector<std::vector<std::string>> checks;
    for (const Results::CheckSummary& check : m_pLive->Summary().checks)
        checks.push_back({check.name, std::to_string(check.passed), std::to_string(check.failed)});
    Fill(m_pChecks, checks);
    std::vector<std::vector<std::string>> failures;
    for (const Results::FailureCount& failure : m_pLive->Summary().failures)
        failures.push_back({Results::PhaseNameOf(failure), Results::CauseName(failure.cause),
                            std::to_string(failure.count), failure.example});
    Fill(m_pFailures, failures);
}

// Refresh may add a history point and may even switch to the area of a new run, so callers must
// use m_history, m_pArea and m_pLive only after this call.
std::optional<Results::CRunSummary> CResultsWindow::SummaryNow()
{
    Refresh();
    if (!m_pLive || !m_pArea)
        return std::nullopt;
    // A copy, so that the end time, name, server, type and exit code set below stay out of the
    // live figures.
    Results::CRunSummary summary = m_pLive->Summary();
    summary.run.endedAtMs = Results::WallMs();
    // gethostname may leave a name that was cut short without a terminator, so the last byte of
    // the zeroed buffer is kept from it.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    summary.run.name = name;
    // Without a profile, the server and type stay as the live summary has them.
    if (m_pProfile)
    {
        using namespace TesterSettings;
        summary.run.server = m_pProfile->GetProfileString(kSection, kServerIP) + ":" +
                             m_pProfile->GetProfileString(kSection, kServerPort);
        summary.run.type = LeadingNumber(m_pProfile->GetProfileString(kSection, kSetType), 99999);
    }
    // The verdict a headless run without thresholds gives: every phone started and none failed.
    Results::Outcome outcome;
    // With 10 copies, 9 started sets this, and so do 10 started with 1 in the Failed state.
    outcome.phonesMissing = summary.phonesStarted < summary.run.copies ||
                            summary.states[static_cast<std::size_t>(Results::PhoneState::Failed)] > 0;
    summary.exitCode = Results::ToInt(Results::Verdict(outcome));
    return summary;
}

std::string CResultsWindow::SaveReport(const std::string& path)
{
    // A summary also means that m_pArea and m_pLive are set, which the mosaic below relies on.
    const std::optional<Results::CRunSummary> summary = SummaryNow();
    std::string error = "No run yet: Start launches one.";
    if (summary)
    {
        // Built after SummaryNow, so the history includes the reading just taken.
        Results::CHtmlReport report(path, m_history);
        if (m_pProfile)
        {
            for (std::string_view key : TesterSettings::kReportedKeys)
                report.AddSetting(std::string(key),
                                  m_pProfile->GetProfileString(TesterSettings::kSection, key));
        }
        CMosaic mosaic;
        mosaic.Compose(*m_pArea, m_pLive->Hosts());
        report.SetMosaicPng(mosaic.ToPng().toStdString());
        // Replaces the message for a missing run; an empty error means success, both for the
        // status line and for the caller.
        error = report.Write(*summary).error;
    }
    m_pStatus->setText(QString::fromStdString(error.empty() ? "Report written to " + path : error));
    return error;
}

std::string CResultsWindow::SaveSummary(const std::string& path)
{
    const std::optional<Results::CRunSummary> summary = SummaryNow();
    // Follows the same rule as SaveReport: empty on success, otherwise the text that the status
    // line shows too.
    const std::string error =
        summary ? Results::CJsonOutput(path).Write(*summary).error : "No run yet: Start launches one.";
    m_pStatus->setText(QString::fromStdString(error.empty() ? "Summary written to " + path : error));
    return error;
}

// The error that `save` returns is not needed here, as it has already set the status line. An
// empty path, as from a cancelled dialog, leaves file and status untouched.
void CResultsWindow::SaveAs(const QString& title, const QString& filter,
                            std::string (CResultsWindow::*save)(const std::string&))
{
    const QString path = m_askPath ? m_askPath(this, title, filter)
                                   : QFileDialog::getSaveFileName(this, title, QString(), filter);
    if (!path.isEmpty())
        (this->*save)(path.toStdString());
}

} // namespace Tester
