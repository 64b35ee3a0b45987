// The Results window's charts on Qt's offscreen platform, fed a run's history as the window feeds
// them: every chart has its series with points, and the points are the figures of the history.
#include "tester/ResultsCharts.h"
#include "common/results/PhoneRecorder.h"
#include "tester/ClientProcesses.h"
#include "tester/ResultsWindow.h"

#include <QAbstractBarSeries>
#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDir>
#include <QLineSeries>
#include <QTableWidget>
#include <QTest>

#include <numeric>

using namespace Tester;

using namespace Results;
using Kind = CResultsCharts::Kind;

namespace
{
// More than the 170 shown and 20 failed at the peak, so ten phones are still waiting at the end
// and the waiting count never drops below zero.
constexpr int kPhones = 200;
// Long enough for both ramps to level off (failures at second 20, shown phones at second 22) and
// for the open step, which starts at second 10, to get a line of its own. The tests derive their
// point counts from this value.
constexpr int kSeconds = 30;

// The run up to second t: phones go from waiting to shown, some fail, every phase gains samples
// from second 1 on.
CRunSummary SoFar(int t)
{
    // Everything is computed from t alone, so a test can call this again and get the figures that
    // went into the history. At t = 5 it gives 40 shown, 5 failed and 155 waiting.
    CRunSummary summary;
    summary.phonesStarted = kPhones;
    const auto shown = static_cast<std::uint64_t>(std::min(170, t * 8));
    const auto failed = static_cast<std::uint64_t>(std::min(20, t));
    summary.states[Index(PhoneState::Shown)] = shown;
    summary.states[Index(PhoneState::Failed)] = failed;
    summary.states[Index(PhoneState::Waiting)] = kPhones - shown - failed;
    // The samples are cumulative: second t holds those of seconds 1 to t, one more per phase than
    // the second before. At t = 0 the loop does not run, which gives the charts a point without
    // percentiles.
    for (int s = 1; s <= t; ++s)
    {
        // Times are in microseconds, while the charts and tables show milliseconds: second 1
        // records 2100, which is 2.1 ms.
        summary.phases[Index(Phase::AppConfig)].Record(static_cast<std::uint64_t>(2000 + 100 * s));
        summary.phases[Index(Phase::ConnectToScreen)].Record(static_cast<std::uint64_t>(50'000 + 3000 * s));
        summary.phases[Index(Phase::Update)].Record(static_cast<std::uint64_t>(800 + 10 * s), 5);
    }
    // The users' steps: search from the first second, open from the tenth.
    for (int s = 1; s <= t; ++s)
    {
        // A fresh summary with a single sample is added each second under the same name. The steps
        // chart is expected to show one line per name, so AddStep has to merge them rather than
        // append.
        StepSummary search{"search", {}, 0};
        search.histogram.Record(static_cast<std::uint64_t>(100'000 + 1000 * s));
        summary.AddStep(search);
        if (s >= 10)
        {
            StepSummary open{"open", {}, 0};
            open.histogram.Record(40'000);
            summary.AddStep(open);
        }
    }
    // Failures are split so that both parts add up to the failed count in spite of the integer
    // division: 20 gives 15 refusals with 403 and 5 refused connections. Below four failures the
    // second part would be zero, so no entry is made for it.
    if (failed > 0)
    {
        summary.failures.push_back({Phase::AppConfig, {Cause::Http, 403}, failed - failed / 4, "403"});
        if (failed / 4 > 0)
            summary.failures.push_back(
                {Phase::ControlConnect, {Cause::ConnectRefused, 0}, failed / 4, "refused"});
    }
    return summary;
}

CRunHistory HistoryOfTheRun()
{
    CRunHistory history;
    // Both ends are included, which gives kSeconds + 1 points, and the point at index t is second
    // t. The last argument repeats the shown-phones formula of SoFar, so change the two together;
    // it levels off at 6 * 170 = 1020.
    for (int t = 0; t <= kSeconds; ++t)
        history.Add(t, SoFar(t), 6.0 * std::min(170, t * 8));
    return history;
}

int PointsOf(QAbstractSeries* series)
{
    // An area has no points of its own, so its upper edge is counted.
    if (auto* area = qobject_cast<QAreaSeries*>(series))
        return static_cast<int>(area->upperSeries()->count());
    if (auto* line = qobject_cast<QXYSeries*>(series))
        return static_cast<int>(line->count());
    // Counts the bars of the first set, not their heights: a bar of height zero still counts as a
    // point. The empty check comes first because first() must not be called on an empty list.
    if (auto* bars = qobject_cast<QAbstractBarSeries*>(series))
        return bars->barSets().isEmpty() ? 0 : static_cast<int>(bars->barSets().first()->count());
    // A series of another type counts as empty, so it cannot help a chart pass the test for
    // points.
    return 0;
}

QAreaSeries* Band(CResultsCharts& charts, PhoneState state)
{
    // Bands are found by the state's display name, not by position, so the tests do not depend on
    // the order of the series. The series stays owned by the chart.
    for (QAbstractSeries* series : charts.GetChart(Kind::States)->series())
    {
        // The length is passed along with the data, so the name need not end in a zero byte.
        if (series->name() == QString::fromUtf8(NameOf(state).data(), NameOf(state).size()))
            return qobject_cast<QAreaSeries*>(series);
    }
    return nullptr;
}

// Gives null both when no series has the name and when the one that has it is not a line, so
// callers check the result before using it.
QLineSeries* Line(CResultsCharts& charts, Kind kind, const QString& name)
{
    for (QAbstractSeries* series : charts.GetChart(kind)->series())
    {
        if (series->name() == name)
            return qobject_cast<QLineSeries*>(series);
    }
    return nullptr;
}

QBarSet* Bars(CResultsCharts& charts, Kind kind)
{
    // value(0) gives null for a chart without series, and qobject_cast passes null on, so an empty
    // chart ends in a null result rather than a crash.
    auto* series = qobject_cast<QAbstractBarSeries*>(charts.GetChart(kind)->series().value(0));
    return series && !series->barSets().isEmpty() ? series->barSets().first() : nullptr;
}
} // namespace

// Each test builds its own charts or window, so they share no drawn state. What they do share is
// the process-wide phone recorder, which the two window tests attach to their run's area and
// detach again at the end.
class ResultsChartsTest : public QObject
{
    Q_OBJECT
private slots:
    void everyChartHasSeriesWithPoints()
    {
        CResultsCharts charts;
        charts.Update(HistoryOfTheRun(), SoFar(kSeconds));
        // Goes through the kinds by number, which relies on their values running from 0 to
        // kKindCount - 1 without gaps.
        for (int k = 0; k < CResultsCharts::kKindCount; ++k)
        {
            QChart* chart = charts.GetChart(static_cast<Kind>(k));
            QVERIFY(chart != nullptr);
            int points = 0;
            for (QAbstractSeries* series : chart->series())
                points += PointsOf(series);
            QVERIFY2(points > 0, qPrintable(chart->title()));
        }
        // Drawn, too: the states chart's picture is not one flat colour.
        charts.resize(900, 1000);
        charts.show();
        QVERIFY(QTest::qWaitForWindowExposed(&charts));
        const QImage picture = charts.findChildren<QChartView*>().first()->grab().toImage();
        // Two places at half height are compared with the corner, and one differing is enough,
        // because a single spot could happen to match the background.
        QVERIFY(picture.pixel(picture.width() / 2, picture.height() / 2) != picture.pixel(2, 2) ||
                picture.pixel(picture.width() / 3, picture.height() / 2) != picture.pixel(2, 2));
    }

    void statesStackUpToEveryPhone()
    {
        CResultsCharts charts;
        const CRunHistory history = HistoryOfTheRun();
        charts.Update(history, SoFar(kSeconds));
        QAreaSeries* waiting = Band(charts, PhoneState::Waiting);
        QAreaSeries* shown = Band(charts, PhoneState::Shown);
        QAreaSeries* failed = Band(charts, PhoneState::Failed);
        // QVERIFY leaves the test when a band is missing, so the code below may use all three
        // pointers.
        QVERIFY(waiting && shown && failed);
        QCOMPARE(failed->upperSeries()->count(), kSeconds + 1);
        for (int t = 0; t <= kSeconds; ++t)
        {
            const HistoryPoint& p = history.Points()[static_cast<std::size_t>(t)];
            // Each band lies on the one before it, and the top one reaches every phone.
            QCOMPARE(shown->lowerSeries()->at(t).y(), waiting->upperSeries()->at(t).y());
            // The relative comparison of doubles needs an exact match when zero is expected, as at
            // second 0. Whole numbers this small subtract exactly, so it holds. At second 5 the
            // band runs from 155 to 195, a height of 40.
            QCOMPARE(shown->upperSeries()->at(t).y() - shown->lowerSeries()->at(t).y(),
                     static_cast<double>(p.states[Index(PhoneState::Shown)]));
            QCOMPARE(failed->upperSeries()->at(t).y(), static_cast<double>(kPhones));
            QCOMPARE(failed->upperSeries()->at(t).x(), static_cast<double>(t));
        }
    }

    void linesAndBarsShowTheFigures()
    {
        CResultsCharts charts;
        const CRunHistory history = HistoryOfTheRun();
        const CRunSummary latest = SoFar(kSeconds);
        charts.Update(history, latest);

        QLineSeries* rate = Line(charts, Kind::Updates, QStringLiteral("updates/s"));
        QVERIFY(rate);
        // The rate has a point for second 0 too, so this line is one point longer than the
        // percentile lines below.
        QCOMPARE(rate->count(), kSeconds + 1);
        QCOMPARE(rate->at(kSeconds).y(), history.Points().back().updatesPerSecond);

        for (const auto& [kind, phase] : {std::pair{Kind::AppConfig, Phase::AppConfig},
                                          std::pair{Kind::ConnectToScreen, Phase::ConnectToScreen},
                                          std::pair{Kind::Update, Phase::Update}})
        {
            QLineSeries* p50 = Line(charts, kind, QStringLiteral("p50"));
            QLineSeries* p99 = Line(charts, kind, QStringLiteral("p99"));
            QVERIFY(p50 && p99 && Line(charts, kind, QStringLiteral("p95")));
            // Second 0 has no samples yet: its percentiles are left out, not drawn as zero.
            QCOMPARE(p50->count(), kSeconds);
            // Because second 0 is left out, index i of a percentile line is second i + 1, and the
            // last second sits at index kSeconds - 1.
            QCOMPARE(p50->at(0).x(), 1.0);
            const PhasePercentiles& last = history.Points().back().phases[Index(phase)];
            QCOMPARE(p50->at(kSeconds - 1).y(), last.p50Ms);
            QCOMPARE(p99->at(kSeconds - 1).y(), last.p99Ms);
            // Beside them, the p95 of each 10 s window alone, at the window's end.
            QLineSeries* windows = Line(charts, kind, CResultsCharts::WindowLineName());
            QVERIFY(windows);
            // Built from the history by the same rule the chart must follow: windows without
            // samples of this phase are skipped, and order counts in the comparison.
            QList<QPointF> expected;
            for (const WindowPoint& w : history.Windows())
                if (w.phases[Index(phase)].count > 0)
                    expected.append({w.endSeconds, w.phases[Index(phase)].p95Ms});
            // Without this check two empty lists would compare equal and the test would prove
            // nothing.
            QVERIFY(!expected.isEmpty());
            QCOMPARE(windows->points(), expected);
        }

        // Every connect_to_screen sample is in a bar.
        QBarSet* histogram = Bars(charts, Kind::Histogram);
        QVERIFY(histogram);
        QCOMPARE(histogram->count(), CResultsCharts::kHistogramBins);
        double inBars = 0;
        for (int b = 0; b < histogram->count(); ++b)
            inBars += histogram->at(b);
        // SoFar records one such sample a second, so the bars must add up to 30. A sample lost at
        // the edge of the first or last bin would show here.
        QCOMPARE(inBars, static_cast<double>(latest.phases[Index(Phase::ConnectToScreen)].Count()));

        QBarSet* failures = Bars(charts, Kind::Failures);
        QVERIFY(failures);
        // The causes label the vertical axis, and a category's position is the index of its bar,
        // so the names are checked before the values.
        auto* causes =
            qobject_cast<QBarCategoryAxis*>(charts.GetChart(Kind::Failures)->axes(Qt::Vertical).value(0));
        QVERIFY(causes);
        QCOMPARE(causes->categories(), QStringList({"connect_refused", "http_403"}));
        // From 20 failures: 20 / 4 = 5 refused connections, and the remaining 15 are 403 answers.
        QCOMPARE(failures->at(0), 5.0);
        QCOMPARE(failures->at(1), 15.0);
    }

    // Each step of the users is a line of the steps chart, from its first sample on.
    void everyStepIsALineOfItsP95()
    {
        CResultsCharts charts;
        charts.Update(HistoryOfTheRun(), SoFar(kSeconds));
        QLineSeries* search = Line(charts, Kind::Steps, QStringLiteral("step:search"));
        QLineSeries* open = Line(charts, Kind::Steps, QStringLiteral("step:open"));
        QVERIFY(search != nullptr && open != nullptr);
        QCOMPARE(search->count(), kSeconds);
        // Open has samples from second 10 to 30, which is 21 points; the nine seconds before have
        // none and are left out.
        QCOMPARE(open->count(), kSeconds - 9);
        QCOMPARE(open->at(0).x(), 10.0);
        // The histogram answers in microseconds and the chart draws milliseconds, hence the
        // division by 1000.
        QVERIFY(std::abs(search->at(search->count() - 1).y() -
                         SoFar(kSeconds).FindStep("search")->histogram.PercentileUs(0.95) / 1000) < 1e-9);
        // Exactly one line for each step name, however many times the step was added.
        QCOMPARE(charts.GetChart(Kind::Steps)->series().size(), 2);
    }

    // The window reads a scripted run's area: the steps among the figures as phases, the checks in a
    // table of their own.
    void theWindowShowsTheUsersStepsAndChecks()
    {
        // The paths do not exist and no client is started here: the test itself plays the phone by
        // writing into the results area.
        CClientProcesses processes("/nonexistent/orva", "/nonexistent/ORVA.ini", true,
                                   QDir::tempPath().toStdString());
        std::shared_ptr<CResultsArea> area = CResultsArea::Create(2, ScriptRegions::PerPhone);
        QVERIFY(area != nullptr);
        processes.BeginRun(area);
        CPhoneRecorder& phone = CPhoneRecorder::Get();
        // Opens the area a second time by its name, so the window has to find the figures through
        // the shared area and not through the recorder's own object.
        phone.AttachTo(CResultsArea::Open(area->GetName()), 1);
        ScriptSlot& script = phone.Script();
        ScriptSlotWriter::Record(script.steps[ScriptSlotWriter::StepIndex(script, "search")], 120'000);
        // Looking up the same check name twice must give the same index: the table below is
        // expected to have one row with 3 passed and 1 failed, not two rows.
        script.checkPassed[ScriptSlotWriter::CheckIndex(script, "six items")].store(3);
        script.checkFailed[ScriptSlotWriter::CheckIndex(script, "six items")].store(1);
        // Only the iteration count is set. The failed check above does not make an iteration fail,
        // so the figure reads 4 with 0 failed.
        script.iterations.store(4);

        CResultsWindow window(processes);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTableWidget* checks = window.ChecksTable();
        QCOMPARE(checks->rowCount(), 1);
        QCOMPARE(checks->item(0, 0)->text(), QStringLiteral("six items"));
        QCOMPARE(checks->item(0, 1)->text(), QStringLiteral("3"));
        QCOMPARE(checks->item(0, 2)->text(), QStringLiteral("1"));
        QStringList figures;
        for (int r = 0; r < window.Table()->rowCount(); ++r)
            figures << window.Table()->item(r, 0)->text() + "=" + window.Table()->item(r, 1)->text();
        // With a single sample of 120,000 microseconds, all three percentiles are that sample.
        QVERIFY2(
            figures.contains("step:search=1 samples, 0 failed, p50 120.0 ms, p95 120.0 ms, p99 120.0 ms"),
            qPrintable(figures.join('\n')));
        QVERIFY2(figures.contains("iterations=4, 0 failed"), qPrintable(figures.join('\n')));
        QVERIFY(Line(*window.Charts(), Kind::Steps, QStringLiteral("step:search")) != nullptr);
        // The recorder outlives this test, so it is moved to a private area; otherwise later
        // records would still go to this run's area.
        phone.AttachTo(CResultsArea::CreatePrivate(1), 0);
    }

    // Followed from Start and opened later, the window holds the history from Start on; its failures
    // table gives each failure's example text beside its cause.
    void theWindowFollowedFromStartKeepsTheHistoryAndShowsExamples()
    {
        CClientProcesses processes("/nonexistent/orva", "/nonexistent/ORVA.ini", true,
                                   QDir::tempPath().toStdString());
        std::shared_ptr<CResultsArea> area = CResultsArea::Create(2);
        QVERIFY(area != nullptr);
        processes.BeginRun(area);
        CResultsWindow window(processes);
        // Following takes a first reading at once, before any failure is recorded. That is why the
        // first point is later expected to have no causes.
        window.FollowRun();
        QVERIFY(!window.isVisible());
        QCOMPARE(window.History().Points().size(), std::size_t{1});
        CPhoneRecorder& phone = CPhoneRecorder::Get();
        phone.AttachTo(CResultsArea::Open(area->GetName()), 1);
        phone.Fail(Phase::AppConfig, CauseKey{Cause::Http, 403}, "HTTP/1.0 403 Forbidden");
        // A cause without a code is shown by its bare name, connect_refused, while the one with
        // code 403 above becomes http_403.
        phone.Fail(Phase::ControlConnect, Cause::ConnectRefused, "Connection refused");
        // Each call adds a point even with no time in between: one from FollowRun and two from
        // here make three.
        window.Refresh();
        window.Refresh();
        QCOMPARE(window.History().Points().size(), std::size_t{3}); // read while hidden

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const std::vector<HistoryPoint>& points = window.History().Points();
        // At least three rather than exactly three, since the visible window may have read again
        // by now.
        QVERIFY2(points.size() >= 3, "opening it keeps what it read before");
        QCOMPARE(points.front().failuresByCause.size(), std::size_t{0});
        QCOMPARE(points.back().failuresByCause.size(), std::size_t{2});
        QTableWidget* failures = window.FailuresTable();
        QStringList rows;
        for (int r = 0; r < failures->rowCount(); ++r)
        {
            QStringList cells;
            // Takes every column, so an added or reordered column changes the joined text and
            // fails the comparison.
            for (int c = 0; c < failures->columnCount(); ++c)
                cells << failures->item(r, c)->text();
            rows << cells.join('|');
        }
        // Sorted because the order of the table's rows is not part of what is tested.
        rows.sort();
        QCOMPARE(rows, QStringList({"appconfig|http_403|1|HTTP/1.0 403 Forbidden",
                                    "control_connect|connect_refused|1|Connection refused"}));
        phone.AttachTo(CResultsArea::CreatePrivate(1), 0);
    }

    // A new Start begins with an empty history: nothing of the last run stays drawn.
    void anEmptyHistoryClearsTheCharts()
    {
        CResultsCharts charts;
        // Filled first, so that the second update really has something to remove.
        charts.Update(HistoryOfTheRun(), SoFar(kSeconds));
        charts.Update(CRunHistory(), CRunSummary());
        for (int k = 0; k < CResultsCharts::kKindCount; ++k)
        {
            // A chart may drop its series or keep them empty; both pass. Bars left standing at
            // height zero would not, as PointsOf counts them.
            for (QAbstractSeries* series : charts.GetChart(static_cast<Kind>(k))->series())
                QCOMPARE(PointsOf(series), 0);
        }
    }
};

// The charts and windows are widgets and need a full application object, which this main creates
// before running the tests.
QTEST_MAIN(ResultsChartsTest)
#include "ResultsChartsTest.moc"
