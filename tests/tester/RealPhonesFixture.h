#pragma once
// Real phones for the tester's tests: copies of orva under a name of the test's own (so the tester
// counts and closes only them), a real orva-appserver with the scripted server in front of it, and
// the headless tester run to its end.
#include "TesterFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cstdint>

inline constexpr int kWaitMs = 90000;
inline const QString kPython = QStringLiteral("/usr/bin/python3");
inline const QString kScripts = QStringLiteral(ORVA_SOURCE_DIR "/tests/tester/");
// The histogram reports a bucket's midpoint: within 1 % of the sample.
inline constexpr double kHistogramError = 0.01;
// A phone's appconfig time is the scripted delay plus the real server and the loopback relay, which
// a loaded machine can hold up for a while.
inline constexpr double kRelaySlackMs = 150;

// Starts a program that prints "listening 127.0.0.1:PORT"; 0 when it did not.
inline int StartListening(QProcess& process, const QString& program, const QStringList& arguments)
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

inline QJsonObject ReadJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// A CSV file as rows of fields (none of our fields holds a comma or a quote, but the log file names
// could: those are read as they are).
inline QList<QStringList> ReadCsv(const QString& path)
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

inline std::uint64_t FailureCount(const QJsonObject& summary, const QString& phase, const QString& cause)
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
inline TesterRun RunTesterOnce(const QStringList& arguments)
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

inline TesterRun RunTester(const QStringList& arguments)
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

inline QStringList RunArguments(const TesterFolder& folder, const HostCopy& host, int port, int copies)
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
