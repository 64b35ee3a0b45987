// What real phones measure, as the headless tester adds it up: real client hosts against a scripted
// server on loopback that answers APPCONFIG after known delays (through a real orva-appserver) and
// refuses the phones after them with 403. The summary's percentiles bracket the delays, the refusals
// are counted exactly, the files and the Prometheus text agree with each other, and the exit code is
// the verdict.
//
// The hosts are a copy of orva under a name of this test's own (beside links to the plug-in and the
// language modules), so the tester counts and closes only them, never anybody else's client hosts.
#include "TesterFixture.h"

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

namespace
{
constexpr int kWaitMs = 90000;
const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kScripts = QStringLiteral(ORVA_SOURCE_DIR "/tests/tester/");
// The histogram reports a bucket's midpoint: within 1 % of the sample.
constexpr double kHistogramError = 0.01;
// A phone's appconfig time is the scripted delay plus the real server and the loopback relay, which
// a loaded machine can hold up for a while.
constexpr double kRelaySlackMs = 150;

// Starts a program that prints "listening 127.0.0.1:PORT"; 0 when it did not.
int StartListening(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.start(program, arguments);
    if (!process.waitForStarted(kWaitMs))
        return 0;
    int port = 0;
    WaitUntil(
        [&]
        {
            process.waitForReadyRead(50);
            const auto match = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)")
                                   .match(QString::fromUtf8(process.peek(4096)));
            port = match.hasMatch() ? match.captured(1).toInt() : 0;
            return port != 0 || process.state() == QProcess::NotRunning;
        },
        kWaitMs);
    return port;
}

QJsonObject ReadJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// A CSV file as rows of fields (none of our fields holds a comma or a quote, but the log file names
// could: those are read as they are).
QList<QStringList> ReadCsv(const QString& path)
{
    QList<QStringList> rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    for (const QByteArray& line : file.readAll().split('\n'))
    {
        if (!line.trimmed().isEmpty())
            rows.append(QString::fromUtf8(line.trimmed()).split(','));
    }
    return rows;
}

std::uint64_t FailureCount(const QJsonObject& summary, const QString& phase, const QString& cause)
{
    std::uint64_t count = 0;
    for (const QJsonValue f : summary.value("failures").toArray())
    {
        if (f.toObject().value("phase").toString() == phase &&
            f.toObject().value("cause").toString() == cause)
            count += static_cast<std::uint64_t>(f.toObject().value("count").toDouble());
    }
    return count;
}

// The client host under a name of its own, in a folder with what it loads from beside itself.
class HostCopy
{
public:
    HostCopy() : m_strPath(m_dir.path().toStdString() + "/orva-rt" + std::to_string(::getpid()))
    {
        QVERIFY(QFile::copy(QStringLiteral(ORVA_BIN_DIR "/orva"), QString::fromStdString(m_strPath)));
        for (const char* file : {"libi4700ORVA.so", "orva.res.rcc", "i4700orva.res.rcc", "orva-defaults.ini"})
            QVERIFY(QFile::link(QStringLiteral(ORVA_BIN_DIR "/") + file, m_dir.filePath(file)));
    }
    ~HostCopy()
    {
        // Only hosts of this copy's name: nobody else's.
        const std::string name = m_strPath.substr(m_strPath.rfind('/') + 1);
        if (auto pids = platform::FindProcessesByImageName(name))
        {
            for (pid_t pid : *pids)
                platform::TerminateProcessByName(pid, name, 1000);
        }
    }
    QString Path() const { return QString::fromStdString(m_strPath); }

private:
    QTemporaryDir m_dir;
    std::string m_strPath;
};

struct TesterRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject
        lastScrape; // the last /metrics page read while the run lasted, as prometheus_counts.py gives it
};

// Runs the tester to its end; with --metrics in `arguments`, scrapes the endpoint while it runs.
TesterRun RunTesterOnce(const QStringList& arguments)
{
    TesterRun run;
    QProcess tester;
    tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), arguments);
    if (!tester.waitForStarted(kWaitMs))
        return run;
    QString metricsUrl;
    QDeadlineTimer deadline(kWaitMs);
    while (!tester.waitForFinished(300) && !deadline.hasExpired())
    {
        run.out += tester.readAllStandardOutput();
        const auto match = QRegularExpression("Metrics on (http://\\S+)").match(QString::fromUtf8(run.out));
        if (!match.hasMatch())
            continue;
        QProcess scrape;
        scrape.start(kPython, {kScripts + "prometheus_counts.py", match.captured(1)});
        if (scrape.waitForFinished(10000) && scrape.exitCode() == 0)
            run.lastScrape = QJsonDocument::fromJson(scrape.readAllStandardOutput()).object();
    }
    if (tester.state() != QProcess::NotRunning)
    {
        tester.kill();
        tester.waitForFinished(kWaitMs);
        return run;
    }
    run.exitCode = tester.exitStatus() == QProcess::NormalExit ? tester.exitCode() : -1;
    run.out += tester.readAllStandardOutput();
    run.err = tester.readAllStandardError();
    return run;
}

TesterRun RunTester(const QStringList& arguments)
{
    return RunWhenNoOtherTester<TesterRun>([&] { return RunTesterOnce(arguments); });
}

// A real orva-appserver and the scripted server in front of it.
struct ScriptedServers
{
    ScriptedServers(const TesterFolder& folder, const QString& delays, int refuse)
        : record(QString::fromStdString(folder.Dir() + "scripted.json"))
    {
        const int upstream = StartListening(server, QStringLiteral(ORVA_BIN_DIR "/orva-appserver"),
                                            {"--listen", "127.0.0.1:0", "--duration", "150"});
        if (upstream == 0)
            return;
        port = StartListening(scripted, kPython,
                              {kScripts + "scripted_server.py", "--upstream",
                               "127.0.0.1:" + QString::number(upstream), "--delays", delays, "--refuse",
                               QString::number(refuse), "--record", record, "--lifetime", "150"});
    }
    ~ScriptedServers()
    {
        for (QProcess* p : {&scripted, &server})
        {
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
        }
    }
    QProcess server;
    QProcess scripted;
    QString record;
    int port = 0;
};

QStringList RunArguments(const TesterFolder& folder, const HostCopy& host, int port, int copies)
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
            "0",
            "--one-time-connection=false",
            "--run",
            "3"};
}
} // namespace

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
        for (const char* field : {"started_at_ms", "connect_at_ms", "ended_at_ms", "type"})
            QVERIFY2(runInfo.contains(field), field);
        QVERIFY(runInfo.value("ended_at_ms").toDouble() > runInfo.value("started_at_ms").toDouble());
        const QJsonObject phones = summary.value("phones").toObject();
        QCOMPARE(phones.value("started").toInt(), 5);
        QCOMPARE(phones.value("states").toObject().value("idle").toInt(), 3);
        QCOMPARE(phones.value("states").toObject().value("failed").toInt(), 2);
        QCOMPARE(FailureCount(summary, "appconfig", "http_403"), std::uint64_t{2});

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

        // The Prometheus text, read by the real parser, counts what the summary counts.
        QVERIFY2(!run.lastScrape.isEmpty(), run.out.constData());
        QVERIFY(run.lastScrape.value("buckets_ok").toBool());
        const QJsonObject histograms = run.lastScrape.value("histograms").toObject();
        const QJsonObject phases = summary.value("phases").toObject();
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
