// Phones with users: a headless tester gives every real host a Lua script against a real
// orva-appserver; the script's keys take the session window's path and fill key_to_screen, a bad
// script stops the run before any host starts, and the data rows reach the phones they name. A session
// recorded on one host replays on many phones with every wait passing.
#include "RealPhonesFixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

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
    explicit AppServer(const QStringList& options = {})
    {
        port = StartListening(process, QStringLiteral(ORVA_BIN_DIR "/orva-appserver"),
                              QStringList{"--listen", "127.0.0.1:0", "--duration", "150"} + options);
    }
    ~AppServer()
    {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
    }
    // Holds every screen still (SIGUSR1): the clock in the bottom bar stops ticking.
    bool HoldStill()
    {
        ::kill(static_cast<pid_t>(process.processId()), SIGUSR1);
        QByteArray said;
        QElapsedTimer waited;
        waited.start();
        while (!said.contains("held still") && waited.elapsed() < 10000)
        {
            process.waitForReadyRead(100);
            said += process.readAllStandardError() + process.readAllStandardOutput();
        }
        return said.contains("held still");
    }
    QProcess process;
    int port = 0;
};

QByteArray PhoneLog(const TesterFolder& folder, const HostCopy& host, int phone)
{
    QFile log(QString::fromStdString(folder.Dir() + "logs/") + QFileInfo(host.Path()).fileName() + "-" +
              QString::number(phone) + ".log");
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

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
            const QByteArray text = PhoneLog(folder, host, phone);
            QVERIFY2(text.contains(rows[phone - 1]), text.constData());
            QVERIFY2(text.contains("user script: finished after 2 iterations"), text.constData());
        }
    }

    // A script error (here an unknown key name) fails its iteration with cause script_error, counted
    // once, and the phone goes on with the next iteration.
    void aScriptErrorIsCountedAndThePhoneGoesOn()
    {
        TesterFolder folder;
        const QString stats = QString::fromStdString(folder.Dir() + "server.json");
        AppServer server({"--stats", stats});
        QVERIFY(server.port != 0);
        HostCopy host;
        const std::string script = WriteFile(folder, "user.lua", R"(
function iteration()
    if phone.iteration == 1 then key("NoSuchKey") end
    key("Down")
    wait_change(5)
end
)");
        const QString summary = QString::fromStdString(folder.Dir() + "summary.json");
        const TesterRun run =
            RunTester(ScriptedRun(folder, host, server.port, 1, script) << "--iterations"
                                                                        << "3"
                                                                        << "--run"
                                                                        << "1"
                                                                        << "--graceful-stop"
                                                                        << "4"
                                                                        << "--summary" << summary);
        const QJsonObject json = ReadJson(summary);
        const QByteArray log = PhoneLog(folder, host, 1);
        const QByteArray text = log + run.out + run.err + QJsonDocument(json).toJson();
        QVERIFY2(run.exitCode == 0, text.constData());
        QCOMPARE(log.count("failed (script_error)"), 1);
        QVERIFY2(log.contains("iteration 1 failed (script_error): "), text.constData());
        QVERIFY2(log.contains("user.lua:3: unknown key name \"NoSuchKey\""), text.constData());
        QVERIFY2(log.contains("user script: finished after 3 iterations"), text.constData());
        // The next iterations' keys were sent and answered.
        server.process.terminate(); // the stats are written a last time as it ends
        QVERIFY(server.process.waitForFinished(10000));
        QCOMPARE(ReadJson(stats).value("keys_answered").toInt(), 2);
        // The run's failures count it once, by its cause (where the summary lists the script's).
        for (const QJsonValue failure : json.value("failures").toArray())
            if (failure.toObject().value("cause").toString() == "script_error")
                QCOMPARE(failure.toObject().value("count").toInt(), 1);
    }

    // The server answers every key 100 ± 50 ms after it came and says when in its stats: what the
    // phones measured, key_to_screen and the step around each key, brackets the server's own times
    // at every percentile: never lower by more than the histogram's error, never higher by more
    // than that plus 10 ms (the way to the server and back, and the phone's own work). The server's
    // clock is held still: a tick the phone had received before its key went out is no answer and
    // is left out (CORVAPlugin::ShowFrame), but one still on its way when the key leaves cannot be
    // told from the answer by any client, and would end a sample early now and then.
    void keyToScreenBracketsTheServersOwnTimes()
    {
        TesterFolder folder;
        const QString stats = QString::fromStdString(folder.Dir() + "server.json");
        AppServer server({"--key-delay", "100:50", "--stats", stats});
        QVERIFY(server.port != 0);
        QVERIFY(server.HoldStill());
        HostCopy host;
        const std::string script = WriteFile(folder, "user.lua", R"(
function iteration()
    step("down", function()
        key("Down")
        wait_change(5)
    end)
    think(0.02, 0.1)
end
)");
        const int phones = 4;
        const int iterations = 12;
        const QString summary = QString::fromStdString(folder.Dir() + "summary.json");
        const TesterRun run = RunTester(ScriptedRun(folder, host, server.port, phones, script)
                                        << "--iterations" << QString::number(iterations) << "--run"
                                        << "3"
                                        << "--graceful-stop"
                                        << "5"
                                        << "--summary" << summary);
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        server.process.terminate(); // the stats are written a last time as it ends
        QVERIFY(server.process.waitForFinished(10000));

        std::vector<double> truth; // each key's answer time at the server, in ms
        for (const QJsonValue key : ReadJson(stats).value("keys").toArray())
            truth.push_back((key["answered_mono_us"].toDouble() - key["arrived_mono_us"].toDouble()) /
                            1000.0);
        QCOMPARE(static_cast<int>(truth.size()), phones * iterations);
        std::sort(truth.begin(), truth.end());
        const auto serverPercentile = [&truth](double q)
        {
            const std::size_t rank = std::max<std::size_t>(
                1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(truth.size()))));
            return truth[rank - 1];
        };

        const QJsonObject phases = ReadJson(summary).value("phases").toObject();
        QStringList measured = {"key_to_screen"};
        if (phases.contains("step:down")) // once the summary lists the steps
            measured << "step:down";
        for (const QString& phase : measured)
        {
            const QJsonObject times = phases.value(phase).toObject();
            const QByteArray shown = phase.toUtf8() + " " + QJsonDocument(times).toJson();
            QVERIFY2(times.value("count").toInt() == phones * iterations, shown.constData());
            const std::pair<const char*, double> percentiles[] = {
                {"p50_ms", 0.50}, {"p90_ms", 0.90}, {"p95_ms", 0.95}, {"p99_ms", 0.99}};
            for (const auto& [name, q] : percentiles)
            {
                const double server = serverPercentile(q);
                const double phone = times.value(name).toDouble();
                const double error = server / 128.0; // a bucket's midpoint is within 1/128 of its samples
                QVERIFY2(phone >= server - error && phone <= server + error + 10.0,
                         (phase.toUtf8() + " " + name + " " + QByteArray::number(phone) + ", the server's " +
                          QByteArray::number(server))
                             .constData());
            }
        }
    }

    // The example users of scripts/users/ walk the test server's Phonebook as their comments say:
    // an iteration each on a few phones, and not one step, wait or check fails.
    void theExampleUsersRunWithoutAFailure_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("minKeys"); // key_to_screen samples a phone's iteration gives at least
        QTest::newRow("browse") << "browse.lua" << 4;
        QTest::newRow("dial") << "dial.lua" << 3;
        QTest::newRow("watch") << "watch.lua" << 0;
    }
    void theExampleUsersRunWithoutAFailure()
    {
        QFETCH(QString, script);
        QFETCH(int, minKeys);
        TesterFolder folder;
        const QString stats = QString::fromStdString(folder.Dir() + "server.json");
        AppServer server({"--stats", stats});
        QVERIFY(server.port != 0);
        HostCopy host;
        const int phones = 3;
        const QString summary = QString::fromStdString(folder.Dir() + "summary.json");
        const TesterRun run =
            RunTester(ScriptedRun(folder, host, server.port, phones,
                                  QStringLiteral(ORVA_SOURCE_DIR "/scripts/users/").toStdString() +
                                      script.toStdString())
                      << "--iterations"
                      << "1"
                      << "--run" // the iteration in progress then finishes in the graceful stop
                      << "1"
                      << "--graceful-stop" // ample: the run ends as soon as every phone has finished
                      << "20"
                      << "--summary" << summary);
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        const QJsonObject result = ReadJson(summary);
        QVERIFY2(result.value("failures").toArray().isEmpty(), QJsonDocument(result).toJson().constData());
        QVERIFY(result.value("phases").toObject().value("key_to_screen").toObject().value("count").toInt() >=
                phones * minKeys);
        for (int phone = 1; phone <= phones; ++phone)
        {
            const QByteArray text = PhoneLog(folder, host, phone);
            QVERIFY2(text.contains("user script: finished after 1 iterations"), text.constData());
            QVERIFY2(!text.contains(" failed ("), text.constData());
        }
        if (script == "dial.lua")
        {
            server.process.terminate(); // the stats are written a last time as it ends
            QVERIFY(server.process.waitForFinished(10000));
            QCOMPARE(ReadJson(stats).value("dials").toInt(), phones);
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
            const QByteArray lines = PhoneLog(folder, host, phone);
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
