// The HTML report as a browser shows it: Debian's Chromium, headless and kept off every network,
// loads the file; the rendered DOM holds every chart drawn with its data and the mosaic, and the
// screenshot shows them.
#include "common/results/outputs/HtmlReport.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Results;

namespace
{
// The names as they stand in the figure ids, "chart-" before each. The tests loop over this list,
// so a chart that is missing here goes unchecked.
const QStringList kCharts = {"states", "updates",   "appconfig", "connect_to_screen",
                             "update", "histogram", "failures",  "failures-over-time"};
const QColor kMosaicColour(255, 0, 255);
// Has to equal the colour in which the report draws the shown phones, as the screenshot test
// counts its pixels.
const QColor kShownColour(0x43, 0xa0, 0x47);
// Holds all five characters that need escaping in HTML: both angle brackets, the ampersand, and
// the single and double quotes.
const char* const kHostileExample = "HTTP/1.1 403 Forbidden <script>alert('x')</script> & \"more\"";
// A line or area through at least three points, or a bar.
const char* const kDrawnPattern =
    "class=\"series[^\"]*\"[^>]* d=\"M[0-9.]+,[0-9.]+( L[0-9.]+,[0-9.]+){2,}|class=\"bar\"";
// The mosaic embedded as a picture of some size.
const char* const kMosaicPattern = "<img [^>]*src=\"data:image/png;base64,[A-Za-z0-9+/=]{100,}\"";
// Chromium starts slowly on a loaded machine; a run that takes longer than this has hung.
constexpr int kBrowserTimeoutMs = 90000;

// Makes a magenta picture with black columns at x = 0, 80, 160 and 240. These take 4 * 200 = 800
// of its 64,000 pixels, which leaves 63,200 for the screenshot test to find.
std::string MosaicPng()
{
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(kMosaicColour);
    for (int x = 0; x < image.width(); x += 80)
        for (int y = 0; y < image.height(); ++y)
            image.setPixelColor(x, y, Qt::black);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A finished 200-phone run: 20 failures, two thresholds, one of them broken.
CRunSummary FinishedRun()
{
    CRunSummary summary;
    // Filled by position, so a field added or moved in the struct shifts the values after it. The
    // release is due at 1'700'000'002'000 ms; the last value, in microseconds, lies 120 past it,
    // which is the delay the report has to print.
    summary.run = {"bench <one>",        200,  1'700'000'000'000, 1'700'000'002'000, 1'700'000'062'000,
                   "127.0.0.1:44443",    3815, "instant",         1'700'000'002'000, 120,
                   1'700'000'002'000'120};
    summary.phonesStarted = 200;
    // 180 shown and 20 failed make up all 200 phones; the 20 equals the attempts of the two
    // failure entries below, 15 + 5.
    summary.states[Index(PhoneState::Shown)] = 180;
    summary.states[Index(PhoneState::Failed)] = 20;
    for (std::uint64_t i = 0; i < 200; ++i)
    {
        // In microseconds: appconfig spreads evenly from 5 to 44.8 ms, connect-to-screen grows
        // with the square from 100 to about 892 ms, and update takes 20 values from 1 to 20 ms,
        // ten times each.
        summary.phases[Index(Phase::AppConfig)].Record(5'000 + i * 200);
        summary.phases[Index(Phase::ConnectToScreen)].Record(100'000 + i * i * 20);
        summary.phases[Index(Phase::Update)].Record(1'000 + (i % 20) * 1'000);
    }
    // 15 attempts but 12 phones: the numbers differ so that the table can't mix up the two columns
    // unnoticed.
    summary.failures.push_back({Phase::AppConfig, {Cause::Http, 403}, 15, kHostileExample, {}, 12});
    summary.failures.push_back({Phase::ScreenConnect, {Cause::Lost, 0}, 5, "connection closed", {}, 5});
    // Agrees with the run's times: 12'000 updates in the 60 s between the second and third time
    // stamps are 200 per second.
    summary.updates = 12'000;
    summary.updatesPerSecond = 200;
    summary.thresholds = {{"appconfig.p95<100ms", true, 43.2}, {"failures<1%", false, 10}};
    summary.exitCode = 99;
    return summary;
}

// A point a second for a minute: phones move from waiting to shown, failures and updates grow.
CRunHistory MinuteOfHistory()
{
    CRunHistory history;
    for (int t = 0; t <= 60; ++t)
    {
        HistoryPoint p;
        p.elapsedSeconds = t;
        // Reaches its limit of 180 at t = 30, while the failures below reach 20 at t = 20, so the
        // curves first rise and then stay flat.
        const std::uint64_t shown = std::min<std::uint64_t>(180, static_cast<std::uint64_t>(t) * 6);
        const std::uint64_t failed = std::min<std::uint64_t>(20, static_cast<std::uint64_t>(t));
        p.states[Index(PhoneState::Shown)] = shown;
        p.states[Index(PhoneState::Failed)] = failed;
        // The two limits add up to 200, so this unsigned subtraction can't wrap. At t = 20 it
        // gives 200 - 120 - 20 = 60, and from t = 30 on 0. Raising either limit would break that.
        p.states[Index(PhoneState::Waiting)] = 200 - shown - failed;
        // Integer division: 0 at t = 1, and 15 from t = 20 on, the same count as the http_403
        // entry of FinishedRun.
        p.failuresByCause["http_403"] = failed * 3 / 4;
        p.updatesPerSecond = 6.0 * static_cast<double>(shown);
        // The first point keeps its phases empty, so the latency charts also have to cope with a
        // point without samples.
        if (t > 0)
        {
            for (Phase phase : {Phase::AppConfig, Phase::ConnectToScreen, Phase::Update})
                p.phases[Index(phase)] = {static_cast<std::uint64_t>(t) * 3, 10.0 + t, 40.0 + t,
                                          45.0 + 2 * t};
        }
        history.Add(p);
    }
    return history;
}

// The first path that exists wins; empty if there is none, in which case the browser test is
// skipped.
std::string ChromiumPath()
{
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    {
        if (QFile::exists(QString::fromLatin1(candidate)))
            return candidate;
    }
    return {};
}

// One headless Chromium run on `file`, with a private profile and no way out to any network: every
// request goes to a proxy on the discard port of loopback and no name resolves. Its standard output.
QByteArray RunChromium(const QString& file, const QStringList& what, const QString& profileDir, bool& ok)
{
    QProcess browser;
    QStringList args = {"--headless=new",
                        "--no-sandbox",
                        "--disable-gpu",
                        "--user-data-dir=" + profileDir,
                        "--no-first-run",
                        "--no-default-browser-check",
                        "--disable-extensions",
                        "--disable-background-networking",
                        "--disable-component-update",
                        "--disable-sync",
                        "--disable-default-apps",
                        "--disable-domain-reliability",
                        "--disable-breakpad",
                        "--no-pings",
                        "--proxy-server=127.0.0.1:9",
                        "--host-resolver-rules=MAP * ~NOTFOUND",
                        "--hide-scrollbars"};
    // `what` holds the switches that tell the two runs apart, dumping the DOM or taking the
    // screenshot. The path has to be absolute, as it directly follows the scheme.
    args << what << QStringLiteral("file://") + file;
    browser.setProgram(QString::fromStdString(ChromiumPath()));
    browser.setArguments(args);
    // Keeps Chromium's messages on standard error out of the DOM that is read from standard
    // output.
    browser.setProcessChannelMode(QProcess::SeparateChannels);
    browser.start();
    // The order matters: exit status and exit code say something only once the process has started
    // and finished, and && stops at the first step that fails.
    ok = browser.waitForStarted(10000) && browser.waitForFinished(kBrowserTimeoutMs) &&
         browser.exitStatus() == QProcess::NormalExit && browser.exitCode() == 0;
    // True only after a timeout, as a browser that failed to start isn't running. It is ended here
    // so that it no longer uses the profile when the caller's directory is removed.
    if (browser.state() != QProcess::NotRunning)
    {
        browser.kill();
        browser.waitForFinished(5000);
    }
    if (!ok)
        qWarning("chromium: %s", browser.readAllStandardError().constData());
    // Returned even after a failure, so the caller has to check `ok` before it relies on the text.
    return browser.readAllStandardOutput();
}

// The part of the DOM from the figure with this id to its end.
QString FigureOf(const QString& dom, const QString& chart)
{
    // The closing quote belongs to the search: without it "update" would find the figure
    // "updates", and "failures" could find "failures-over-time".
    const int start = dom.indexOf(QStringLiteral("id=\"chart-") + chart + QLatin1Char('"'));
    // An unknown chart gives an empty string, which passes any check that something is absent;
    // callers therefore also look for something that has to be there.
    if (start < 0)
        return {};
    const int end = dom.indexOf(QStringLiteral("</figure>"), start);
    return dom.mid(start, end < 0 ? -1 : end - start);
}

// Counts the pixels whose red, green and blue differences add up to at most `tolerance`. For
// magenta and 30, (245, 10, 245) still counts, as 10 + 10 + 10 = 30, and (244, 10, 245) doesn't.
// The image has to have 32 bits per pixel, because its lines are read as QRgb.
int CountColour(const QImage& image, const QColor& colour, int tolerance)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
    {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
        {
            const QRgb p = line[x];
            n += qAbs(qRed(p) - colour.red()) + qAbs(qGreen(p) - colour.green()) +
                             qAbs(qBlue(p) - colour.blue()) <=
                         tolerance
                     ? 1
                     : 0;
        }
    }
    return n;
}
} // namespace

// Each private slot is a test of its own that QTest calls, and builds its own summary and history.
// Only the last one needs a browser; the others check the rendered text or the data behind it.
class HtmlReportTest : public QObject
{
    Q_OBJECT
private slots:
    void selfContainedAndEscaped()
    {
        const CRunSummary summary = FinishedRun();
        const CRunHistory history = MinuteOfHistory();
        // The path can stay empty because only Render is called here and its text checked; the
        // browser test gives a real one for Write.
        CHtmlReport report("", history);
        report.AddSetting("OneTimeConnection", "true");
        report.AddSetting("note", "<b>typed by a person</b>");
        report.SetMosaicPng(MosaicPng());
        const std::string html = report.Render(summary);
        // Nothing to run and nothing to fetch.
        for (const char* forbidden : {"<script", "<link", "<iframe", "src=\"http", "href=\"http", "url("})
            QVERIFY2(html.find(forbidden) == std::string::npos, forbidden);
        QVERIFY(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;more&quot;") !=
                std::string::npos);
        QVERIFY(html.find("&lt;b&gt;typed by a person&lt;/b&gt;") != std::string::npos);
        QVERIFY(html.find("bench &lt;one&gt;") != std::string::npos);
        QVERIFY(html.find("src=\"data:image/png;base64,") != std::string::npos);
        // How the run was released together with other testers, and how late Connect came.
        QVERIFY(html.find("released by</td><td>instant, due 2023-11-14 22:13:22.000 UTC, Connect set 120 us "
                          "later") != std::string::npos);
    }

    void anEmptyRunSaysSoInEveryChart()
    {
        const CRunSummary summary;
        const CRunHistory history;
        const QString html = QString::fromStdString(CHtmlReport("", history).Render(summary));
        for (const QString& chart : kCharts)
        {
            const QString figure = FigureOf(html, chart);
            QVERIFY2(figure.contains(QStringLiteral("data-points=\"0\"")), qPrintable(chart));
            QVERIFY2(figure.contains(QStringLiteral("no data")), qPrintable(chart));
        }
        // No mosaic was set, so there may be no picture element at all, not even an empty one.
        QVERIFY(!html.contains(QStringLiteral("<img")));
    }

    void historyPointsAgreeWithTheSummary()
    {
        const CRunSummary summary = FinishedRun();
        const HistoryPoint point = HistoryPoint::From(62, summary, 200);
        QCOMPARE(point.states, summary.states);
        // QCOMPARE wants the same type on both sides, hence the explicit std::uint64_t.
        QCOMPARE(point.failuresByCause.at("http_403"), std::uint64_t{15});
        QCOMPARE(point.failuresByCause.at("lost"), std::uint64_t{5});
        const CHistogram& appconfig = summary.phases[Index(Phase::AppConfig)];
        QCOMPARE(point.phases[Index(Phase::AppConfig)].count, appconfig.Count());
        // Compared with the histogram's own percentile, not with a literal, so the bucket width
        // doesn't matter; only the step from microseconds to milliseconds has to agree.
        QCOMPARE(point.phases[Index(Phase::AppConfig)].p95Ms, appconfig.PercentileUs(0.95) / 1000.0);
        QCOMPARE(point.phases[Index(Phase::KeyToScreen)].count, std::uint64_t{0});
    }

    void aBrowserShowsTheChartsAndTheMosaic()
    {
        if (ChromiumPath().empty())
            QSKIP("Debian's chromium is not installed (./run installs it)");
        // Holds the report, the screenshot and both browser profiles, and removes them all when
        // the test ends.
        QTemporaryDir dir;

        const QString file = dir.path() + "/report.html";
        const CRunSummary summary = FinishedRun();
        const CRunHistory history = MinuteOfHistory();
        CHtmlReport report(file.toStdString(), history);
        report.SetMosaicPng(MosaicPng());
        QVERIFY(report.Write(summary).Ok());

        bool ok = false;
        const QString dom =
            QString::fromUtf8(RunChromium(file, {"--dump-dom"}, dir.path() + "/profile-dom", ok));
        QVERIFY(ok);
        for (const QString& chart : kCharts)
        {
            const QString figure = FigureOf(dom, chart);
            // Also proves that the figure was found; on an empty string the "no data" check below
            // would pass.
            QVERIFY2(figure.contains(QStringLiteral("<svg")), qPrintable(chart));
            QVERIFY2(!figure.contains(QStringLiteral("no data")), qPrintable(chart));
            // Lines and areas through several points, or bars.
            const QRegularExpression drawn(QString::fromLatin1(kDrawnPattern));
            QVERIFY2(drawn.match(figure).hasMatch(), qPrintable(chart));
        }
        // One area for each state that MinuteOfHistory fills: waiting, shown and failed.
        QVERIFY(FigureOf(dom, "states").count(QStringLiteral("class=\"series area\"")) == 3);
        // One line for each of the three latency values that a history point holds besides its
        // count.
        QVERIFY(FigureOf(dom, "appconfig").count(QStringLiteral("class=\"series line\"")) == 3);
        const QRegularExpression mosaic(QString::fromLatin1(kMosaicPattern));
        QVERIFY(dom.contains(mosaic));
        // The hostile example stays text: the browser made no element of it.
        QVERIFY(!dom.contains(QStringLiteral("<script")));
        // The browser writes the DOM out anew and escapes only what text needs, so the single
        // quotes are plain here, while Render's own text has them as entities.
        QVERIFY(dom.contains(QStringLiteral("&lt;script&gt;alert('x')&lt;/script&gt;")));
        // Attempts and phones apart: 200 appconfig successes and 20 failures; 20 of 200 phones.
        QVERIFY2(dom.contains(QStringLiteral("<td class=\"n\">15</td><td class=\"n\">12</td>")),
                 qPrintable(dom));
        QVERIFY2(
            dom.contains(QStringLiteral("failures: 20 of 220 attempts (9.1 %), 20 of 200 phones (10.0 %)")),
            qPrintable(dom));

        // The second run gets its own profile directory, so nothing left by the first one can
        // affect it. The window is 6000 pixels high because the screenshot shows only what fits
        // into it.
        const QString shot = dir.path() + "/report.png";
        RunChromium(file, {"--screenshot=" + shot, "--window-size=1280,6000"}, dir.path() + "/profile-shot",
                    ok);
        QVERIFY(ok);
        // Converted because CountColour reads 32-bit pixels. A missing or unreadable file stays a
        // null image, which the next check catches.
        const QImage picture = QImage(shot).convertToFormat(QImage::Format_RGB32);
        QVERIFY(!picture.isNull());
        const int pixels = picture.width() * picture.height();
        // For 1280 x 6000 the product with 95 is about 730 million and fits an int; a window of
        // more than some 22 million pixels would overflow it.
        QVERIFY2(CountColour(picture, Qt::white, 30) < pixels * 95 / 100, "the page is blank");
        // The mosaic is shown (most of its 320 x 200 pixels), and so is the band of shown phones.
        QVERIFY(CountColour(picture, kMosaicColour, 30) > 320 * 200 / 2);
        QVERIFY(CountColour(picture, kShownColour, 40) > 2000);
    }
};

// Supplies main(). The moc file has to be included below because the Q_OBJECT class is defined in
// a source file, not in a header.
QTEST_MAIN(HtmlReportTest)
#include "HtmlReportTest.moc"
