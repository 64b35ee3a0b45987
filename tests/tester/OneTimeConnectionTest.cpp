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

#include <csignal>
#include <functional>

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
} // namespace

class OneTimeConnectionTest : public QObject
{
    Q_OBJECT
private slots:
    void hostsWaitUntilConnectReleasesThem()
    {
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
        tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"),
                     {"--headless", "--settings", QString::fromStdString(folder.SettingsPath()), "--copies",
                      QString::number(kCopies), "--run", "150", "--server", "127.0.0.1", "--port", port,
                      "--light-client", "--default-app", "1", "--one-time-connection"});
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

        ::kill(static_cast<pid_t>(tester.processId()), SIGINT);
        QVERIFY(tester.waitForFinished(kProcessWaitMs));
        QCOMPARE(tester.exitCode(), 130);
        server.terminate();
        QVERIFY(server.waitForFinished(kProcessWaitMs));
    }
};

QTEST_GUILESS_MAIN(OneTimeConnectionTest)
#include "OneTimeConnectionTest.moc"
