// The live web page of a headless run, read in a real headless Chromium (tests/web/live_page.mjs,
// through Playwright) while real phones run against the scripted server: the page loads, its figures
// advance between two reads, it survives a reload and fetches nothing from anywhere else. Beside
// it, what the page's server answers to a plain client.
#include "RealPhonesFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
const QString kChromium = QStringLiteral("/usr/bin/chromium");
const QString kWebTests = QStringLiteral(ORVA_SOURCE_DIR "/tests/web/");

// Both exit codes start at -1, which no check accepts as success, so a tester that never started,
// crashed or was killed, and a page address that never showed up, fail the test instead of passing
// as 0.
struct WebRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    int browserExit = -1;
    QByteArray browserOut; // what live_page.mjs read, as JSON, or why it failed
    QByteArray page;       // GET / by a plain client
    QByteArray snapshot;   // GET /report.json
    QByteArray missing;    // GET /no-such-page
};

// Returns the raw answer, headers included, or nothing when connecting or sending fails. The host
// must be a dotted IPv4 address, as inet_pton looks up no names; RunOnce passes only what its
// pattern [0-9.]+ caught.
QByteArray Get(const QString& host, int port, const QByteArray& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.toLatin1().constData(), &to.sin_addr);
    QByteArray answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    {
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n\r\n";
        // MSG_NOSIGNAL turns a connection the server has already closed into a failed send;
        // without it SIGPIPE would end the whole test program.
        if (::send(fd, request.constData(), static_cast<std::size_t>(request.size()), MSG_NOSIGNAL) ==
            request.size())
        {
            char buffer[65536];
            pollfd readable{fd, POLLIN, 0};
            ssize_t n = 0;
            // The 5 s limit applies to each wait, not to the whole answer. Reading ends when the
            // server closes, on an error or after 5 s of silence, and what came until then is
            // kept.
            while (::poll(&readable, 1, 5000) == 1 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, n);
        }
    }
    if (fd >= 0)
        ::close(fd);
    return answer;
}

// Runs the tester to its end; once it says where its page is, reads the page in the browser.
WebRun RunOnce(const QStringList& arguments)
{
    WebRun run;
    QProcess tester;
    tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), arguments);
    if (!tester.waitForStarted(kWaitMs))
        return run;
    QDeadlineTimer deadline(kWaitMs);
    bool read = false;
    // The wait doubles as the loop's 200 ms pause. Output is gathered in run.out and searched
    // whole each round, so an address line split over two reads is still found.
    while (!tester.waitForFinished(200) && !deadline.hasExpired())
    {
        run.out += tester.readAllStandardOutput();
        const auto match =
            QRegularExpression("Web page on http://([0-9.]+):(\\d+)/").match(QString::fromUtf8(run.out));
        if (read || !match.hasMatch())
            continue;
        // Set before the browser starts, so the page is read once and later rounds only collect
        // output.
        read = true;
        const QString url = "http://" + match.captured(1) + ":" + match.captured(2) + "/";
        QProcess browser;
        browser.setProcessChannelMode(QProcess::MergedChannels);
        browser.setWorkingDirectory(kWebTests);
        browser.start(QStringLiteral("node"), {kWebTests + "live_page.mjs", url, kChromium});
        // The tester keeps running while this blocks, so its run must last longer than the
        // browser's visit and the three plain requests after it.
        if (browser.waitForFinished(60000))
            run.browserExit = browser.exitCode();
        else
            browser.kill();
        run.browserOut = browser.readAll();
        const int port = match.captured(2).toInt();
        run.page = Get(match.captured(1), port, "/");
        run.snapshot = Get(match.captured(1), port, "/report.json");
        run.missing = Get(match.captured(1), port, "/no-such-page");
    }
    // Still running here means the deadline passed: exitCode stays -1 and err stays empty.
    if (tester.state() != QProcess::NotRunning)
    {
        tester.kill();
        tester.waitForFinished(kWaitMs);
        return run;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is reported as
    // -1.
    run.exitCode = tester.exitStatus() == QProcess::NormalExit ? tester.exitCode() : -1;
    // The loop's body is skipped once the tester has finished, so its last lines are picked up
    // here.
    run.out += tester.readAllStandardOutput();
    run.err = tester.readAllStandardError();
    return run;
}

// Without a blank line after the headers the body is empty, which parses to an empty JSON object
// and fails the checks on it.
QByteArray Body(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}
} // namespace

class WebPageTest : public QObject
{
    Q_OBJECT
private slots:
    // A skip in initTestCase skips every test of the class, so a machine without the browser or
    // the packages reports no failure.
    void initTestCase()
    {
        if (!QFile::exists(kChromium))
            QSKIP("no /usr/bin/chromium (Debian's chromium package)");
        if (!QFile::exists(kWebTests + "node_modules/playwright-core/package.json"))
            QSKIP("tests/web's npm packages are not installed (./run deps)");
    }

    void pageReadInChromiumAdvancesAndSurvivesAReload()
    {
        TesterFolder folder;
        HostCopy host;
        ScriptedServers servers(folder, QStringLiteral("0,0,0"), 0);
        QVERIFY(servers.port != 0);
        const WebRun run = RunWhenNoOtherTester<WebRun>(
            [&]
            {
                return RunOnce(RunArguments(folder, host, servers.port, 3) << "--web"
                                                                           << "0"
                                                                           << "--threshold"
                                                                           << "appconfig.p95<10s"
                                                                           << "--run"
                                                                           << "10");
            });
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        QVERIFY2(run.browserExit == 0, run.browserOut + run.err);
        // Both browser channels are merged, so other lines may precede the JSON. Trimming first
        // matters: "note\n{...}\n" would otherwise split into a last piece that is empty.
        const QJsonObject read =
            QJsonDocument::fromJson(run.browserOut.trimmed().split('\n').last()).object();
        QVERIFY2(read.value("afterReload").toObject().value("mosaicWidth").toInt() > 0, run.browserOut);

        // A plain client gets the same: the page with the report in it, the snapshot, and 404 for the rest.
        QVERIFY2(run.page.startsWith("HTTP/1.1 200"), run.page.left(200));
        QVERIFY(run.page.contains("Cache-Control: no-store"));
        QVERIFY(run.page.contains("script-src 'self'"));
        QVERIFY(run.page.contains("<table id=\"phases\">"));
        const QJsonObject snapshot = QJsonDocument::fromJson(Body(run.snapshot)).object();
        QVERIFY2(snapshot.value("html").toString().contains("<svg"), run.snapshot.left(300));
        QCOMPARE(snapshot.value("summary").toObject().value("run").toObject().value("copies").toInt(), 3);
        // The threshold was given with a plain "<"; finding "&lt;" shows that the page escapes it.
        QVERIFY2(snapshot.value("html").toString().contains("appconfig.p95&lt;10s"), "the threshold so far");
        QVERIFY2(run.missing.startsWith("HTTP/1.1 404"), run.missing.left(200));
    }
};

QTEST_MAIN(WebPageTest)
#include "WebPageTest.moc"
