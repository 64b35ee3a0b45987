// ORVATest --headless as a real process driving real stand-in hosts.
#include "TesterFixture.h"

#include "platform/Sync.h"
#include "tests/support/Wait.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace
{
using ORVA::Testing::kProcessWaitMs;

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run RunTester(const QStringList& arguments)
{
    QProcess tester;
    tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), arguments);
    Run run;
    if (!tester.waitForFinished(kProcessWaitMs))
    {
        tester.kill();
        tester.waitForFinished(kProcessWaitMs);
        return run;
    }
    run.exitCode = tester.exitStatus() == QProcess::NormalExit ? tester.exitCode() : -1;
    run.out = tester.readAllStandardOutput();
    run.err = tester.readAllStandardError();
    return run;
}

QStringList Base(const TesterFolder& folder)
{
    return {"--headless", "--settings", QString::fromStdString(folder.SettingsPath()), "--host",
            QString::fromStdString(StandInPath())};
}
} // namespace

class HeadlessRunTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { EndStandIns(); }

    void helpExplains()
    {
        const Run run = RunTester({"--help"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.contains("Usage: ORVATest"));
        QVERIFY(run.out.contains("--copies N"));
    }

    void threeCopiesCountedThenClosed()
    {
        TesterFolder folder;
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "3"
                                               << "--run"
                                               << "2");
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("Launched: 3\n"), run.out.constData());
        QVERIFY2(run.out.trimmed().endsWith("Launched: 0"), run.out.constData());
        QCOMPARE(folder.Read("NumberCopies"), "3");
        for (int i = 1; i <= 3; ++i)
        {
            const QByteArray log = folder.HostLog(i);
            QVERIFY2(log.contains("headless=1 phone=1"), log.constData());
            QVERIFY2(log.contains("terminated"), log.constData());
        }
        QCOMPARE(platform::FindProcessesByImageName(StandInName())->size(), std::size_t{0});
    }

    void connectReleasesWaitingCopies()
    {
        TesterFolder folder;
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "2"
                                               << "--one-time-connection"
                                               << "--connect"
                                               << "--snapshots"
                                               << "1"
                                               << "--run"
                                               << "2");
        QCOMPARE(run.exitCode, 0);
        for (int i = 1; i <= 2; ++i)
            QVERIFY2(folder.HostLog(i).contains("waiting for connect\nreleased"),
                     folder.HostLog(i).constData());
        // The moment of release, as wall-clock milliseconds, for benchmarks to measure from.
        QVERIFY2(
            QRegularExpression("\nConnect set at \\d{13}\n").match(QString::fromUtf8(run.out)).hasMatch(),
            run.out.constData());
        // Only the first copy is asked for its screen, beside its log.
        const QByteArray expected =
            QByteArray::fromStdString("snapshot=" + folder.Dir() + "logs/" + StandInName() + "-1.png\n");
        QVERIFY2(folder.HostLog(1).contains(expected), folder.HostLog(1).constData());
        QVERIFY2(!folder.HostLog(2).contains("snapshot="), folder.HostLog(2).constData());
    }

    void countNotReachedExitsWithOne()
    {
        TesterFolder folder;
        const Run run =
            RunTester({"--headless", "--settings", QString::fromStdString(folder.SettingsPath()), "--host",
                       QString::fromStdString(folder.Dir() + "no-such-host"), "--copies", "2", "--run", "1"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!run.out.contains("Launched: 2"));
    }

    void secondTesterEndsAtOnce()
    {
        TesterFolder folder;
        bool exists = false;
        std::unique_ptr<CNamedEvent> first =
            CNamedEvent::Create("ORVA Tester Dialog Run", false, false, &exists);
        QVERIFY(first);
        QVERIFY(!exists);
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "1"
                                               << "--run"
                                               << "30");
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.err.contains("another ORVA tester is running"));
        QVERIFY(folder.HostLog(1).isEmpty());
    }

    void flagsEditTheSettingsFile()
    {
        TesterFolder folder;
        folder.WriteSettings("OneTimeConnection=true\nSkin=true\n");
        const Run run = RunTester(Base(folder) << "--server"
                                               << "10.0.0.9"
                                               << "--port"
                                               << "4000"
                                               << "--type"
                                               << "6430k"
                                               << "--light-client"
                                               << "--default-app"
                                               << "3"
                                               << "--one-time-connection=false"
                                               << "--copies"
                                               << "0"
                                               << "--run"
                                               << "0");
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(folder.Read("ServerIP"), "10.0.0.9");
        QCOMPARE(folder.Read("ServerPort"), "4000");
        QCOMPARE(folder.Read("SetType"), "6430");
        QCOMPARE(folder.Read("UseLightClient"), "true");
        QCOMPARE(folder.Read("DefaultApp"), "3");
        QCOMPARE(folder.Read("OneTimeConnection"), "false");
        QCOMPARE(folder.Read("NumberCopies"), "0");
        QCOMPARE(folder.Read("Skin"), "true");
    }

    void wrongCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("copies text") << QStringList{"--headless", "--copies", "x"} << QByteArray("--copies");
        QTest::newRow("copies too many")
            << QStringList{"--headless", "--copies", "10000"} << QByteArray("--copies");
        QTest::newRow("type unknown") << QStringList{"--headless", "--type", "1234"} << QByteArray("--type");
        QTest::newRow("server short")
            << QStringList{"--headless", "--server", "1.2.3"} << QByteArray("--server");
        QTest::newRow("snapshots negative")
            << QStringList{"--headless", "--snapshots", "-1"} << QByteArray("--snapshots");
        QTest::newRow("port zero") << QStringList{"--headless", "--port", "0"} << QByteArray("--port");
        QTest::newRow("flag value") << QStringList{"--headless", "--light-client=yes"}
                                    << QByteArray("true or false");
        QTest::newRow("no headless") << QStringList{"--copies", "2"} << QByteArray("--headless");
        QTest::newRow("unknown") << QStringList{"--bogus"} << QByteArray("--bogus");
        QTest::newRow("missing value") << QStringList{"--settings"} << QByteArray("needs a value");
    }
    void wrongCommandLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        TesterFolder folder;
        const Run run = RunTester(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message), run.err.constData());
    }

    void interruptClosesEveryCopy()
    {
        TesterFolder folder;
        QProcess tester;
        tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), Base(folder) << "--copies"
                                                                            << "2"
                                                                            << "--run"
                                                                            << "60");
        QVERIFY(tester.waitForStarted(kProcessWaitMs));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += tester.readAllStandardOutput()).contains("Launched: 2"),
                                 kProcessWaitMs);
        ::kill(static_cast<pid_t>(tester.processId()), SIGINT);
        QVERIFY(tester.waitForFinished(kProcessWaitMs));
        QCOMPARE(tester.exitCode(), 130);
        QCOMPARE(platform::FindProcessesByImageName(StandInName())->size(), std::size_t{0});
        QVERIFY(folder.HostLog(2).contains("terminated"));
    }
};

QTEST_MAIN(HeadlessRunTest)
#include "HeadlessRunTest.moc"
