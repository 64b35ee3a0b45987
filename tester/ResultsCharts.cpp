/*
 * Builds a grid of eight charts once, then redraws them by replacing the data in the series and
 * bar sets they hold. The constructor stores charts and axes in arrays indexed by Kind, and the
 * Update methods find them through the same index, so all must exist before the first Update,
 * which the constructor itself runs on empty data. Update picks one set of sampled history points
 * for the line and area charts, while the histogram reads the latest summary and the failure bars
 * read the last point. Step lines are not fixed: they come and go with the steps found in the
 * history.
 */
#include "tester/ResultsCharts.h"

#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QHorizontalBarSeries>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPen>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace Tester
{

using namespace Results;

namespace
{
constexpr int kColumns = 2;
constexpr QSize kChartMinimum(380, 240);

// The size is passed along because a string_view need not end in a zero byte.
QString ToQ(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A round step near `raw`: 1, 2, 2.5 or 5 times a power of ten.
double RoundStep(double raw)
{
    // The power of ten at or below `raw`: 26 gives 10 and 0.7 gives 0.1. `raw` must be above zero
    // for the logarithm, which SetRoundRange ensures with its lower limit.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // The candidates rise, so the first to reach `raw` is the smallest that does: for 26, the
    // tries 10, 20 and 25 fall short and 50 is returned.
    for (double m : {1.0, 2.0, 2.5, 5.0})
    {
        if (m * power >= raw)
            return m * power;
    }
    // Reached when `raw` lies above 5 times the power: 7 gives 10.
    return 10 * power;
}

// An axis from 0 on about five round ticks up to `largest` or just above it; never a range of zero.
// Counts tick on whole numbers.
void SetRoundRange(QValueAxis* axis, double largest, bool counts = false)
{
    constexpr double kTicks = 5;
    // The lower limit keeps zero out of the logarithm in RoundStep and gives a chart without data
    // a range, 0 to 1 for counts.
    largest = std::max(largest, counts ? 1.0 : 1e-3);
    double step = RoundStep(largest / kTicks);
    // A largest count of 12 gives a raw step of 2.4, rounded to 2.5 and then up to 3, so the axis
    // runs from 0 to 12 in four steps.
    if (counts)
        step = std::max(1.0, std::ceil(step));
    // The step is at least a fifth of `largest`, so there are five steps at most. The small
    // subtraction keeps a quotient that rounding left just above a whole number from adding an
    // empty step. For 130 ms the step is 50, 2.6 becomes 3 and the axis ends at 150.
    const int steps = std::max(1, static_cast<int>(std::ceil(largest / step - 1e-9)));
    axis->setRange(0, steps * step);
    // Ticks stand at both ends, hence one more than the steps.
    axis->setTickCount(steps + 1);
}

// The series shown in `chart`, attached to its two axes.
void AddSeries(QChart* chart, QAbstractSeries* series, QAbstractAxis* x, QAbstractAxis* y)
{
    // The series must be in the chart before an axis can be attached to it, and the callers have
    // added both axes by then. The chart takes ownership of the series.
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}
} // namespace

QString CResultsCharts::WindowLineName()
{
    // The cast drops any fraction of a second from the label.
    return QStringLiteral("p95 of each %1 s").arg(static_cast<int>(kWindowSeconds));
}

CResultsCharts::CResultsCharts(QWidget* parent) : QWidget(parent)
{
    auto* grid = new QGridLayout(this);

    QChart* states = AddTimeChart(Kind::States, QStringLiteral("Phones by state"), QStringLiteral("phones"));
    for (std::size_t s = 0; s < kStateCount; ++s)
    {
        auto* area = new QAreaSeries();
        // Both edges are children of the area, so they are deleted with it. They start empty, and
        // UpdateStates refills them in place.
        area->setUpperSeries(new QLineSeries(area));
        area->setLowerSeries(new QLineSeries(area));
        area->setName(ToQ(kStateNames[s]));
        const QColor colour(QLatin1String(kStateColours[s]));
        area->setColor(colour);
        area->setBorderColor(colour.darker(120));
        // Index 0 is Kind::States, as 1 below is Kind::Updates: the arrays follow the order of the
        // enum, so reordering it would break these two.
        AddSeries(states, area, m_xAxes[0], m_yAxes[0]);
        m_stateAreas[s] = area;
    }

    QChart* updates =
        AddTimeChart(Kind::Updates, QStringLiteral("Updates per second"), QStringLiteral("updates/s"));
    m_pUpdates = new QLineSeries();
    m_pUpdates->setName(QStringLiteral("updates/s"));
    AddSeries(updates, m_pUpdates, m_xAxes[1], m_yAxes[1]);

    // Each pair ties a chart to the phase it draws. Update lists the same three pairs when it
    // refills them, so another percentile chart has to be added in both places.
    for (const auto& [kind, phase] :
         {std::pair{Kind::AppConfig, Phase::AppConfig},
          std::pair{Kind::ConnectToScreen, Phase::ConnectToScreen}, std::pair{Kind::Update, Phase::Update}})
    {
        const auto k = static_cast<std::size_t>(kind);
        QChart* chart = AddTimeChart(kind, ToQ(NameOf(phase)) + QStringLiteral(": p50, p95 and p99 so far"),
                                     QStringLiteral("ms"));
        for (std::size_t q = 0; q < kPercentileNames.size(); ++q)
        {
            auto* line = new QLineSeries();
            line->setName(QLatin1String(kPercentileNames[q]));
            line->setColor(QColor(QLatin1String(kPercentileColours[q])));
            AddSeries(chart, line, m_xAxes[k], m_yAxes[k]);
            m_percentiles[k][q] = line;
        }
        // Beside "so far": the p95 of each window alone, so a late slowdown shows.
        auto* window = new QLineSeries();
        window->setName(WindowLineName());
        // Entry 1 is the colour of the solid p95 line, so the dashes tell the two apart.
        QPen dashed{QColor(QLatin1String(kPercentileColours[1]))};
        dashed.setStyle(Qt::DashLine);
        dashed.setWidth(2);
        window->setPen(dashed);
        AddSeries(chart, window, m_xAxes[k], m_yAxes[k]);
        m_windowP95[k] = window;
    }

    // The two bar charts: categories along one axis, counts along the other.
    auto addBarChart = [this](Kind kind, const QString& title, QAbstractBarSeries* series, QBarSet* set,
                              QBarCategoryAxis* categories, QValueAxis* values, bool horizontal)
    {
        // No x axis is stored for a bar chart: m_xAxes keeps its null for that kind, which is how
        // Update knows to leave it out when it sets the seconds.
        auto* chart = new QChart();
        chart->setTitle(title);
        chart->legend()->hide();
        // The series takes ownership of the set; the members keep plain pointers to refill it.
        series->append(set);
        chart->addAxis(categories, horizontal ? Qt::AlignLeft : Qt::AlignBottom);
        chart->addAxis(values, horizontal ? Qt::AlignBottom : Qt::AlignLeft);
        AddSeries(chart, series, categories, values);
        m_charts[static_cast<std::size_t>(kind)] = chart;
        m_yAxes[static_cast<std::size_t>(kind)] = values;
    };
    m_pHistogramBars = new QBarSet(QStringLiteral("phones"));
    m_pHistogramBars->setColor(QColor(QStringLiteral("#43a047")));
    m_pHistogramAxis = new QBarCategoryAxis();
    // Twenty numbers do not fit under the bars: the chart's title gives the range instead.
    m_pHistogramAxis->setLabelsVisible(false);
    m_pHistogramAxis->setTitleVisible(false);
    auto* histogramCounts = new QValueAxis();
    histogramCounts->setTitleText(QStringLiteral("phones"));
    // Labels without decimals fit because UpdateHistogram scales this axis as counts, which keeps
    // its ticks on whole numbers.
    histogramCounts->setLabelFormat(QStringLiteral("%.0f"));
    auto* histogram = new QBarSeries();
    histogram->setBarWidth(0.95);
    addBarChart(Kind::Histogram, QString(), histogram, m_pHistogramBars, m_pHistogramAxis, histogramCounts,
                false);

    m_pFailureBars = new QBarSet(QStringLiteral("failures"));
    m_pFailureBars->setColor(QColor(QStringLiteral("#e53935")));
    m_pFailureAxis = new QBarCategoryAxis();
    m_pFailureValues = new QValueAxis();
    m_pFailureValues->setTitleText(QStringLiteral("failures so far"));
    m_pFailureValues->setLabelFormat(QStringLiteral("%.0f"));
    addBarChart(Kind::Failures, QStringLiteral("Failures by cause"), new QHorizontalBarSeries(),
                m_pFailureBars, m_pFailureAxis, m_pFailureValues, true);

    // Starts without lines, since the steps are known only from the points of a run; UpdateSteps
    // adds them.
    AddTimeChart(Kind::Steps, QStringLiteral("Steps of the users: p95 so far"), QStringLiteral("ms"));

    for (int k = 0; k < kKindCount; ++k)
    {
        // The view takes ownership of the chart, so every entry of m_charts must be filled by now.
        // The grid fills row by row: Histogram, number 5, lands in row 2, column 1, both counted
        // from 0.
        auto* view = new QChartView(m_charts[static_cast<std::size_t>(k)], this);
        view->setRenderHint(QPainter::Antialiasing);
        view->setMinimumSize(kChartMinimum);
        grid->addWidget(view, k / kColumns, k % kColumns);
    }
    // Comes last because it uses the series, sets and axes made above. Empty data gives each value
    // axis its smallest range and hides the states in the legend.
    Update(CRunHistory(), CRunSummary());
}

// Stores the chart and both axes under the index of `kind` but adds no series; callers attach
// those afterwards to the stored axes.
QChart* CResultsCharts::AddTimeChart(Kind kind, const QString& title, const QString& yTitle)
{
    const auto k = static_cast<std::size_t>(kind);
    auto* chart = new QChart();
    chart->setTitle(title);
    chart->legend()->setAlignment(Qt::AlignRight);
    m_xAxes[k] = new QValueAxis();
    m_xAxes[k]->setTitleText(QStringLiteral("elapsed seconds"));
    m_xAxes[k]->setLabelFormat(QStringLiteral("%.0f"));
    m_yAxes[k] = new QValueAxis();
    m_yAxes[k]->setTitleText(yTitle);
    m_yAxes[k]->setLabelFormat(QStringLiteral("%g"));
    chart->addAxis(m_xAxes[k], Qt::AlignBottom);
    chart->addAxis(m_yAxes[k], Qt::AlignLeft);
    m_charts[k] = chart;
    return chart;
}

void CResultsCharts::Update(const CRunHistory& history, const CRunSummary& latest)
{
    // Sampled once, so that the lines and areas drawn from the points show the same moments.
    const std::vector<std::size_t> indices = SampledIndices(history.Points().size(), kMaxPoints);
    // The last sampled point sets the end of every time axis, or 0 when there is no point.
    const double lastSecond = indices.empty() ? 0 : history.Points()[indices.back()].elapsedSeconds;
    for (std::size_t k = 0; k < kKindCount; ++k)
    {
        // Seconds are scaled as counts so that the labels, which have no decimals, match their
        // ticks: a step of 2.5 would otherwise be shown rounded.
        if (m_xAxes[k] != nullptr)
            SetRoundRange(m_xAxes[k], lastSecond, true);
    }
    UpdateStates(history, indices);

    QList<QPointF> rate;
    double fastest = 0;
    for (std::size_t i : indices)
    {
        const HistoryPoint& p = history.Points()[i];
        rate.append({p.elapsedSeconds, p.updatesPerSecond});
        fastest = std::max(fastest, p.updatesPerSecond);
    }
    m_pUpdates->replace(rate);
    SetRoundRange(m_yAxes[static_cast<std::size_t>(Kind::Updates)], fastest);

    UpdatePercentiles(Kind::AppConfig, Phase::AppConfig, history, indices);
    UpdatePercentiles(Kind::ConnectToScreen, Phase::ConnectToScreen, history, indices);
    UpdatePercentiles(Kind::Update, Phase::Update, history, indices);
    UpdateHistogram(latest.phases[Index(Phase::ConnectToScreen)]);
    UpdateFailures(history);
    UpdateSteps(history, indices);
}

void CResultsCharts::UpdateSteps(const CRunHistory& history, const std::vector<std::size_t>& indices)
{
    const auto k = static_cast<std::size_t>(Kind::Steps);
    // Gathered by step name before any line is touched, so that the loop below can compare
    // m_stepLines with the full set of steps.
    std::map<std::string, QList<QPointF>> lines;
    double slowest = 0;
    for (std::size_t i : indices)
    {
        const HistoryPoint& p = history.Points()[i];
        for (const auto& [step, percentiles] : p.steps)
        {
            // The entry is made before the count is checked, so a step without samples still gets
            // an empty line and is not taken for one of another run.
            QList<QPointF>& line = lines[step];
            if (percentiles.count == 0)
                continue;
            line.append({p.elapsedSeconds, percentiles.p95Ms});
            slowest = std::max(slowest, percentiles.p95Ms);
        }
    }
    // A line a step of this run: those of another run go.
    for (auto it = m_stepLines.begin(); it != m_stepLines.end();)
    {
        if (lines.count(it->first) != 0)
        {
            ++it;
            continue;
        }
        // removeSeries hands ownership back, so the line has to be deleted here. erase returns the
        // next iterator, which is why the loop header does not advance.
        m_charts[k]->removeSeries(it->second);
        delete it->second;
        it = m_stepLines.erase(it);
    }
    for (auto& [step, points] : lines)
    {
        // A reference into the map: a new step yields a null pointer, and the assignment below
        // stores the new line under that name.
        QLineSeries*& line = m_stepLines[step];
        if (line == nullptr)
        {
            line = new QLineSeries();
            line->setName(QString::fromStdString(StepPhaseName(step)));
            AddSeries(m_charts[k], line, m_xAxes[k], m_yAxes[k]);
        }
        line->replace(points);
    }
    SetRoundRange(m_yAxes[k], slowest);
}

void CResultsCharts::UpdateStates(const CRunHistory& history, const std::vector<std::size_t>& indices)
{
    // For each sampled point, the phones in the states handled so far. With 3, 2 and 5 phones in
    // three states, the bands run from 0 to 3, 3 to 5 and 5 to 10.
    std::vector<double> below(indices.size(), 0.0);
    double most = 0;
    for (std::size_t s = 0; s < kStateCount; ++s)
    {
        QList<QPointF> lower;
        QList<QPointF> upper;
        bool any = false;
        for (std::size_t k = 0; k < indices.size(); ++k)
        {
            const HistoryPoint& p = history.Points()[indices[k]];
            const double n = static_cast<double>(p.states[s]);
            any = any || n > 0;
            // The lower edge must be taken before this state's count is added, so that the band
            // rests on the one before it.
            lower.append({p.elapsedSeconds, below[k]});
            below[k] += n;
            upper.append({p.elapsedSeconds, below[k]});
            most = std::max(most, below[k]);
        }
        m_stateAreas[s]->lowerSeries()->replace(lower);
        m_stateAreas[s]->upperSeries()->replace(upper);
        // A state no phone has been in stays out of the legend.
        for (QLegendMarker* marker : GetChart(Kind::States)->legend()->markers(m_stateAreas[s]))
            marker->setVisible(any);
    }
    SetRoundRange(m_yAxes[static_cast<std::size_t>(Kind::States)], most, true);
}

// `kind` must be one of the three charts the constructor gave percentile lines; the entries of the
// other kinds are null.
void CResultsCharts::UpdatePercentiles(Kind kind, Phase phase, const CRunHistory& history,
                                       const std::vector<std::size_t>& indices)
{
    const auto k = static_cast<std::size_t>(kind);
    std::array<QList<QPointF>, 3> lines;
    double slowest = 0;
    for (std::size_t i : indices)
    {
        const HistoryPoint& p = history.Points()[i];
        const PhasePercentiles& phases = p.phases[Index(phase)];
        // Before the first sample the percentiles mean nothing: no point rather than a false zero.
        if (phases.count == 0)
            continue;
        lines[0].append({p.elapsedSeconds, phases.p50Ms});
        lines[1].append({p.elapsedSeconds, phases.p95Ms});
        lines[2].append({p.elapsedSeconds, phases.p99Ms});
        // The axis has to cover all three lines and, further down, the windows too, since a single
        // slow window can have a p95 above every figure of the run so far.
        slowest = std::max({slowest, phases.p50Ms, phases.p95Ms, phases.p99Ms});
    }
    for (std::size_t q = 0; q < lines.size(); ++q)
        m_percentiles[k][q]->replace(lines[q]);
    QList<QPointF> windows;
    // These points are not sampled and sit at the end of their window. A window without samples
    // adds none, so the line joins its neighbours directly.
    for (const WindowPoint& w : history.Windows())
    {
        const PhasePercentiles& phases = w.phases[Index(phase)];
        if (phases.count == 0)
            continue;
        windows.append({w.endSeconds, phases.p95Ms});
        slowest = std::max(slowest, phases.p95Ms);
    }
    m_windowP95[k]->replace(windows);
    SetRoundRange(m_yAxes[k], slowest);
}

void CResultsCharts::UpdateHistogram(const CHistogram& histogram)
{
    const HistogramBins bins = LinearBins(histogram, kHistogramBins);
    QStringList edges;
    QList<qreal> counts;
    double most = 0;
    for (std::size_t b = 0; b < bins.counts.size(); ++b)
    {
        // The number only tells the hidden categories apart, one for each bar.
        edges.append(QString::number(b));
        counts.append(static_cast<qreal>(bins.counts[b]));
        most = std::max(most, static_cast<double>(bins.counts[b]));
    }
    // The bins are in microseconds, the title in milliseconds: 20 bins of 5000 starting at 120000
    // read as 120 to 220 ms.
    const double lowMs = bins.lowUs / 1000.0;
    const double highMs = (bins.lowUs + bins.widthUs * static_cast<double>(bins.counts.size())) / 1000.0;
    QString title = QStringLiteral("connect_to_screen: how it spreads so far");
    if (!bins.counts.empty())
        title = QStringLiteral("connect_to_screen so far: %1 to %2 ms")
                    .arg(QString::number(lowMs, 'g', 4), QString::number(highMs, 'g', 4));
    GetChart(Kind::Histogram)->setTitle(title);
    // append adds to what the set already holds, so the former bars are removed first.
    if (m_pHistogramBars->count() > 0)
        m_pHistogramBars->remove(0, m_pHistogramBars->count());
    m_pHistogramBars->append(counts);
    m_pHistogramAxis->setCategories(edges);
    SetRoundRange(m_yAxes[static_cast<std::size_t>(Kind::Histogram)], most, true);
}

void CResultsCharts::UpdateFailures(const CRunHistory& history)
{
    QStringList causes;
    QList<qreal> counts;
    double most = 0;
    // The counts come from the very last point, as they are totals so far. An empty history has no
    // last point to read; the lists then stay empty and the old bars are cleared.
    if (!history.Empty())
    {
        for (const auto& [cause, n] : history.Points().back().failuresByCause)
        {
            causes.append(QString::fromStdString(cause));
            counts.append(static_cast<qreal>(n));
            most = std::max(most, static_cast<double>(n));
        }
    }
    if (m_pFailureBars->count() > 0)
        m_pFailureBars->remove(0, m_pFailureBars->count());
    m_pFailureBars->append(counts);
    m_pFailureAxis->setCategories(causes);
    // The same axis that m_yAxes holds for Kind::Failures.
    SetRoundRange(m_pFailureValues, most, true);
}

} // namespace Tester
