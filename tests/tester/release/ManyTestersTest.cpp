// Several headless testers on one machine released together, as on machines of their own: each runs
// in PID and mount namespaces of its own with its own /dev/shm, so its named events, its
// single-instance guard, its results area and the count of its copies are its own. They share
// loopback, the server and a real redis-server.
//
// Released at an agreed instant, every tester sets Connect within a few ms of it, and the merge of
// their summaries is the summary of all their phones (the scripted server's known delays, pooled);
// on the barrier, nobody is released before the last tester arrives, and a barrier the last never
// reaches ends the run with an error naming how many did; a signal ends a wait on a Redis that never
// finishes its answer.
#include "RedisServerProcess.h"
#include "ScriptedRedis.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace
{
constexpr int kWaitMs = 120000;
// A machine loaded by parallel builds can keep a spinning tester off its core for a few ms; a
// release that waited for the run's 100 ms counting pass would be far outside this.
constexpr qint64 kReleaseToleranceUs = 20000;
// The histogram reports a bucket's midpoint: within 1 % of the sample.
constexpr double kHistogramError = 0.01;
// A phone's appconfig time is the scripted delay plus the real server and the relay.
constexpr double kRelaySlackMs = 150;
const QString kScripts = QStringLiteral(ORVA_SOURCE_DIR "/tests/tester/");
const QString kStandIn = QStringLiteral(ORVA_TESTER_STAND_IN);

// PID and mount namespaces with a /dev/shm of their own; a user namespace too where we are not root.
QStringList IsolatedCommand(const QStringList& command)
{
    QStringList arguments;
    if (::getuid() != 0)
        arguments << "--user"
                  << "--map-root-user";
    arguments << "--pid"
              << "--fork"
              << "--mount-proc"
              << "--kill-child=SIGTERM"
              << "sh"
              << "-c"
              << "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec \"$@\""
              << "sh";
    return arguments + command;
}

bool CanIsolate()
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"), IsolatedCommand({"true"}));
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

QJsonObject ReadJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

qint64 WallMicros()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// One headless tester in namespaces of its own, with its own folder and settings file.
class Tester
{
public:
    Tester(const QString& name, const QStringList& arguments)
        : m_strName(name), m_strSummary(m_dir.filePath("summary.json"))
    {
        m_process.setWorkingDirectory(m_dir.path());
        m_process.start(QStringLiteral("unshare"),
                        IsolatedCommand(QStringList{ORVA_BIN_DIR "/ORVATest", "--headless", "--settings",
                                                    m_dir.filePath("settings.ini"), "--name", name,
                                                    "--summary", m_strSummary} +
                                        arguments));
    }
    ~Tester()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            // The tester is the first process of its PID namespace: its phones end with it.
            // (unshare itself ignores SIGTERM.)
            Signal(SIGTERM);
            if (!m_process.waitForFinished(20000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // The exit code; -1 when it did not end in time.
    int Wait()
    {
        if (!m_process.waitForFinished(kWaitMs))
            return -1;
        m_output = m_process.readAllStandardOutput() + m_process.readAllStandardError();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    // Sends `signal` to the tester itself (unshare, its parent, ignores SIGINT and SIGTERM).
    bool Signal(int signal) const
    {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(m_process.processId()));
        if (!children.open(QIODevice::ReadOnly))
            return false;
        const qint64 tester = children.readAll().trimmed().split(' ').value(0).toLongLong();
        return tester > 0 && ::kill(static_cast<pid_t>(tester), signal) == 0;
    }
    const QByteArray& Output() const { return m_output; }
    QJsonObject Summary() const { return ReadJson(m_strSummary); }
    QJsonObject Run() const { return Summary().value("run").toObject(); }
    const QString& SummaryPath() const { return m_strSummary; }
    const QString& Name() const { return m_strName; }

private:
    QTemporaryDir m_dir;
    QString m_strName;
    QString m_strSummary;
    QProcess m_process;
    QByteArray m_output;
};

QStringList StandIns(int copies)
{
    return {"--host",
            kStandIn,
            "--server",
            "127.0.0.1",
            "--port",
            "9",
            "--copies",
            QString::number(copies),
            "--one-time-connection",
            "--run",
            "1"};
}

int PhaseCount(const QJsonObject& summary, const char* phase)
{
    return summary.value("phases").toObject().value(phase).toObject().value("count").toInt();
}

// A real orva-appserver behind the scripted server, which answers the APPCONFIGs after known delays.
struct ScriptedServers
{
    explicit ScriptedServers(const QString& delays)
    {
        const int upstream = StartListening(server, ORVA_BIN_DIR "/orva-appserver",
                                            {"--listen", "127.0.0.1:0", "--duration", "150"});
        if (upstream != 0)
            port = StartListening(scripted, "/usr/bin/python3",
                                  {kScripts + "scripted_server.py", "--upstream",
                                   "127.0.0.1:" + QString::number(upstream), "--delays", delays, "--refuse",
                                   "0", "--record", dir.filePath("scripted.json"), "--lifetime", "150"});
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
    static int StartListening(QProcess& process, const QString& program, const QStringList& arguments)
    {
        process.start(program, arguments);
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired() && process.waitForReadyRead(kWaitMs))
        {
            const auto match = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)")
                                   .match(QString::fromUtf8(process.peek(4096)));
            if (match.hasMatch())
                return match.captured(1).toInt();
        }
        return 0;
    }
    QTemporaryDir dir;
    QProcess server;
    QProcess scripted;
    int port = 0;
};
} // namespace

class ManyTestersTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!CanIsolate())
            QSKIP("unshare cannot make PID and mount namespaces here; testers on one machine would share "
                  "their named events");
    }

    void releasedAtAnInstantAndMergedIntoOneResult()
    {
        // Six phones, two testers: each APPCONFIG is answered after one of these delays.
        const std::vector<double> delaysMs = {100, 200, 300, 400, 500, 600};
        ScriptedServers servers(QStringLiteral("100,200,300,400,500,600"));
        QVERIFY(servers.port != 0);
        // Far enough ahead for three hosts each to start on a loaded machine.
        const qint64 instantMs = QDateTime::currentMSecsSinceEpoch() + 8000;
        const QStringList run = {"--server",
                                 "127.0.0.1",
                                 "--port",
                                 QString::number(servers.port),
                                 "--copies",
                                 "3",
                                 "--light-client",
                                 "--default-app",
                                 "0",
                                 "--one-time-connection",
                                 "--run",
                                 "2",
                                 "--release-at",
                                 QString::number(instantMs)};
        std::vector<std::unique_ptr<Tester>> testers;
        for (const char* name : {"alpha", "beta"})
            testers.push_back(std::make_unique<Tester>(name, run));
        QStringList summaries;
        for (const auto& tester : testers)
        {
            QVERIFY2(tester->Wait() == 0, tester->Output().constData());
            const QJsonObject info = tester->Run();
            QCOMPARE(info.value("release_by").toString(), QStringLiteral("instant"));
            QCOMPARE(static_cast<qint64>(info.value("release_at_ms").toDouble()), instantMs);
            const qint64 late =
                static_cast<qint64>(info.value("connect_at_us").toDouble()) - instantMs * 1000;
            QVERIFY2(late >= 0 && late <= kReleaseToleranceUs, qPrintable(QString::number(late)));
            QCOMPARE(static_cast<qint64>(info.value("release_skew_us").toDouble()), late);
            QCOMPARE(PhaseCount(tester->Summary(), "release"), 3);
            summaries << tester->SummaryPath();
        }

        QTemporaryDir out;
        QProcess merge;
        merge.start(ORVA_BIN_DIR "/ORVATest", QStringList{"merge"} + summaries +
                                                  QStringList{"--summary", out.filePath("all.json"),
                                                              "--report", out.filePath("all.html")});
        QVERIFY(merge.waitForFinished(kWaitMs));
        const QByteArray printed = merge.readAllStandardOutput();
        QVERIFY2(merge.exitCode() == 0, printed.constData());
        QVERIFY2(printed.contains("tester alpha: 3 phones") && printed.contains("tester beta: 3 phones"),
                 printed.constData());
        QVERIFY2(printed.contains("Connect spread across 2 testers"), printed.constData());
        QVERIFY(QFile::exists(out.filePath("all.html")));

        // The merged counts are exact, and its percentiles are those of every phone's delay.
        const QJsonObject all = ReadJson(out.filePath("all.json"));
        QCOMPARE(all.value("phones").toObject().value("started").toInt(), 6);
        QCOMPARE(all.value("phones").toObject().value("states").toObject().value("idle").toInt(), 6);
        QCOMPARE(PhaseCount(all, "release"), 6);
        QCOMPARE(PhaseCount(all, "appconfig"), 6);
        const QJsonObject appconfig = all.value("phases").toObject().value("appconfig").toObject();
        auto brackets = [&](const char* field, double low, double high)
        {
            const double value = appconfig.value(field).toDouble();
            return value >= low * (1 - kHistogramError) &&
                   value <= high * (1 + kHistogramError) + kRelaySlackMs;
        };
        QVERIFY2(brackets("min_ms", delaysMs.front(), delaysMs.front()),
                 qPrintable(QString::number(appconfig.value("min_ms").toDouble())));
        QVERIFY2(brackets("p50_ms", delaysMs[2], delaysMs[3]),
                 qPrintable(QString::number(appconfig.value("p50_ms").toDouble())));
        QVERIFY2(brackets("max_ms", delaysMs.back(), delaysMs.back()),
                 qPrintable(QString::number(appconfig.value("max_ms").toDouble())));
    }

    void theBarrierReleasesEveryTesterOnlyWhenTheLastArrives()
    {
        CRedisServerProcess redis;
        QVERIFY(redis.Start({"--requirepass", "s3cret"}));
        const QString barrier = QStringLiteral("redis://127.0.0.1:%1/many-test").arg(redis.Port());
        const QStringList run = StandIns(2) + QStringList{"--barrier", barrier, "--testers", "3"};
        qputenv("ORVA_REDIS_PASSWORD", "s3cret");
        std::vector<std::unique_ptr<Tester>> testers;
        testers.push_back(std::make_unique<Tester>("one", run));
        testers.push_back(std::make_unique<Tester>("two", run));
        // The third starts only when the first two wait at the barrier.
        QDeadlineTimer deadline(kWaitMs);
        while (redis.Command({"GET", "orva:barrier:many-test:arrived"}, "s3cret") != "2" &&
               !deadline.hasExpired())
            QTest::qWait(100);
        QVERIFY(!deadline.hasExpired());
        const qint64 lastStartedUs = WallMicros();
        testers.push_back(std::make_unique<Tester>("three", run));
        qunsetenv("ORVA_REDIS_PASSWORD");

        qint64 earliest = 0, latest = 0;
        for (const auto& tester : testers)
        {
            QVERIFY2(tester->Wait() == 0, tester->Output().constData());
            QVERIFY2(!tester->Output().contains("s3cret"), tester->Output().constData());
            const QJsonObject info = tester->Run();
            QCOMPARE(info.value("release_by").toString(), QStringLiteral("barrier"));
            const qint64 connectUs = static_cast<qint64>(info.value("connect_at_us").toDouble());
            QVERIFY2(connectUs > lastStartedUs, tester->Name().toUtf8().constData());
            earliest = earliest == 0 ? connectUs : std::min(earliest, connectUs);
            latest = std::max(latest, connectUs);
            QCOMPARE(PhaseCount(tester->Summary(), "release"), 2);
        }
        QVERIFY2(latest - earliest <= kReleaseToleranceUs, qPrintable(QString::number(latest - earliest)));
    }

    void aBarrierTheLastNeverReachesIsAnErrorNamingWhoArrived()
    {
        CRedisServerProcess redis;
        QVERIFY(redis.Start());
        Tester alone("alone",
                     StandIns(2) + QStringList{"--barrier",
                                               QStringLiteral("redis://127.0.0.1:%1/never").arg(redis.Port()),
                                               "--testers", "2", "--barrier-timeout", "2"});
        QCOMPARE(alone.Wait(), 10);
        QVERIFY2(alone.Output().contains("only 1 of 2 testers arrived within 2 s"),
                 alone.Output().constData());
        QVERIFY2(alone.Output().contains("Launched: 0"), alone.Output().constData()); // Close All
        const QJsonObject summary = alone.Summary();
        QCOMPARE(summary.value("exit_code").toInt(), 10);
        QCOMPARE(summary.value("run").toObject().value("connect_at_ms").toDouble(), 0.0);
        QCOMPARE(summary.value("phones").toObject().value("states").toObject().value("waiting").toInt(), 2);
        // It took its arrival back: a later run of the same name does not count it.
        QCOMPARE(QString::fromStdString(redis.Command({"GET", "orva:barrier:never:arrived"})),
                 QStringLiteral("0"));
    }

    // Each cause of a run that could not happen has its own exit status, apart from the verdicts on
    // a run that did (which a scheduler leaves to the merged summary): one tester per cause, all at
    // once, each in namespaces of its own.
    void exitStatusSaysWhetherTheRunHappened()
    {
        CRedisServerProcess redis;
        QVERIFY(redis.Start({"--requirepass", "right"}));
        CRedisServerProcess gone;
        QVERIFY(gone.Start());
        const std::uint16_t refusedPort = gone.Port();
        gone.Stop(); // nothing listens there now
        // A finished run of this name still holds its one place.
        redis.Command({"SET", "orva:barrier:taken:arrived", "1", "EX", "600"}, "right");
        auto barrier = [](const char* password, std::uint16_t port, const char* name)
        { return QStringLiteral("redis://:%1@127.0.0.1:%2/%3").arg(password).arg(port).arg(name); };
        struct Case
        {
            const char* name;
            QStringList arguments;
            int code;
            const char* says; // a part of the output
        };
        const std::vector<Case> cases = {
            {"barrier timed out",
             {"--barrier", barrier("right", redis.Port(), "short"), "--testers", "2", "--barrier-timeout",
              "1"},
             10,
             "only 1 of 2 testers arrived within 1 s of the first arrival"},
            {"Redis refused the connection",
             {"--barrier", barrier("any", refusedPort, "refused"), "--testers", "2", "--barrier-timeout",
              "2"},
             11,
             "cannot reach"},
            {"wrong password",
             {"--barrier", barrier("wrong", redis.Port(), "login"), "--testers", "2", "--barrier-timeout",
              "5"},
             12,
             "refused the login"},
            {"reused run name",
             {"--barrier", barrier("right", redis.Port(), "taken"), "--testers", "1"},
             13,
             "in use by another run"},
            {"bad arguments", {"--testers", "0"}, 2, "--testers takes 1 to"},
            {"phones missing", {"--default-app", "1", "--connect"}, 1, "phones did not get what was asked"},
            {"threshold failed", {"--connect", "--threshold", "phones.shown>=1"}, 99, "exit code 99"},
        };
        std::vector<std::unique_ptr<Tester>> testers;
        for (const Case& c : cases)
            testers.push_back(
                std::make_unique<Tester>(QString(c.name).replace(" ", "-"), StandIns(2) + c.arguments));
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            const int code = testers[i]->Wait();
            const QByteArray context = QByteArray(cases[i].name) + ":\n" + testers[i]->Output();
            QVERIFY2(code == cases[i].code, (QByteArray::number(code) + " for " + context).constData());
            QVERIFY2(testers[i]->Output().contains(cases[i].says), context.constData());
            // A tester that started its phones says the same in its summary, for the merge.
            if (cases[i].code != 2)
                QCOMPARE(testers[i]->Summary().value("exit_code").toInt(), cases[i].code);
        }
    }

    void aSignalEndsAWaitOnARedisThatDrips()
    {
        // Redis takes the arrival, then drips its answer to the pop for ever.
        CScriptedRedis redis;
        QVERIFY(redis.Start(
            [](const std::vector<std::string>& command)
            {
                return command[0] == "BLPOP" ? CScriptedRedis::Answer("-ERR ", "x", CScriptedRedis::kForever,
                                                                      std::chrono::milliseconds(100))
                                             : CScriptedRedis::Usual(command);
            }));
        Tester waiting("dripped",
                       StandIns(2) +
                           QStringList{"--barrier",
                                       QStringLiteral("redis://127.0.0.1:%1/dripped").arg(redis.Port()),
                                       "--testers", "2", "--barrier-timeout", "600"});
        QVERIFY(redis.WaitFor("BLPOP", 1, std::chrono::milliseconds(kWaitMs)));
        QVERIFY(waiting.Signal(SIGTERM));
        const int code = waiting.Wait();
        QVERIFY2(code == 130 || code == 143, waiting.Output().constData());
        // It took its arrival back on a connection of its own, the first being mid-answer.
        QCOMPARE(redis.Count("DECR"), 1);
        QVERIFY(redis.ConnectionOf("DECR") != redis.ConnectionOf("BLPOP"));
    }
};

QTEST_MAIN(ManyTestersTest)
#include "ManyTestersTest.moc"
