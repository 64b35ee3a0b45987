/*
 * Follows the latest run once a second and shows it as charts, a table and a status line. The
 * first showing starts a timer that is not stopped again; each tick calls Refresh, which picks up
 * a new run's results area, reads its figures and adds a point to the history. Drawing is
 * separate, in ShowFigures, and is skipped while the window is hidden.
 */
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

// Qt::Window makes this a window of its own although it has a parent, which still deletes it. The
// timer is only prepared here; showEvent starts it.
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
    // Lets the charts grow with the window; below their minimum size the area scrolls instead.
    chartsArea->setWidgetResizable(true);
    auto* tabs = new QTabWidget(this);
    tabs->addTab(chartsArea, QStringLiteral("Charts"));
    tabs->addTab(m_pTable, QStringLiteral("Figures"));
    layout->addWidget(m_pStatus);
    layout->addWidget(tabs);
    resize(900, 720);

    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(kRefreshMs);
    connect(m_pTimer, &QTimer::timeout, this, &CResultsWindow::Refresh);
}

// Defined here because the header only declares CLiveResults, and unique_ptr needs the complete
// type to delete it.
CResultsWindow::~CResultsWindow() = default;

void CResultsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once shown, the window follows the run even while hidden, so its charts hold the whole run.
    if (!m_pTimer->isActive())
    {
        m_pTimer->start();
        // Reads at once rather than after the first interval. Later showings only draw, so
        // reopening the window adds no extra point to the history.
        Refresh();
    }
    else
        ShowFigures();
}

void CResultsWindow::Refresh()
{
    std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    if (!area)
        return;
    // A different pointer means a new Start. Holding m_pArea keeps the old area alive, so a new
    // one cannot reuse its address and pass for the same run.
    if (area != m_pArea)
    {
        m_pArea = area;
        Results::RunInfo run;
        run.copies = area->GetSlotCount();
        // The start is known in wall time but elapsed time is measured on the monotonic clock, so
        // the age is carried over: a run begun 3000 ms ago gets a start 3000000000 ns before now.
        run.startedAtMs = area->Header().createdWallMs;
        // Elapsed time counts from the Start that made the area, not from when this window saw it.
        const std::int64_t sinceStartNs = (Results::WallMs() - run.startedAtMs) * 1000000;
        m_pLive = std::make_unique<CLiveResults>(m_processes, run, Results::MonotonicNs() - sinceStartNs);
        m_history = Results::CRunHistory();
    }
    // Without a successful read no point is added and the display stays as it is.
    if (!m_pLive->Refresh())
        return;
    m_history.Add(m_pLive->ElapsedSeconds(), m_pLive->Summary(), m_pLive->UpdatesPerSecond());
    if (isVisible())
        ShowFigures();
}

void CResultsWindow::ShowFigures()
{
    // Before the first run there is nothing to draw, and the status keeps its initial text.
    if (!m_pLive)
        return;
    m_pCharts->Update(m_history, m_pLive->Summary());
    m_pStatus->setText(QString::fromStdString(m_pLive->ProgressLine()));
    const auto rows = m_pLive->Rows();
    m_pTable->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    {
        for (int c = 0; c < 2; ++c)
        {
            const QString text = QString::fromStdString(c == 0 ? rows[r].first : rows[r].second);
            QTableWidgetItem* item = m_pTable->item(r, c);
            // Rows just added have no items yet; the table owns the ones set here, and later
            // refreshes reuse them.
            if (item == nullptr)
                m_pTable->setItem(r, c, new QTableWidgetItem(text));
            else if (item->text() != text)
                item->setText(text);
        }
    }
}
