// The Results window's "Save report…" and "Save summary…", clicked on Qt's offscreen platform while stand-in
// hosts run: they write what a headless run writes, the summary JSON (read back as `merge` reads it) and the
// HTML report with its tables, charts and mosaic.
#include "TesterFixture.h"

#include "common/results/ResultsModel.h"
#include "common/results/outputs/JsonOutput.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "tester/ResultsWindow.h"

using namespace Tester;
using ORVA::Testing::kWaitMs;

namespace
{
// Clicks `button` of `window`, answering its question for a file with `path`.
void SaveThrough(CResultsWindow& window, QPushButton* button, const QString& path)
{
    QString asked;
    window.SetPathPrompt(
        [&](QWidget*, const QString& title, const QString&)
        {
            asked = title;
            return path;
        });
    button->click();
    QVERIFY2(!asked.isEmpty(), "no file was asked for");
}

QString Figure(CResultsWindow& window, const QString& name)
{
    QTableWidget* table = window.Table();
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 0) && table->item(r, 0)->text() == name)
            return table->item(r, 1)->text();
    return {};
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class ResultsWindowSaveTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { EndStandIns(); }

    void savesTheReportAndTheSummaryAHeadlessRunWrites()
    {
        TesterFolder folder;
        folder.WriteSettings("NumberCopies=2\nOneTimeConnection=true\nServerIP=127.0.0.1\nServerPort=5555\n");
        CProfile profile(folder.SettingsPath());
        CORVATestDlg dlg(profile, folder.Dir(), folder.Processes());
        dlg.OnInitDialog();
        dlg.ShowResults();
        CResultsWindow& window = *dlg.GetResultsWindow();
        const QString summaryPath = QString::fromStdString(folder.Dir() + "saved.json");
        const QString reportPath = QString::fromStdString(folder.Dir() + "saved.html");

        // Before any Start there is nothing to save: it says so and writes nothing.
        QVERIFY(!window.SaveSummary(summaryPath.toStdString()).empty());
        QVERIFY(!QFile::exists(summaryPath));

        dlg.OnStart();
        QTRY_COMPARE_WITH_TIMEOUT(Figure(window, "phones waiting"), QStringLiteral("2"), kWaitMs);
        SaveThrough(window, window.SaveSummaryButton(), summaryPath);
        SaveThrough(window, window.SaveReportButton(), reportPath);

        std::string error;
        const std::optional<Results::CRunSummary> summary =
            Results::ReadSummaryFile(summaryPath.toStdString(), error);
        QVERIFY2(summary, error.c_str());
        QCOMPARE(summary->run.copies, 2);
        QCOMPARE(summary->phonesStarted, 2);
        QCOMPARE(summary->states[static_cast<std::size_t>(Results::PhoneState::Waiting)], std::uint64_t{2});
        QCOMPARE(summary->run.server, std::string("127.0.0.1:5555"));
        QVERIFY(summary->run.endedAtMs >= summary->run.startedAtMs && summary->run.startedAtMs > 0);
        QCOMPARE(summary->exitCode, 0);

        const QByteArray html = ReadAll(reportPath);
        for (const char* part :
             {"Content-Security-Policy", "<table id=\"phones\">", "<table id=\"phases\">",
              "id=\"chart-states\"", "id=\"mosaic\"", "127.0.0.1:5555", "OneTimeConnection"})
            QVERIFY2(html.contains(part), part);
        QVERIFY(window.findChild<QLabel*>()->text().contains(reportPath));

        // A file that cannot be written: the error names it, on the window's status line too.
        const std::string bad = folder.Dir() + "no-such-folder/report.html";
        QCOMPARE(window.SaveReport(bad).rfind(bad, 0), 0u);
        QVERIFY(window.findChild<QLabel*>()->text().startsWith(QString::fromStdString(bad)));
        dlg.OnCloseAll();
    }
};

QTEST_MAIN(ResultsWindowSaveTest)
#include "ResultsWindowSaveTest.moc"
