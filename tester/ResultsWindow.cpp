#include "tester/ResultsWindow.h"

#include "common/results/ResultsArea.h"
#include "tester/ClientProcesses.h"
#include "tester/LiveResults.h"
#include "tester/ResultsCharts.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace Tester
{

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
    m_pCharts = new CResultsCharts();
    auto* chartsArea = new QScrollArea();
    chartsArea->setWidget(m_pCharts);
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
    resize(900, 720);

    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(kRefreshMs);
    connect(m_pTimer, &QTimer::timeout, this, &CResultsWindow::Refresh);
}

CResultsWindow::~CResultsWindow() = default;

void CResultsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once shown, the window follows the run even while hidden, so its charts hold the whole run.
    if (!m_pTimer->isActive())
        FollowRun();
    else
        ShowFigures();
}

void CResultsWindow::FollowRun()
{
    if (!m_pTimer->isActive())
        m_pTimer->start();
    Refresh();
}

void CResultsWindow::Refresh()
{
    std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    if (!area)
        return;
    if (area != m_pArea)
    {
        m_pArea = area;
        Results::RunInfo run;
        run.copies = area->GetSlotCount();
        run.startedAtMs = area->Header().createdWallMs;
        // Elapsed time counts from the Start that made the area, not from when this window saw it.
        const std::int64_t sinceStartNs = (Results::WallMs() - run.startedAtMs) * 1000000;
        m_pLive = std::make_unique<CLiveResults>(m_processes, run, Results::MonotonicNs() - sinceStartNs);
        m_history = Results::CRunHistory();
    }
    if (!m_pLive->Refresh())
        return;
    m_history.Add(m_pLive->ElapsedSeconds(), m_pLive->Summary(), m_pLive->UpdatesPerSecond());
    if (isVisible())
        ShowFigures();
}

namespace
{
// Sets a table's rows to `rows`, touching only the cells whose text changed.
void Fill(QTableWidget* table, const std::vector<std::vector<std::string>>& rows)
{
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

} // namespace Tester
