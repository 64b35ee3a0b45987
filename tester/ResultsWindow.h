#pragma once
// CResultsWindow: the dialog's modeless Results window. It shows the live figures of the latest Start
// (phones by state, failures, updates per second, each phase's and each user step's percentiles, the
// users' checks) as charts over the run
// and as a table, refreshed once a second on the UI thread from the run's results area; each refresh
// is one point of the run's history, which the charts draw. The dialog has it follow each run from
// Start (FollowRun), shown or not, and closing it only hides it: the charts always cover the whole run.
#include "common/results/RunHistory.h"
#include "common/results/RunSummary.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CProfile;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;
namespace Results
{
class CResultsArea;
}

namespace Tester
{

class CClientProcesses;
class CLiveResults;
class CResultsCharts;

class CResultsWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 1000;

    // `processes` outlives the window (the dialog owns both).
    explicit CResultsWindow(CClientProcesses& processes, QWidget* parent = nullptr);
    ~CResultsWindow() override;

    // Reads the figures again and adds them to the history (the timer calls it once a second).
    void Refresh();
    // Keeps reading the figures from now on, once a second, whether the window is shown or not (the
    // dialog calls it at Start, so the history begins there).
    void FollowRun();
    QTableWidget* Table() const { return m_pTable; }
    QTableWidget* ChecksTable() const { return m_pChecks; } // the users' checks: name, passed, failed
    // The failures: phase, cause, count and the example text the phones kept.
    QTableWidget* FailuresTable() const { return m_pFailures; }
    CResultsCharts* Charts() const { return m_pCharts; }
    const Results::CRunHistory& History() const { return m_history; }

    // "Save report…" and "Save summary…": the run so far as the HTML report and the summary JSON a
    // headless run writes, its settings from `profile` (the dialog's; it outlives the window).
    void SetSettings(const CProfile* profile) { m_pProfile = profile; }
    // Writes them to `path`; the error that names the file, or empty. The status line says which.
    std::string SaveReport(const std::string& path);
    std::string SaveSummary(const std::string& path);
    // Where the buttons ask the user for a file (a save dialog unless a test answers in its place);
    // an empty answer saves nothing.
    using PathPrompt = std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;
    void SetPathPrompt(PathPrompt prompt) { m_askPath = std::move(prompt); }
    QPushButton* SaveReportButton() const { return m_pSaveReport; }
    QPushButton* SaveSummaryButton() const { return m_pSaveSummary; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The latest figures into the charts and the table.
    void ShowFigures();

    CClientProcesses& m_processes;
    // The live figures of the area they were made for: a new Start makes a new area.
    std::shared_ptr<Results::CResultsArea> m_pArea;
    std::unique_ptr<CLiveResults> m_pLive;
    Results::CRunHistory m_history; // of m_pArea's run
    QLabel* m_pStatus = nullptr;
    QTableWidget* m_pTable = nullptr;
    QTableWidget* m_pChecks = nullptr;
    QTableWidget* m_pFailures = nullptr;
    CResultsCharts* m_pCharts = nullptr;
    QTimer* m_pTimer = nullptr;

    // The run's summary now, as a headless run would end it; nullopt before any Start.
    std::optional<Results::CRunSummary> SummaryNow();
    // Asks where to save, then `save`s there.
    void SaveAs(const QString& title, const QString& filter,
                std::string (CResultsWindow::*save)(const std::string&));
    PathPrompt m_askPath;
    const CProfile* m_pProfile = nullptr;
    QPushButton* m_pSaveReport = nullptr;
    QPushButton* m_pSaveSummary = nullptr;
};

} // namespace Tester
