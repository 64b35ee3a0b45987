// The files of a headless run on a file system that refuses them: every older file kept, each
// failure named with why, exit 3, and the verdict printed last, after the files.
#include "TesterFixture.h"

#include "tests/support/Permissions.h"
#include "tests/support/Wait.h"

#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace
{
// Outcome of one tester process. exitCode keeps -1 when the process did not start, timed out or
// crashed, so such a run can't match the 2 or 3 the tests expect.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the tester to its end and returns its exit code and both output streams. The streams stay
// separate because the tests check which of them carries a message.
Run RunTester(const QStringList& arguments)
{
    return RunWhenNoOtherTester<Run>(
        [&]
        {
            QProcess tester;
            tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), arguments);
            Run run;
            // Also false when the program could not be started. In either case the caller gets the
            // default Run: exit code -1 and no output.
            if (!tester.waitForFinished(ORVA::Testing::kProcessWaitMs))
            {
                // The second wait lets the killed process be collected before the QProcess is
                // destroyed.
                tester.kill();
                tester.waitForFinished(ORVA::Testing::kProcessWaitMs);
                return run;
            }
            // After a crash QProcess::exitCode() has no valid meaning, so it is read only for a
            // normal exit.
            run.exitCode = tester.exitStatus() == QProcess::NormalExit ? tester.exitCode() : -1;
            run.out = tester.readAllStandardOutput();
            run.err = tester.readAllStandardError();
            return run;
        });
}

// The arguments shared by all runs here. The list is returned by value, so each test appends its
// own output options with <<.
QStringList TwoPhonesForASecond(const TesterFolder& folder)
{
    // Stand-ins never connect to the server they are given.
    return {"--headless",
            "--settings",
            QString::fromStdString(folder.SettingsPath()),
            "--host",
            QString::fromStdString(StandInPath()),
            "--server",
            "127.0.0.1",
            "--port",
            "9",
            "--copies",
            "2",
            "--run",
            "1"};
}

// The marker keeps a missing or unopenable file distinct from an empty one, and from the "older"
// the test compares with.
QByteArray ReadAll(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}
} // namespace

class OutputFilesRunTest : public QObject
{
    Q_OBJECT
private slots:
    void aReadOnlyFolderKeepsEveryOlderFileAndTheRunExits3()
    {
        if (!ORVA::Testing::FolderModesHold())
            QSKIP("root writes into a read-only folder");
        TesterFolder folder;
        const std::string out = folder.Dir() + "out";
        QVERIFY(QDir().mkpath(QString::fromStdString(out)));
        const std::vector<std::string> names = {"summary.json", "report.html", "mosaic.png"};
        // The older files must exist before the folder becomes read-only, as none could be created
        // in it afterwards.
        for (const std::string& name : names)
        {
            QFile older(QString::fromStdString(out + "/" + name));
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write("older");
        }
        // Mode 0500 forbids creating, renaming or deleting entries, but the files inside stay
        // writable themselves. A tester that overwrote them in place would therefore succeed, and
        // the comparison with "older" below would catch it.
        QCOMPARE(::chmod(out.c_str(), 0500), 0);
        const Run run = RunTester(TwoPhonesForASecond(folder)
                                  << "--summary" << QString::fromStdString(out + "/summary.json")
                                  << "--report" << QString::fromStdString(out + "/report.html") << "--mosaic"
                                  << QString::fromStdString(out + "/mosaic.png"));
        ::chmod(out.c_str(), 0700);
        // The folder is writable again by now, because a failed check returns from the test at
        // once and would skip a later chmod.
        QVERIFY2(run.exitCode == 3, run.out + run.err);
        for (const std::string& name : names)
        {
            const QByteArray path = QByteArray::fromStdString(out + "/" + name);
            QCOMPARE(ReadAll(path.toStdString()), QByteArray("older"));
            // For summary.json the line reads "  <out>/summary.json: cannot write (creating a file
            // in <out>): Permission denied".
            QVERIFY2(run.out.contains("  " + path + ": cannot write (creating a file in " +
                                      QByteArray::fromStdString(out) + "): Permission denied\n"),
                     run.out.constData());
        }
        QVERIFY2(run.out.contains("3 output files could not be written (an older file is kept):\n"),
                 run.out.constData());
        QVERIFY2(!run.err.contains("mosaic written to"), run.err.constData());
        QVERIFY2(!run.out.contains("Report written to"), run.out.constData());
        // The verdict comes once the files are known to be written or not.
        QVERIFY2(run.out.endsWith("exit code 3\n"), run.out.constData());
        QVERIFY2(run.out.indexOf("phones: 2 started") < run.out.indexOf("could not be written"),
                 run.out.constData());
    }

    // The history is filled while the run lasts: a folder that cannot hold it stops the run before
    // anything starts.
    void aHistoryThatCannotBeWrittenStartsNothing()
    {
        if (!ORVA::Testing::FolderModesHold())
            QSKIP("root writes into a read-only folder");
        TesterFolder folder;
        const std::string out = folder.Dir() + "out";
        QVERIFY(QDir().mkpath(QString::fromStdString(out)));
        QCOMPARE(::chmod(out.c_str(), 0500), 0);
        const Run run =
            RunTester(TwoPhonesForASecond(folder) << "--csv" << QString::fromStdString(out + "/run"));
        ::chmod(out.c_str(), 0700);
        // Exit code 2 marks a run that was refused, unlike the 3 of a run that took place but lost
        // files.
        QCOMPARE(run.exitCode, 2);
        // The value of --csv is a prefix: "<out>/run" gives "<out>/run_history.csv".
        QVERIFY2(run.err.contains(QByteArray::fromStdString(out) + "/run_history.csv: cannot write"),
                 run.err.constData());
        QVERIFY2(!run.out.contains("Launched: 1"), run.out.constData());
    }

    // /dev/full can be opened, but each write to it fails with ENOSPC. This reaches the failure at
    // the writing step instead of at creation, and needs no folder modes, so it isn't skipped for
    // root.
    void aFullDeviceIsAFileNotWritten()
    {
        TesterFolder folder;
        const Run run = RunTester(TwoPhonesForASecond(folder) << "--summary"
                                                              << "/dev/full");
        QVERIFY2(run.exitCode == 3, run.out + run.err);
        QVERIFY2(run.out.contains("  /dev/full: cannot write (writing): No space left on device\n"),
                 run.out.constData());
    }
};

QTEST_MAIN(OutputFilesRunTest)
#include "OutputFilesRunTest.moc"
