// What real phones measure, as the headless tester adds it up: real client hosts against a scripted
// server on loopback that answers APPCONFIG after known delays (through a real orva-appserver) and
// refuses the phones after them with 403. The summary's percentiles bracket the delays, the refusals
// are counted exactly, the files and the Prometheus text agree with each other, and the exit code is
// the verdict.
//
// The hosts are a copy of orva under a name of this test's own (beside links to the plug-in and the
// language modules), so the tester counts and closes only them, never anybody else's client hosts.
#include "RealPhonesFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>

class ResultsRunTest : public QObject
{
    Q_OBJECT
private slots:
    void delaysBracketedRefusalsCountedFilesAgree()
    {
        TesterFolder folder;
        HostCopy host;
        ScriptedServers servers(folder, QStringLiteral("150,300,450"), 2);
        QVERIFY(servers.port != 0);
        const QString summaryPath = QString::fromStdString(folder.Dir() + "summary.json");
        const QString prefix = QString::fromStdString(folder.Dir() + "run");
        const TesterRun run = RunTester(RunArguments(folder, host, servers.port, 5)
                                        << "--summary" << summaryPath << "--csv" << prefix << "--metrics"
                                        << "127.0.0.1:0");
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        QVERIFY2(run.out.contains("\nLaunched: 5\n"), run.out.constData());
        QVERIFY2(run.out.contains("2 of 5 phones did not get what was asked"), run.out.constData());

        const QJsonObject scripted = ReadJson(servers.record);
        QCOMPARE(scripted.value("refused_403").toInt(), 2);
        const QJsonObject summary = ReadJson(summaryPath);
        QCOMPARE(summary.value("exit_code").toInt(), 1);
        const QJsonObject runInfo = summary.value("run").toObject();
        QCOMPARE(runInfo.value("copies").toInt(), 5);
        QCOMPARE(runInfo.value("server").toString(), "127.0.0.1:" + QString::number(servers.port));
        for (const char* field : {"started_at_ms", "connect_at_ms", "ended_at_ms", "type", "id"})
            QVERIFY2(runInfo.contains(field), field);
        QCOMPARE(runInfo.value("type").toInt(), 3815); // the settings name none: the phones' default
        QCOMPARE(runInfo.value("id").toString().size(), 32);
        QVERIFY(runInfo.value("ended_at_ms").toDouble() > runInfo.value("started_at_ms").toDouble());
        const QJsonObject phones = summary.value("phones").toObject();
        QCOMPARE(phones.value("started").toInt(), 5);
        QCOMPARE(phones.value("states").toObject().value("idle").toInt(), 3);
        // Refused, they wait for their next attempt: reconnecting, not failed for good.
        QCOMPARE(phones.value("states").toObject().value("reconnecting").toInt(), 2);
        QCOMPARE(FailureCount(summary, "appconfig", "http_403"), std::uint64_t{2});
        // Failed attempts and failed phones apart: 5 control connections, 3 lists and 2 refusals.
        const QJsonObject attempts = summary.value("attempts").toObject();
        const QJsonObject counts = summary.value("phases").toObject();
        const int tries = counts.value("control_connect").toObject().value("count").toInt() +
                          counts.value("appconfig").toObject().value("count").toInt() +
                          counts.value("screen_connect").toObject().value("count").toInt() + 2;
        QCOMPARE(attempts.value("count").toInt(), tries);
        QCOMPARE(attempts.value("failed").toInt(), 2);
        QCOMPARE(phones.value("failed").toInt(), 2);
        QVERIFY2(run.out.contains(QStringLiteral("failures: 2 of %1 attempts (%2 %), 2 of 5 phones (40.0 %)")
                                      .arg(tries)
                                      .arg(200.0 / tries, 0, 'f', 1)
                                      .toUtf8()),
                 run.out.constData());
        QVERIFY2(run.out.contains("\nFAILED: 2 of 5 phones failed (http_403)\n"), run.out.constData());

        const QJsonObject appconfig = summary.value("phases").toObject().value("appconfig").toObject();
        QCOMPARE(appconfig.value("count").toInt(), 3);
        for (const char* field :
             {"min_ms", "p50_ms", "p90_ms", "p95_ms", "p99_ms", "max_ms", "mean_ms", "histogram"})
            QVERIFY2(appconfig.contains(field), field);
        // Three samples: min is the first delay's, p50 the second's, max the third's.
        const std::map<const char*, double> expected = {{"min_ms", 150}, {"p50_ms", 300}, {"max_ms", 450}};
        for (const auto& [field, delay] : expected)
        {
            const double value = appconfig.value(field).toDouble();
            QVERIFY2(
                value >= delay * (1 - kHistogramError) &&
                    value <= delay * (1 + kHistogramError) + kRelaySlackMs,
                qPrintable(QStringLiteral("%1 = %2 for a delay of %3 ms").arg(field).arg(value).arg(delay)));
        }

        // The phones CSV: a row a phone, the refused ones with their cause.
        const QList<QStringList> phoneRows = ReadCsv(prefix + "_phones.csv");
        QCOMPARE(phoneRows.size(), 6);
        const QStringList header = phoneRows.first();
        for (const char* column :
             {"index", "pid", "state", "list_received_ms", "failure_phase", "failure_cause", "log_file"})
            QVERIFY2(header.contains(column), qPrintable(header.join(',')));
        int refused = 0;
        for (const QStringList& row : phoneRows.mid(1))
        {
            QCOMPARE(row.size(), header.size());
            refused += row.at(header.indexOf("failure_cause")) == "http_403";
            QVERIFY(QFile::exists(row.at(header.indexOf("log_file"))));
        }
        QCOMPARE(refused, 2);
        // The history CSV: a row a second, each as wide as its header.
        const QList<QStringList> history = ReadCsv(prefix + "_history.csv");
        QVERIFY2(history.size() >= 3, qPrintable(QString::number(history.size())));
        QVERIFY(history.first().contains("appconfig_p95_ms"));
        for (const QStringList& row : history.mid(1))
            QCOMPARE(row.size(), history.first().size());
        // On a fixed clock: each row about a second after the one before, never drifting a whole
        // period; the machine's CPU known from the second row on.
        const int elapsed = history.first().indexOf("elapsed_s");
        const int cpu = history.first().indexOf("cpu_percent");
        QVERIFY(cpu > 0);
        for (qsizetype i = 2; i < history.size(); ++i)
        {
            const double gap = history[i].at(elapsed).toDouble() - history[i - 1].at(elapsed).toDouble();
            QVERIFY2(gap > 0.5 && gap < 1.5, qPrintable(history[i].join(',')));
            QVERIFY2(!history[i].at(cpu).isEmpty(), qPrintable(history[i].join(',')));
        }
        // The machine over the run, in the summary.
        const QJsonObject machine = summary.value("machine").toObject();
        QVERIFY2(machine.value("samples").toInt() >= 2, qPrintable(QJsonDocument(machine).toJson()));
        const double cpuMax = machine.value("cpu").toObject().value("max").toDouble(-1);
        QVERIFY(cpuMax >= 0 && cpuMax <= 100);
        QVERIFY(machine.value("memory_available_min_mb").toDouble() > 0);
        QVERIFY(machine.contains("saturated_seconds"));

        // The Prometheus text, read by the real parser, counts what the summary counts: /metrics
        // stays up after the final figures, so the last scrape has them all.
        QVERIFY2(!run.lastScrape.isEmpty(), run.out.constData());
        QVERIFY(run.lastScrape.value("buckets_ok").toBool());
        QCOMPARE(run.lastScrape.value("run").toObject().value("run_id").toString(),
                 runInfo.value("id").toString());
        const QJsonObject histograms = run.lastScrape.value("histograms").toObject();
        const QJsonObject phases = summary.value("phases").toObject();
        for (const char* lag : {"loop_lag", "read_lag"})
            QVERIFY2(phases.value(lag).toObject().value("count").toInt() > 0, lag);
        for (auto it = phases.begin(); it != phases.end(); ++it)
            QVERIFY2(histograms.value(it.key()).toInt() == it.value().toObject().value("count").toInt(),
                     qPrintable(it.key()));
        QCOMPARE(run.lastScrape.value("failures").toObject().value("appconfig/http_403").toInt(), 2);
    }

    void thresholdsGiveTheVerdict_data()
    {
        QTest::addColumn<QString>("threshold");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("strict") << QStringLiteral("appconfig.p95<1ms") << 99;
        QTest::newRow("lenient") << QStringLiteral("appconfig.p95<10s") << 0;
    }
    void thresholdsGiveTheVerdict()
    {
        QFETCH(QString, threshold);
        QFETCH(int, exitCode);
        TesterFolder folder;
        HostCopy host;
        ScriptedServers servers(folder, QStringLiteral("20,40,60"), 0);
        QVERIFY(servers.port != 0);
        const TesterRun run =
            RunTester(RunArguments(folder, host, servers.port, 3) << "--threshold" << threshold);
        QVERIFY2(run.exitCode == exitCode, run.out + run.err);
        QVERIFY2(run.out.contains(exitCode == 0 ? "✓" : "✗"), run.out.constData());
    }

    void nothingListeningIsConnectRefusedForEveryPhone()
    {
        TesterFolder folder;
        HostCopy host;
        // A port that was free a moment ago: nothing listens on it now.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        ::close(probe);
        const int port = ntohs(address.sin_port);
        const QString prefix = QString::fromStdString(folder.Dir() + "refused");
        const QString summaryPath = QString::fromStdString(folder.Dir() + "summary.json");
        const TesterRun run =
            RunTester(RunArguments(folder, host, port, 3) << "--csv" << prefix << "--summary" << summaryPath);
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        QVERIFY(FailureCount(ReadJson(summaryPath), "control_connect", "connect_refused") >= 3);
        const QList<QStringList> rows = ReadCsv(prefix + "_phones.csv");
        QCOMPARE(rows.size(), 4);
        for (const QStringList& row : rows.mid(1))
            QCOMPARE(row.at(rows.first().indexOf("failure_cause")), QStringLiteral("connect_refused"));
    }
};

QTEST_GUILESS_MAIN(ResultsRunTest)
#include "ResultsRunTest.moc"
