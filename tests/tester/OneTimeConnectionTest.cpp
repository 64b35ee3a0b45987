// Real hosts started by the headless tester with one-time connection wait for the connect event: the
// server sees no APPCONFIG before it is set, and one from every host after it. The test sets the event
// itself (it is the user's own named event) and ends the tester with Ctrl-C, which closes only the
// copies it started, so client hosts of other tests running at the same time are never touched.
#include "TesterFixture.h"

#include "platform/Sync.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <set>

namespace
{
using ORVA::Testing::kProcessWaitMs;
constexpr int kCopies = 3;

QJsonObject ReadStats(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}
pid_t ParentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? static_cast<pid_t>(fields[1].toInt()) : -1;
}
} // namespace

class OneTimeConnectionTest : public QObject
{
    Q_OBJECT
private slots:
    // Forked by the host's launcher (the default) or each started from the executable: the same
    // phones, each a process of its own with its own log and results slot, and none left at the end.
    void hostsWaitUntilConnectReleasesThem_data()
    {
        QTest::addColumn<QString>("launch");
        QTest::newRow("forked by the launcher") << QString();
        QTest::newRow("each host started") << QStringLiteral("--no-fork-launch");
    }
    void hostsWaitUntilConnectReleasesThem()
    {
        QFETCH(QString, launch);
        TesterFolder folder;
        const QString stats = QString::fromStdString(folder.Dir() + "stats.json");

        QProcess server;
        server.start(QStringLiteral(ORVA_BIN_DIR "/orva-appserver"),
                     {"--listen", "127.0.0.1:0", "--stats", stats, "--duration", "180"});
        QVERIFY(server.waitForStarted(kProcessWaitMs));
        QString port;
        QVERIFY(WaitUntil(
            [&]
            {
                server.waitForReadyRead(50);
                const auto match = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)")
                                       .match(QString::fromUtf8(server.peek(4096)));
                port = match.captured(1);
                return match.hasMatch();
            },
            kProcessWaitMs));

        QProcess tester;
        tester.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments = {"--headless",
                                 "--settings",
                                 QString::fromStdString(folder.SettingsPath()),
                                 "--copies",
                                 QString::number(kCopies),
                                 "--run",
                                 "150",
                                 "--server",
                                 "127.0.0.1",
                                 "--port",
                                 port,
                                 "--light-client",
                                 "--default-app",
                                 "1",
                                 "--one-time-connection",
                                 "--summary",
                                 QString::fromStdString(folder.Dir() + "summary.json")};
        if (!launch.isEmpty())
            arguments << launch;
        tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), arguments);
        QVERIFY(tester.waitForStarted(kProcessWaitMs));

        // Every host has raised its connecting indicator and now waits for the event.
        auto hostLog = [&](int i)
        {
            QFile file(QString::fromStdString(folder.Dir() + "logs/orva-" + std::to_string(i) + ".log"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QVERIFY(WaitUntil(
            [&]
            {
                if (tester.state() == QProcess::NotRunning)
                    return true; // reported below
                for (int i = 1; i <= kCopies; ++i)
                    if (!hostLog(i).contains("event 0x5013"))
                        return false;
                return true;
            },
            kProcessWaitMs));
        QVERIFY2(tester.state() == QProcess::Running, tester.readAll().constData());
        QTest::qWait(1000);
        QCOMPARE(ReadStats(stats).value("appconfig").toInt(), 0);

        auto event = CNamedEvent::Open("ConnectToORVA");
        QVERIFY(event);
        const qint64 connectMs = QDateTime::currentMSecsSinceEpoch();
        event->SetEvent();
        const bool answered =
            WaitUntil([&] { return ReadStats(stats).value("appconfig").toInt() == kCopies; }, kProcessWaitMs);
        event->ResetEvent();
        QVERIFY2(answered, QJsonDocument(ReadStats(stats)).toJson().constData());
        for (const QJsonValue time : ReadStats(stats).value("appconfig_times_ms").toArray())
            QVERIFY(static_cast<qint64>(time.toDouble()) >= connectMs);

        // Each phone wrote its own log, as a process of its own, the tester's child.
        std::set<pid_t> phones;
        for (int i = 1; i <= kCopies; ++i)
        {
            const auto match = QRegularExpression(QStringLiteral("phone %1 orva\\[(\\d+)\\]").arg(i))
                                   .match(QString::fromUtf8(hostLog(i)));
            QVERIFY2(match.hasMatch(), hostLog(i).constData());
            const pid_t pid = match.captured(1).toInt();
            QCOMPARE(ParentOf(pid), static_cast<pid_t>(tester.processId()));
            phones.insert(pid);
        }
        QCOMPARE(phones.size(), std::size_t{kCopies});
        // The launcher, beside them, is the tester's child too.
        std::vector<pid_t> launchers =
            platform::FindProcessesByImageName("orva").value_or(std::vector<pid_t>{});
        const std::vector<pid_t> hosts = HostsNamed("orva");
        std::erase_if(launchers,
                      [&](pid_t pid)
                      {
                          return ParentOf(pid) != static_cast<pid_t>(tester.processId()) ||
                                 std::find(hosts.begin(), hosts.end(), pid) != hosts.end();
                      });
        QCOMPARE(launchers.size(), std::size_t{launch.isEmpty() ? 1u : 0u});
        ::kill(static_cast<pid_t>(tester.processId()), SIGINT);
        QVERIFY(tester.waitForFinished(kProcessWaitMs));
        const QByteArray out = tester.readAll();
        QCOMPARE(tester.exitCode(), 130);
        // Closed and reaped: no phone and no launcher is left.
        for (const pid_t pid : phones)
            QCOMPARE(::kill(pid, 0) != 0 && errno == ESRCH, true);
        for (const pid_t pid : launchers)
            QCOMPARE(::kill(pid, 0) != 0 && errno == ESRCH, true);
        QVERIFY2(!out.contains("could not be closed"), out.constData());
        // Every phone recorded into its own slot of the run's area.
        const QJsonObject phonesSummary =
            ReadStats(QString::fromStdString(folder.Dir() + "summary.json")).value("phones").toObject();
        QCOMPARE(phonesSummary.value("started").toInt(), kCopies);
        QVERIFY2(phonesSummary.value("states").toObject().value("starting").toInt() == 0,
                 QJsonDocument(phonesSummary).toJson().constData());
        server.terminate();
        QVERIFY(server.waitForFinished(kProcessWaitMs));
    }
};

QTEST_GUILESS_MAIN(OneTimeConnectionTest)
#include "OneTimeConnectionTest.moc"
