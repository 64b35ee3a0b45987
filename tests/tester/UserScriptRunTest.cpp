// Phones with users: a headless tester gives every real host a Lua script against a real
// orva-appserver; the script's keys take the session window's path and fill key_to_screen, a bad
// script stops the run before any host starts, and the data rows reach the phones they name. A session
// recorded on one host replays on many phones with every wait passing.
#include "RealPhonesFixture.h"

#include <QTest>

#include <fstream>

namespace
{
std::string WriteFile(const TesterFolder& folder, const std::string& name, const std::string& text)
{
    const std::string path = folder.Dir() + name;
    std::ofstream(path) << text;
    return path;
}

// A real test server on loopback; 0 when it did not start.
struct AppServer
{
    AppServer()
    {
        port = StartListening(process, QStringLiteral(ORVA_BIN_DIR "/orva-appserver"),
                              {"--listen", "127.0.0.1:0", "--duration", "150"});
    }
    ~AppServer()
    {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
    }
    QProcess process;
    int port = 0;
};

QStringList ScriptedRun(const TesterFolder& folder, const HostCopy& host, int port, int copies,
                        const std::string& script)
{
    return {"--headless",
            "--settings",
            QString::fromStdString(folder.SettingsPath()),
            "--host",
            host.Path(),
            "--server",
            "127.0.0.1",
            "--port",
            QString::number(port),
            "--copies",
            QString::number(copies),
            "--light-client",
            "--default-app",
            "1",
            "--one-time-connection=false",
            "--launch-interval",
            "0",
            "--script",
            QString::fromStdString(script)};
}
} // namespace

class UserScriptRunTest : public QObject
{
    Q_OBJECT
private slots:
    void badScriptsStopTheRunBeforeAnyHostStarts_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("syntax") << "function iteration()\n  key('Down'\nend\n"
                                << "bad.lua:3: ')' expected (to close '(' at line 2)";
        QTest::newRow("no iteration") << "local x = 1\n"
                                      << "bad.lua: defines no function iteration()";
        QTest::newRow("missing picture") << "local list = image('list.png')\nfunction iteration() end\n"
                                         << "bad.lua:1: list.png: no picture could be read from it";
    }
    void badScriptsStopTheRunBeforeAnyHostStarts()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        TesterFolder folder;
        HostCopy host;
        const std::string path = WriteFile(folder, "bad.lua", script.toStdString());
        const TesterRun run = RunTester(ScriptedRun(folder, host, 9, 2, path));
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(expected.toUtf8()), run.err.constData());
        QVERIFY2(run.err.contains("nothing started"), run.err.constData());
        QVERIFY2(!run.out.contains("Launched: 1"), run.out.constData());
    }

    void dataThatDoesNotLoadStopsTheRunToo()
    {
        TesterFolder folder;
        HostCopy host;
        const std::string script = WriteFile(folder, "user.lua", "function iteration() think(1) end\n");
        const TesterRun run = RunTester(ScriptedRun(folder, host, 9, 2, script)
                                        << "--data" << QString::fromStdString(folder.Dir() + "none.csv"));
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("none.csv: cannot be read; nothing started"), run.err.constData());
    }

    // Each phone presses Down on the Phonebook list and waits for the highlight to move: every key
    // is a key_to_screen sample, and every phone's data row is its own.
    void scriptedKeysAreAnsweredAndMeasured()
    {
        AppServer server;
        QVERIFY(server.port != 0);
        TesterFolder folder;
        HostCopy host;
        const std::string script = WriteFile(folder, "user.lua", R"(
function iteration()
    step("down", function()
        key("Down")
        wait_change(10)
    end)
    log("row " .. phone.data.name .. " on phone " .. phone.index)
    think(0.2)
end
)");
        const std::string data =
            WriteFile(folder, "users.csv", "name,number\nalice,100\nbob,200\ncarol,300\n");
        const QString summary = QString::fromStdString(folder.Dir() + "summary.json");
        const TesterRun run = RunTester(ScriptedRun(folder, host, server.port, 3, script)
                                        << "--iterations"
                                        << "2"
                                        << "--data" << QString::fromStdString(data) << "--data-offset"
                                        << "1"
                                        << "--run"
                                        << "4"
                                        << "--summary" << summary);
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        const QJsonObject keys =
            ReadJson(summary).value("phases").toObject().value("key_to_screen").toObject();
        QVERIFY2(keys.value("count").toInt() >= 6, QJsonDocument(keys).toJson().constData());
        // Phone K reads row offset + K: bob, carol, then alice again.
        const char* rows[] = {"row bob on phone 1", "row carol on phone 2", "row alice on phone 3"};
        for (int phone = 1; phone <= 3; ++phone)
        {
            QFile log(QString::fromStdString(folder.Dir() + "logs/") + QFileInfo(host.Path()).fileName() +
                      "-" + QString::number(phone) + ".log");
            QVERIFY(log.open(QIODevice::ReadOnly));
            const QByteArray text = log.readAll();
            QVERIFY2(text.contains(rows[phone - 1]), text.constData());
            QVERIFY2(text.contains("user script: finished after 2 iterations"), text.constData());
        }
    }

    // One host records a session that a driving script types into its window (the keys take the
    // same path as a person's); ten phones then replay the recorded file, and every screen it waits
    // for comes, at another time of day than the recording's clock showed.
    void aRecordedSessionReplaysOnTenPhones()
    {
        AppServer server;
        QVERIFY(server.port != 0);
        TesterFolder folder;
        HostCopy host;
        const std::string settings =
            WriteFile(folder, "record.ini",
                      "[Settings]\nServerIP=127.0.0.1\nServerPort=" + std::to_string(server.port) +
                          "\nDefaultApp=1\nOneTimeConnection=false\nUseLightClient=true\n");
        // Idle time first, so the recording sees the clock tick while nobody acts.
        const std::string driver = WriteFile(folder, "drive.lua", R"(
function iteration()
    think(1.5)
    key("Down")
    think(0.6)
    key("Down")
    think(0.6)
    key("Return")
    think(0.8)
    key("Escape")
    think(0.6)
end
)");
        const std::string recorded = folder.Dir() + "walk.lua";
        QProcess recorder;
        recorder.setProcessChannelMode(QProcess::MergedChannels);
        recorder.start(host.Path(), {"--headless", "--settings", QString::fromStdString(settings), "--script",
                                     QString::fromStdString(driver), "--iterations", "1", "--record",
                                     QString::fromStdString(recorded)});
        QVERIFY(recorder.waitForStarted(kWaitMs));
        QByteArray log;
        QVERIFY(WaitUntil(
            [&]
            {
                recorder.waitForReadyRead(100);
                log += recorder.readAll();
                return log.contains("user script: finished after 1 iterations") ||
                       recorder.state() == QProcess::NotRunning;
            },
            kWaitMs));
        // Ended as a tester ends its phones: the recording is written on the way out.
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(kWaitMs));
        log += recorder.readAll();
        QVERIFY2(log.contains("recording: wrote"), log.constData());
        QFile script(QString::fromStdString(recorded));
        QVERIFY(script.open(QIODevice::ReadOnly));
        const QByteArray text = script.readAll();
        // The start, both Downs, the entry and the list again.
        QVERIFY2(text.count("wait_screen(") == 5, text.constData());
        QVERIFY2(text.count("key(\"Down\")") == 2 && text.contains("key(\"Return\")"), text.constData());
        QVERIFY(QFileInfo::exists(QString::fromStdString(folder.Dir() + "walk-005.png")));

        const QString summary = QString::fromStdString(folder.Dir() + "summary.json");
        const TesterRun run =
            RunTester(ScriptedRun(folder, host, server.port, 10, recorded) << "--iterations"
                                                                           << "1"
                                                                           << "--run"
                                                                           << "8"
                                                                           << "--summary" << summary);
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        const QJsonObject result = ReadJson(summary);
        for (const QJsonValue failure : result.value("failures").toArray())
        {
            const QString cause = failure.toObject().value("cause").toString();
            QVERIFY2(cause != "screen_timeout" && cause != "script_error",
                     QJsonDocument(failure.toObject()).toJson().constData());
        }
        const int keys =
            result.value("phases").toObject().value("key_to_screen").toObject().value("count").toInt();
        QVERIFY2(keys >= 10 * 4, QJsonDocument(result).toJson().constData());
        for (int phone = 1; phone <= 10; ++phone)
        {
            QFile phoneLog(QString::fromStdString(folder.Dir() + "logs/") +
                           QFileInfo(host.Path()).fileName() + "-" + QString::number(phone) + ".log");
            QVERIFY(phoneLog.open(QIODevice::ReadOnly));
            const QByteArray lines = phoneLog.readAll();
            QVERIFY2(lines.contains("user script: finished after 1 iterations"), lines.constData());
        }
    }

    // Two named steps and a check: the summary has each step as a phase, the check's passes and the
    // iterations; a step threshold that holds and one that fails make the run exit 99, and a step
    // that never ran fails its threshold saying so.
    void stepsChecksAndIterationsReachTheSummaryAndItsThresholds()
    {
        AppServer server;
        QVERIFY(server.port != 0);
        TesterFolder folder;
        HostCopy host;
        const std::string script = WriteFile(folder, "steps.lua", R"(
function iteration()
    step("down", function()
        key("Down")
        wait_change(10)
    end)
    step("up", function()
        key("Up")
        wait_change(10)
    end)
    check(true, "list moved")
    think(0.1)
end
)");
        const QString summaryFile = QString::fromStdString(folder.Dir() + "summary.json");
        const TesterRun run = RunTester(ScriptedRun(folder, host, server.port, 2, script)
                                        << "--iterations"
                                        << "2"
                                        << "--run"
                                        << "3"
                                        << "--summary" << summaryFile << "--csv"
                                        << QString::fromStdString(folder.Dir() + "run") << "--threshold"
                                        << "step:down.p95<10s"
                                        << "--threshold"
                                        << "step:up.max<0.001ms"
                                        << "--threshold"
                                        << "step:sideways.p95<1s"
                                        << "--threshold"
                                        << "checks>=100%"
                                        << "--threshold"
                                        << "iterations>=4");
        QVERIFY2(run.exitCode == 99, run.out + run.err); // a threshold failed, as --help says
        const QJsonObject summary = ReadJson(summaryFile);
        const QJsonObject phases = summary.value("phases").toObject();
        for (const char* step : {"step:down", "step:up"})
        {
            const QJsonObject phase = phases.value(step).toObject();
            QVERIFY2(phase.value("count").toInt() >= 1, (step + QJsonDocument(phases).toJson()).constData());
            QVERIFY2(phase.value("max_ms").toDouble() < 10000, step);
            QVERIFY2(phase.value("histogram").toObject().value("count") == phase.value("count"), step);
        }
        const QJsonObject moved = summary.value("checks").toObject().value("list moved").toObject();
        QVERIFY2(moved.value("pass").toInt() >= 1, QJsonDocument(summary).toJson().constData());
        QCOMPARE(moved.value("fail").toInt(), 0);
        QCOMPARE(summary.value("iterations").toInt(), 4); // 2 phones, 2 iterations each, ended well or not

        const QJsonArray thresholds = summary.value("thresholds").toArray();
        QCOMPARE(thresholds.size(), 5);
        const bool held[] = {true, false, false, true, true};
        for (int i = 0; i < 5; ++i)
            QVERIFY2(thresholds[i].toObject().value("ok").toBool() == held[i],
                     QJsonDocument(thresholds[i].toObject()).toJson().constData());
        QCOMPARE(thresholds[2].toObject().value("why").toString(),
                 QString("the step \"sideways\" never ran"));
        QVERIFY2(run.out.contains("step:sideways.p95<1s") && run.out.contains("never ran"),
                 run.out.constData());
        QVERIFY2(QRegularExpression("; slowest step (down|up) p95 [0-9.]+ (us|ms|s); iterations [0-9]+\n")
                     .match(QString::fromUtf8(run.out))
                     .hasMatch(),
                 run.out.constData());

        QFile steps(QString::fromStdString(folder.Dir() + "run_steps.csv"));
        QVERIFY(steps.open(QIODevice::ReadOnly));
        const QByteArray csv = steps.readAll();
        QVERIFY2(csv.contains("\nstep:down,") && csv.contains("\nstep:up,"), csv.constData());
    }
};

QTEST_GUILESS_MAIN(UserScriptRunTest)
#include "UserScriptRunTest.moc"
