#pragma once
// CResultsCharts: the Results window's live charts (Qt Charts), drawn from the run's history, the
// once-a-second figures the table shows, and its latest summary: phones by state over time as stacked
// areas, updates per second, p50 / p95 / p99 so far of appconfig, connect_to_screen and update, how
// connect_to_screen spreads (a histogram of the summary so far), failures by cause and the p95 so far
// of each step of the users' script, a line a step. UI thread only.
#include "common/results/RunHistory.h"

#include <QWidget>

#include <array>
#include <map>
#include <string>

class QAreaSeries;
class QBarCategoryAxis;
class QBarSet;
class QChart;
class QLineSeries;
class QValueAxis;

namespace Tester
{

class CResultsCharts : public QWidget
{
    Q_OBJECT
public:
    enum class Kind
    {
        States,
        Updates,
        AppConfig,
        ConnectToScreen,
        Update,
        Histogram,
        Failures,
        Steps
    };
    static constexpr int kKindCount = 8;
    // Points drawn per line at most: a run of hours is drawn from a sample of its seconds.
    static constexpr std::size_t kMaxPoints = 600;
    static constexpr int kHistogramBins = 20;

    explicit CResultsCharts(QWidget* parent = nullptr);

    // Draws every chart again for `history` and `latest`, the summary as of its last point.
    void Update(const Results::CRunHistory& history, const Results::CRunSummary& latest);
    QChart* GetChart(Kind kind) const { return m_charts[static_cast<std::size_t>(kind)]; }
    // The line of each percentile chart that gives the p95 of each window of the run alone.
    static QString WindowLineName();

private:
    // A chart with a value axis at the bottom (seconds) and one at the left, shown in a view of its own.
    QChart* AddTimeChart(Kind kind, const QString& title, const QString& yTitle);
    void UpdateStates(const Results::CRunHistory& history, const std::vector<std::size_t>& indices);
    void UpdatePercentiles(Kind kind, Results::Phase phase, const Results::CRunHistory& history,
                           const std::vector<std::size_t>& indices);
    void UpdateHistogram(const Results::CHistogram& histogram);
    void UpdateFailures(const Results::CRunHistory& history);
    void UpdateSteps(const Results::CRunHistory& history, const std::vector<std::size_t>& indices);

    std::array<QChart*, kKindCount> m_charts{};
    std::array<QValueAxis*, kKindCount> m_xAxes{};
    std::array<QValueAxis*, kKindCount> m_yAxes{};
    // Each state's band: its upper edge is the phones in it and in the states before it.
    std::array<QAreaSeries*, Results::kStateCount> m_stateAreas{};
    QLineSeries* m_pUpdates = nullptr;
    // p50, p95, p99 of each percentile chart, by Kind.
    std::array<std::array<QLineSeries*, 3>, kKindCount> m_percentiles{};
    std::array<QLineSeries*, kKindCount> m_windowP95{}; // the p95 of each window, by Kind
    QBarSet* m_pHistogramBars = nullptr;
    QBarCategoryAxis* m_pHistogramAxis = nullptr;
    QBarSet* m_pFailureBars = nullptr;
    QBarCategoryAxis* m_pFailureAxis = nullptr;
    QValueAxis* m_pFailureValues = nullptr;
    std::map<std::string, QLineSeries*> m_stepLines; // the p95 so far of each step, by its name
};

} // namespace Tester
