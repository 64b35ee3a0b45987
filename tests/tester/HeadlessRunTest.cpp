// ORVATest --headless as a real process driving real stand-in hosts.
#include "TesterFixture.h"
#include "tester/TesterOptions.h"

#include "platform/Sync.h"
#include "tests/support/Wait.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tester;

namespace
{
using ORVA::Testing::kProcessWaitMs;

// What a finished tester leaves behind. An exit code of -1 stands for no normal exit: the program
// did not start, was killed on the time-out or died of a signal. The tests expect codes of 0 and
// above, so -1 fails their checks.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts ORVATest and blocks until it ends. QProcess collects both output streams during the wait,
// so a run that prints much does not stall on a full pipe. It does not look for other testers;
// tests that need that go through RunTester or wrap the call themselves.
Run RunTesterOnce(const QStringList& arguments,
                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess tester;
    tester.setProcessEnvironment(environment);
    tester.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), arguments);
    Run run;
    // This is false as well when the program could not be started; in both cases the result keeps
    // -1 and empty output.
    if (!tester.waitForFinished(kProcessWaitMs))
    {
        tester.kill();
        // The second wait lets the killed child be reaped before the QProcess goes out of scope.
        tester.waitForFinished(kProcessWaitMs);
        return run;
    }
    // After a crash exitCode() means nothing, so the exit status is asked first.
    run.exitCode = tester.exitStatus() == QProcess::NormalExit ? tester.exitCode() : -1;
    run.out = tester.readAllStandardOutput();
    run.err = tester.readAllStandardError();
    return run;
}

// A tester that finds another one running ends with exit code 4, as secondTesterEndsAtOnce shows.
// The wrapper keeps that from failing a test that is about something else.
Run RunTester(const QStringList& arguments,
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    return RunWhenNoOtherTester<Run>([&] { return RunTesterOnce(arguments, environment); });
}

// Leaves `text` in `path`.
void WriteFile(const std::string& path, const QByteArray& text)
{
    QFile file(QString::fromStdString(path));
    // These macros return only from this helper when they fail. The failure is recorded for the
    // running test, but the caller goes on with its next statement.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

// A tester started in a process group of its own, as a terminal starts it, and read as it goes.
class LiveTester
{
public:
    explicit LiveTester(const QStringList& arguments)
    {
        // The modifier runs in the child between fork and exec, so the group exists before the
        // tester's first instruction. A signal to that group then reaches the tester without
        // hitting the test program.
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start(QStringLiteral(ORVA_BIN_DIR "/ORVATest"), arguments);
    }
    // A failed check returns from the test at once, with the tester still running. Killing it here
    // keeps it from outliving its test and getting in the way of the next run.
    ~LiveTester()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.kill();
            m_process.waitForFinished(kProcessWaitMs);
        }
    }
    QProcess& Process() { return m_process; }
    // QProcess reports 0 once the process has ended, and kill() with a pid of 0 signals the
    // caller's own group. Use the value for signals only while the tester runs.
    pid_t Pid() const { return static_cast<pid_t>(m_process.processId()); }
    // Each try adds the new output to m_out and searches all of it, so a text that arrives in two
    // pieces, or that came before the call, is found too.
    bool WaitForOutput(const QByteArray& text)
    {
        return WaitUntil([&] { return (m_out += m_process.readAllStandardOutput()).contains(text); },
                         kProcessWaitMs);
    }
    // Returns everything read so far, not just the new part. It can therefore be called
    // repeatedly, and after WaitForOutput, without losing text; Err() works the same way.
    QByteArray Out() { return m_out += m_process.readAllStandardOutput(); }
    QByteArray Err() { return m_err += m_process.readAllStandardError(); }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// A file that is missing or is not valid JSON gives an empty object. Chained value() calls on it
// yield 0 or empty strings, so the caller's checks fail with a message instead of crashing.
QJsonObject ReadJson(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// Takes the parent from /proc, and gives -1 when the process is gone or its line is too short.
pid_t ParentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // After "pid (name) state ": the name may hold spaces and parentheses.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // For "42 (a b) c) S 7 42" the cut leaves "S 7 42": fields[0] is the state and fields[1] the
    // parent, 7.
    return fields.size() > 1 ? static_cast<pid_t>(fields[1].toInt()) : -1;
}

// Live processes of `uid` named `name` (the command name), whoever their user is.
int CountProcesses(uid_t uid, const QByteArray& name)
{
    int count = 0;
    // Folders without a status file, and processes that end during the scan, fail to open and are
    // skipped.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
    {
        QFile status(QStringLiteral("/proc/") + entry + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = status.readAll();
        // The kernel keeps only 15 characters of a command name, so the wanted name is cut to
        // match. Two programs that share those 15 characters are counted together.
        const bool named = text.startsWith("Name:\t" + name.left(15) + "\n");
        // A zombie has ended and only waits for its parent to collect it, so it is not live. The
        // user is matched by the first number of the Uid line, the real user id.
        const bool zombie = text.contains("\nState:\tZ");
        const bool ours = QRegularExpression(QStringLiteral("\nUid:\t%1\t").arg(uid))
                              .match(QString::fromUtf8(text))
                              .hasMatch();
        count += named && ours && !zombie;
    }
    return count;
}

QStringList Base(const TesterFolder& folder)
{
    // The hosts must be given a server they could reach; stand-ins never connect to it.
    return {"--headless",
            "--settings",
            QString::fromStdString(folder.SettingsPath()),
            "--host",
            QString::fromStdString(StandInPath()),
            "--server",
            "127.0.0.1",
            "--port",
            "9"};
}
} // namespace

class HeadlessRunTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { EndStandIns(); }

    void helpExplains()
    {
        // Help works without --headless, while other flags without it are refused in
        // wrongCommandLines.
        const Run run = RunTester({"--help"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.contains("Usage: ORVATest"));
        QVERIFY(run.out.contains("--copies N"));
    }

    // Every pace starts every copy and the run ends as usual.
    void pacesStartEveryCopy_data()
    {
        QTest::addColumn<QStringList>("pace");
        QTest::newRow("one after the other") << QStringList{"--launch-interval", "0"};
        // The ramp has two stages: 20 starts a second for 100 ms, which is about two copies, then
        // 50 a second. Four copies are thus enough to pass from the first stage into the second.
        QTest::newRow("ramp") << QStringList{"--ramp", "20/s:100ms,50/s"};
    }
    void pacesStartEveryCopy()
    {
        QFETCH(QStringList, pace);
        TesterFolder folder;
        const Run run = RunTester(Base(folder) << pace << "--copies"
                                               << "4"
                                               << "--run"
                                               << "1");
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("Launched: 4\n"), run.out.constData());
        // The count above is the tester's own word; a log that is not empty shows that the host
        // itself ran.
        for (int i = 1; i <= 4; ++i)
            QVERIFY2(!folder.HostLog(i).isEmpty(), qPrintable(QString::number(i)));
    }

    void threeCopiesCountedThenClosed()
    {
        TesterFolder folder;
        // As in a session without a runtime directory: Qt's word about it is not the tester's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("XDG_RUNTIME_DIR");
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "3"
                                               << "--run"
                                               << "2",
                                  environment);
        QCOMPARE(run.exitCode, 0);
        // Said when the count changes, not again while it stays.
        QVERIFY2(run.out.count("Launched: 3\n") == 1, run.out.constData());
        QVERIFY2(!run.err.contains("XDG_RUNTIME_DIR"), run.err.constData());
        // The leading newline ties the text to the start of a line. The count comes down to 0 only
        // once the hosts have been closed.
        QVERIFY2(run.out.contains("\nLaunched: 0\n"), run.out.constData());
        // The number given by flag is also saved to the settings file.
        QCOMPARE(folder.Read("NumberCopies"), "3");
        for (int i = 1; i <= 3; ++i)
        {
            const QByteArray log = folder.HostLog(i);
            QVERIFY2(log.contains("headless=1 phone=1"), log.constData());
            QVERIFY2(log.contains("terminated"), log.constData());
        }
        // The logs show that the hosts received their signal; this shows that nothing is left. The
        // search by image name would also find the launcher, which runs under the same name as the
        // hosts.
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
        // The two log lines must follow each other directly: the copy was already waiting when the
        // event was set, and the event is what let it go on.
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

    // Every start fails the same way: launching stops with one message instead of trying 40 times;
    // through the launcher the first failure says it all.
    void launchFailuresStopAndExitWithOne_data()
    {
        QTest::addColumn<QString>("launch");
        QTest::addColumn<QString>("message");
        // Here the tester starts each host itself, and ten failures in a row make it give up.
        QTest::newRow("each host started") << "--no-fork-launch"
                                           << "stopped launching after 10 failed starts in a row (No such "
                                              "file or directory): 0 of 40 copies started";
        // An empty launch flag leaves the default, the launcher, whose first failure ends the
        // launching and whose message names the flag that avoids it.
        QTest::newRow("forked by the launcher") << ""
                                                << "no-such-host: No such file or directory; 0 of 40 copies "
                                                   "started (ORVATest --no-fork-launch";
    }
    void launchFailuresStopAndExitWithOne()
    {
        QFETCH(QString, launch);
        QFETCH(QString, message);
        TesterFolder folder;
        // The host path lies inside the fresh folder, where no such file exists, so each start
        // fails with the same error.
        QStringList arguments = {"--headless",
                                 "--settings",
                                 QString::fromStdString(folder.SettingsPath()),
                                 "--host",
                                 QString::fromStdString(folder.Dir() + "no-such-host"),
                                 "--server",
                                 "127.0.0.1",
                                 "--port",
                                 "9",
                                 "--copies",
                                 "40",
                                 "--run",
                                 "1"};
        if (!launch.isEmpty())
            arguments << launch;
        const Run run = RunTester(arguments);
        // The code is 1, for phones that are missing. Code 4 is for runs that are refused before
        // any launch is tried.
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!run.out.contains("Launched: 1"));
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        // Both ways of launching must report this exactly once; a message for each failed start
        // could repeat it up to 40 times.
        QCOMPARE(run.err.count("stopped launching"), 1);
        QVERIFY2(run.out.contains("40 of 40 copies did not start"), run.out.constData());
    }

    void secondTesterEndsAtOnce()
    {
        TesterFolder folder;
        bool exists = false;
        // This event stands in for a first tester, which holds the same name while it runs. It
        // must be newly created: if it existed already, a real tester would be running and the
        // result would prove nothing. It has to stay alive until the run below has ended.
        std::unique_ptr<CNamedEvent> first =
            CNamedEvent::Create("ORVA Tester Dialog Run", false, false, &exists);
        QVERIFY(first);
        QVERIFY(!exists);
        // The plain RunTesterOnce is used because the refusal is the expected result here, not a
        // disturbance to be avoided.
        const Run run = RunTesterOnce(Base(folder) << "--copies"
                                                   << "1"
                                                   << "--run"
                                                   << "30");
        QCOMPARE(run.exitCode, 4); // nothing started
        QVERIFY(run.err.contains("another ORVA tester is running"));
        QVERIFY(folder.HostLog(1).isEmpty());
    }

    void flagsEditTheSettingsFile()
    {
        TesterFolder folder;
        // Two values are there beforehand: the first must be overwritten by its flag, while Skin,
        // for which no flag is given, must survive the rewrite.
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
                                               << "1"
                                               << "--run"
                                               << "0");
        QVERIFY2(run.exitCode == 0 || run.exitCode == 1, run.err.constData()); // ran, whatever its phone did
        QCOMPARE(folder.Read("ServerIP"), "10.0.0.9");
        QCOMPARE(folder.Read("ServerPort"), "4000");
        // The type is saved without its letter: 6430k becomes 6430.
        QCOMPARE(folder.Read("SetType"), "6430");
        QCOMPARE(folder.Read("UseLightClient"), "true");
        QCOMPARE(folder.Read("DefaultApp"), "3");
        // A flag with =false is saved as false, a bare one such as --light-client as true. Other
        // words, such as =yes, are refused in wrongCommandLines.
        QCOMPARE(folder.Read("OneTimeConnection"), "false");
        QCOMPARE(folder.Read("NumberCopies"), "1");
        QCOMPARE(folder.Read("Skin"), "true");
    }

    // A run without phones would pass every threshold on nothing: it is refused before it starts.
    void aRunWithoutPhonesIsNoRun()
    {
        TesterFolder folder;
        // The zero has to come from the file, because --copies 0 is already refused as an
        // argument. No --copies is passed here, so nothing replaces it.
        folder.WriteSettings("NumberCopies=0\n");
        const Run run = RunTester(Base(folder) << "--run"
                                               << "0");
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("NumberCopies is 0"), run.err.constData());
        QVERIFY(folder.HostLog(1).isEmpty());
    }

    void wrongCommandLines_data()
    {
        // Each row is a complete command line with a piece of the message expected on standard
        // error. The piece names the flag or the rule at fault, so a row cannot pass because the
        // tester stumbled over something else.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("copies text") << QStringList{"--headless", "--copies", "x"} << QByteArray("--copies");
        // Zero and 10000 lie on the two sides of the accepted range; the message for zero has to
        // state that it begins at 1.
        QTest::newRow("copies zero") << QStringList{"--headless", "--copies", "0"}
                                     << QByteArray("--copies expects 1 to");
        QTest::newRow("metrics linger")
            << QStringList{"--headless", "--metrics-linger", "-1"} << QByteArray("--metrics-linger");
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
        // The doubled sign is no comparison; thresholdsDecideTheExitCode has forms that are
        // accepted, such as phones.idle>=2.
        QTest::newRow("threshold") << QStringList{"--headless", "--threshold", "appconfig.p95<<1ms"}
                                   << QByteArray("--threshold");
        QTest::newRow("metrics address")
            << QStringList{"--headless", "--metrics", "localhost:9000"} << QByteArray("--metrics");
        QTest::newRow("web address") << QStringList{"--headless", "--web", "1.2.3:80"} << QByteArray("--web");
        QTest::newRow("connect after")
            << QStringList{"--headless", "--connect-after", "-1"} << QByteArray("--connect-after");
        QTest::newRow("launch interval")
            << QStringList{"--headless", "--launch-interval", "x"} << QByteArray("--launch-interval");
        QTest::newRow("ramp") << QStringList{"--headless", "--ramp", "10/s:30"} << QByteArray("--ramp");
        QTest::newRow("no headless") << QStringList{"--copies", "2"} << QByteArray("--headless");
        QTest::newRow("mosaic no headless") << QStringList{"--mosaic", "m.png"} << QByteArray("--headless");
        // An equals sign with nothing after it gives an empty file name, which is refused as well.
        QTest::newRow("mosaic no file") << QStringList{"--headless", "--mosaic="} << QByteArray("--mosaic");
        QTest::newRow("unknown") << QStringList{"--bogus"} << QByteArray("--bogus");
        QTest::newRow("missing value") << QStringList{"--settings"} << QByteArray("needs a value");
        const QString barrier = QStringLiteral("redis://127.0.0.1:6379/run1");
        // Computed rather than fixed, because the instant must still lie ahead when the row runs.
        // A time in the past could be refused for having passed, before its conflict with
        // --barrier is seen.
        const QString inAnHour = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
        QTest::newRow("release at passed")
            << QStringList{"--headless", "--release-at", "2001-09-09T01:46:40Z"} << QByteArray("has passed");
        QTest::newRow("release at no zone")
            << QStringList{"--headless", "--release-at", "2031-01-01T10:00:00"} << QByteArray("needs a zone");
        // A barrier needs to know how many testers meet at it, and the number means nothing
        // without a barrier. This row and the next two give one part without the other.
        QTest::newRow("barrier without testers")
            << QStringList{"--headless", "--barrier", barrier} << QByteArray("--barrier needs --testers");
        QTest::newRow("testers without barrier")
            << QStringList{"--headless", "--testers", "3"} << QByteArray("--testers needs --barrier");
        QTest::newRow("barrier timeout alone")
            << QStringList{"--headless", "--barrier-timeout", "5"} << QByteArray("--barrier-timeout needs");
        QTest::newRow("release at and barrier")
            << QStringList{"--headless", "--release-at", inAnHour, "--barrier", barrier, "--testers", "2"}
            << QByteArray("exclude each other");
        QTest::newRow("barrier scheme")
            << QStringList{"--headless", "--barrier", "http://127.0.0.1/x", "--testers", "2"}
            << QByteArray("only redis://");
        QTest::newRow("name with a space")
            << QStringList{"--headless", "--name", "two words"} << QByteArray("--name");
    }
    void wrongCommandLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        TesterFolder folder;
        const Run run = RunTester(arguments);
        // Code 2 tells a wrong command line apart from a run that began and failed, which ends
        // with 1.
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message), run.err.constData());
    }

    // The password of a barrier URL never stays where others can read it: blanked out of the
    // arguments (so out of the process list), left out of every message.
    void barrierPasswordLeavesTheArguments()
    {
        // One URL parses and the other has a port above 65535, so the password is looked for on
        // the path that succeeds and on the one that reports an error.
        std::string url = "redis://:s3cret@127.0.0.1:6399/run1";
        std::string bad = "redis://:s3cret@127.0.0.1:99999/run1";
        for (std::string* given : {&url, &bad})
        {
            std::string program = "ORVATest", headless = "--headless", flag = "--barrier",
                        testers = "--testers", two = "2";
            // The pointers lead straight into the strings, as argv leads into the process's own
            // memory. The parser can therefore overwrite the URL in place, and the change shows in
            // *given. String literals would not do, since they must not be written to.
            char* argv[] = {program.data(), headless.data(), flag.data(),
                            given->data(),  testers.data(),  two.data()};
            std::string error;
            const std::optional<TesterOptions> options = ParseTesterOptions(6, argv, error);
            QVERIFY(given->find("s3cret") == std::string::npos);
            QVERIFY2(error.find("s3cret") == std::string::npos, error.c_str());
            if (given == &url)
            {
                QVERIFY2(options && options->barrier, error.c_str());
                // The options still hold the password although the argument has lost it, so the
                // parser must copy it before blanking.
                QCOMPARE(options->barrier->password, "s3cret");
                // No --connect was passed: a barrier turns Connect on by itself.
                QVERIFY(options->bConnect);
                QVERIFY(options->barrier->Describe().find("s3cret") == std::string::npos);
            }
            else
                QVERIFY(!options);
        }
    }

    // What the hosts would read is checked before anything starts: one line, exit 2, no host.
    void wrongSettingsStartNothing_data()
    {
        // Each row is a complete settings file. The message must quote both the key and the value
        // found, so that the user can locate the wrong line.
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("message");
        // A key that is missing is reported as an empty value.
        QTest::newRow("no server") << QByteArray("ServerPort=9\n") << QByteArray("ServerIP \"\"");
        QTest::newRow("server text") << QByteArray("ServerIP=phone-server\nServerPort=9\n")
                                     << QByteArray("ServerIP \"phone-server\"");
        QTest::newRow("port zero") << QByteArray("ServerIP=127.0.0.1\nServerPort=0\n")
                                   << QByteArray("ServerPort \"0\"");
        // Digits followed by other text are no number: 80x must not pass as port 80.
        QTest::newRow("port text") << QByteArray("ServerIP=127.0.0.1\nServerPort=80x\n")
                                   << QByteArray("ServerPort \"80x\"");
        QTest::newRow("unknown type") << QByteArray("ServerIP=127.0.0.1\nServerPort=9\nSetType=1234\n")
                                      << QByteArray("SetType \"1234\"");
        QTest::newRow("app not a number") << QByteArray("ServerIP=127.0.0.1\nServerPort=9\nDefaultApp=mail\n")
                                          << QByteArray("DefaultApp \"mail\"");
    }
    void wrongSettingsStartNothing()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, message);
        TesterFolder folder;
        folder.WriteSettings(settings);
        // Base is not used here because its --server and --port would replace the very values
        // under test. The count is given by flag, so a missing NumberCopies cannot be what stops
        // the run.
        const Run run = RunTester({"--headless", "--settings", QString::fromStdString(folder.SettingsPath()),
                                   "--host", QString::fromStdString(StandInPath()), "--copies", "1"});
        QCOMPARE(run.exitCode, 2);
        // Both parts are needed: which value is wrong, and that no host was started because of it.
        QVERIFY2(run.err.contains(message) && run.err.contains("nothing started"), run.err.constData());
        QVERIFY(!run.out.contains("Launched"));
        QVERIFY(folder.HostLog(1).isEmpty());
    }

    // A settings file that can be neither read nor written (here a folder in its place): the run's
    // flags still hold, through a copy the hosts read, and the count compares with what was asked.
    // The copy goes with the run, and so do copies that testers killed before left behind.
    void flagsHoldWhenTheSettingsCannotBeSaved()
    {
        TesterFolder folder;
        // A folder in the file's place can be neither read as a file nor overwritten by one, and
        // this holds for root too, whom a read-only mode would not stop.
        QVERIFY(::mkdir(folder.SettingsPath().c_str(), 0700) == 0);
        const QString temp = QString::fromStdString(folder.Dir() + "temp");
        QVERIFY(QDir().mkpath(temp));
        // No process has the largest pid: the tester that made this copy is gone.
        QFile pidMax(QStringLiteral("/proc/sys/kernel/pid_max"));
        QVERIFY(pidMax.open(QIODevice::ReadOnly));
        // The folder name carries the pid of the tester that made it. trimmed() drops the newline
        // at the end of the /proc file, which would otherwise become part of the name.
        const QString stale = temp + "/orva-run-settings-" + pidMax.readAll().trimmed() + "-AbCdEf";
        QVERIFY(QDir().mkpath(stale));
        WriteFile((stale + "/settings.ini").toStdString(), "[Settings]\n");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // With a temporary folder of its own, the test finds only what this run left or failed to
        // remove.
        environment.insert("TMPDIR", temp);
        // The server differs from the one in Base, so the host logs can show that the flag's value
        // arrived through the copy.
        const Run run = RunTester(Base(folder) << "--server"
                                               << "127.0.0.2"
                                               << "--copies"
                                               << "3"
                                               << "--run"
                                               << "1",
                                  environment);
        // Lists hidden entries and folders too, and the leading star also finds names with
        // something in front, so a half-made copy would not be overlooked.
        const QStringList left =
            QDir(temp).entryList({"*orva-run-settings*"}, QDir::AllEntries | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
        QVERIFY2(run.err.contains("cannot save the run's settings to " +
                                  QByteArray::fromStdString(folder.SettingsPath()) +
                                  "; this run uses them all the same"),
                 run.err.constData());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("Launched: 3\n"), run.out.constData());
        for (int i = 1; i <= 3; ++i)
        {
            const QByteArray log = folder.HostLog(i);
            // The host must report an absolute settings path other than the blocked one, together
            // with the server given by flag. Either alone would not prove that the copy was read.
            QVERIFY2(log.contains("server=127.0.0.2\n") && log.contains("started settings=/") &&
                         !log.contains("settings=" + QByteArray::fromStdString(folder.SettingsPath())),
                     log.constData());
        }
    }

    // A phone that ends before Connect: Connect fires once the count has stood still for
    // --connect-after, says what is missing, and the summary names the host and how it ended.
    void phoneEndedBeforeConnect()
    {
        TesterFolder folder;
        // Its last error line holds terminal controls, which reach the terminal as spaces.
        WriteFile(folder.Dir() + "stand-in-end-2",
                  "kill\nerror: the test ends this stand-in early\x1b]0;title\x07\x1b[2J\n");
        const std::string summary = folder.Dir() + "summary.json";
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "3"
                                               << "--one-time-connection"
                                               << "--connect"
                                               << "--connect-after"
                                               << "1"
                                               << "--run"
                                               << "1"
                                               << "--summary" << QString::fromStdString(summary));
        // The run went through to its end, but one phone was lost, and that alone makes the exit
        // code 1.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("connect: 2 of 3 copies run, 1 missing"), run.err.constData());
        // Said as it happens, too, with the last error line of its log.
        QVERIFY2(
            QRegularExpression("client host 2 \\(pid \\d+\\) ended by itself with signal 9: error: the test "
                               "ends this stand-in early")
                .match(QString::fromUtf8(run.err))
                .hasMatch(),
            run.err.constData());
        QVERIFY2(run.out.contains("Connect set at "), run.out.constData());
        for (const QByteArray& text : {run.out, run.err})
            QVERIFY2(!text.contains('\x1b') && !text.contains('\x07'), text.constData());
        // The copies that remain are released even though the second never got to wait.
        for (int i : {1, 3})
            QVERIFY2(folder.HostLog(i).contains("released"), folder.HostLog(i).constData());
        // The same end is told twice: on standard error when it happens, and here on standard
        // output among the lines that close the run.
        QVERIFY2(QRegularExpression("phone 2 \\(pid \\d+\\): failed, the host ended by itself with signal 9: "
                                    "error: the test ends this stand-in early")
                     .match(QString::fromUtf8(run.out))
                     .hasMatch(),
                 run.out.constData());
        const QJsonObject json = ReadJson(summary);
        // Gathered only to be shown when one of the next checks fails.
        const QByteArray text = QJsonDocument(json).toJson() + run.out + run.err;
        QVERIFY2(json.value("exit_code").toInt() == 1, text.constData());
        QVERIFY2(json.value("phones").toObject().value("states").toObject().value("failed").toInt() == 1,
                 text.constData());
        // The entry is found by its cause, so its place in the list does not matter. The flag
        // stays false when there is no such entry, and also when its count is not 1 or its example
        // names another host or signal.
        bool named = false;
        for (const QJsonValue failure : json.value("failures").toArray())
        {
            const QJsonObject f = failure.toObject();
            if (f.value("cause").toString() == "host_exit")
                named = f.value("count").toInt() == 1 &&
                        f.value("example").toString().contains("host 2 (pid ") &&
                        f.value("example").toString().contains("signal 9");
        }
        QVERIFY2(named, QJsonDocument(json).toJson().constData());
    }

    // The instant does not wait for the launch: the copies running by then are released, the rest
    // are not launched, and the run says so and exits with 1.
    void anInstantThatComesWhileLaunchingReleasesTheCopiesThatRun()
    {
        TesterFolder folder;
        const std::string summary = folder.Dir() + "summary.json";
        constexpr int kCopies = 40; // four seconds of launching
        // The wrapper is called directly, not through RunTester, so that the instant is computed
        // when the tester is about to start. Computed earlier, the 1.5 seconds could be used up by
        // waiting for another tester to end.
        const Run run = RunWhenNoOtherTester<Run>(
            [&]
            {
                // The instant is given in milliseconds since the epoch. At 40 copies in about four
                // seconds, one start takes some 100 ms, so no more than about 15 copies run when
                // it comes.
                const QString instant = QString::number(QDateTime::currentMSecsSinceEpoch() + 1500);
                return RunTesterOnce(Base(folder)
                                     << "--copies" << QString::number(kCopies) << "--one-time-connection"
                                     << "--release-at" << instant << "--run"
                                     << "1"
                                     << "--summary" << QString::fromStdString(summary));
            });
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        QVERIFY2(run.err.contains("the release instant came while launching"), run.err.constData());
        QVERIFY2(run.out.contains("Connect set at "), run.out.constData());
        const QJsonObject json = ReadJson(summary);
        const int started = json.value("phones").toObject().value("started").toInt();
        // Both ends are excluded: none started would mean the instant came too early to release
        // anything, and all started would mean it did not interrupt the launch.
        QVERIFY2(started > 0 && started < kCopies, QJsonDocument(json).toJson().constData());
        QCOMPARE(json.value("run").toObject().value("release_by").toString(), QStringLiteral("instant"));
        // At least one release was measured, so Connect reached phones that were waiting and was
        // not just announced.
        QVERIFY(json.value("phases").toObject().value("release").toObject().value("count").toInt() > 0);
        QVERIFY2(folder.HostLog(1).contains("released"), folder.HostLog(1).constData());
    }

    void thresholdsDecideTheExitCode_data()
    {
        QTest::addColumn<QStringList>("thresholds");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("verdict");
        QTest::newRow("held")
            << QStringList{"phones.idle>=2", "failures==0"} << 0
            << QByteArray("PASSED: 2 of 2 phones with the application list; 2 of 2 thresholds held");
        // One of the two thresholds fails, and that is enough for code 99 although the other holds
        // and both phones came up.
        QTest::newRow("one failed") << QStringList{"phones.idle>=2", "phones.shown>=1"} << 99
                                    << QByteArray("FAILED: 2 of 2 phones with the application list; 1 of 2 "
                                                  "thresholds failed");
    }
    void thresholdsDecideTheExitCode()
    {
        QFETCH(QStringList, thresholds);
        QFETCH(int, exitCode);
        TesterFolder folder;
        QStringList arguments = Base(folder) << "--copies"
                                             << "2"
                                             << "--run"
                                             << "1";
        // The flag is repeated once for each threshold; the verdict's count of 2 shows that the
        // second does not replace the first.
        for (const QString& t : thresholds)
            arguments << "--threshold" << t;
        const Run run = RunTester(arguments);
        QFETCH(QByteArray, verdict);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.out.contains("exit code " + QByteArray::number(exitCode)), run.out.constData());
        // The verdict first of the lines that end the run, before the table.
        const qsizetype at = run.out.indexOf("\n" + verdict + "\n");
        QVERIFY2(at >= 0, run.out.constData());
        // indexOf() gives -1 when there is no table, so this check fails then as well.
        QVERIFY2(at < run.out.indexOf("  phase "), run.out.constData());
    }

    // Under a process limit the tester stops launching after repeated failures with one message,
    // closes every host it started although no helper thread can start, and never aborts. Run as
    // another user (nobody) whose only processes are these, so the limit binds and is exact.
    void processLimitStopsLaunchingAndClosesEveryHost()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run the tester as another user under a process limit");
        constexpr uid_t kNobody = 65534;
        if (CountProcesses(kNobody, StandInName().c_str()) != 0)
            QSKIP("stand-ins of user nobody are running already");
        TesterFolder folder;
        // The folder belongs to root, but the tester and its hosts run as nobody and must write
        // settings and logs in it.
        QVERIFY(::chmod(folder.Dir().c_str(), 0777) == 0);
        QProcess tester;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(folder.Dir()));
        // LeakSanitizer needs a thread of its own at exit, which the process limit refuses.
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        tester.setProcessEnvironment(environment);
        // The user is changed first because root is not held by a process limit. Each tool then
        // replaces itself with the next program, so the process QProcess watches ends up being the
        // tester. The limit of 12 covers threads as well as processes, which leaves room for only
        // a few hosts.
        tester.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "prlimit",
                                            "--nproc=12", "--", ORVA_BIN_DIR "/ORVATest"}
                                    << Base(folder) << "--no-fork-launch"
                                    << "--copies"
                                    << "40"
                                    << "--run"
                                    << "1");
        QVERIFY(tester.waitForFinished(kProcessWaitMs));
        const QByteArray err = tester.readAllStandardError();
        QCOMPARE(tester.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tester.exitCode(), 1);
        // The quoted error is the text of EAGAIN, which fork reports at the limit. The number of
        // copies that did start varies, so it is captured instead of fixed.
        const auto match = QRegularExpression("stopped launching after 10 failed starts in a row \\(Resource "
                                              "temporarily unavailable\\): (\\d+) of 40 copies started")
                               .match(QString::fromUtf8(err));
        QVERIFY2(match.hasMatch(), err.constData());
        const int started = match.captured(1).toInt();
        // At least one host must have started, or there would be nothing to close and the rest of
        // the test would prove little.
        QVERIFY(started > 0 && started < 40);
        QCOMPARE(err.count("stopped launching"), 1);
        // The two messages must add up: with 7 copies started, this one has to say 33.
        QVERIFY2(tester.readAllStandardOutput().contains(QByteArray::number(40 - started) +
                                                         " of 40 copies did not start"),
                 err.constData());
        QCOMPARE(CountProcesses(kNobody, StandInName().c_str()), 0);
        // The copies that started come before the unbroken row of failures, so they have the
        // numbers 1 to started. Each must have been closed by SIGTERM, not by a kill that leaves
        // no line in the log.
        for (int i = 1; i <= started; ++i)
            QVERIFY2(folder.HostLog(i).contains("terminated by signal 15"), folder.HostLog(i).constData());
    }

    // Ctrl-C in the terminal goes to the tester's whole process group: the hosts, in groups of their
    // own, are closed by the tester (SIGTERM), not reached by the interrupt itself. The signal decides
    // the exit status whenever it comes, during Close All too (a host that outlives SIGTERM holds it
    // there until it is killed).
    void signalsCloseEveryCopyAndDecideTheExit_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("duringCloseAll");
        QTest::addColumn<int>("exitCode");
        // The code follows the shell's custom of 128 plus the signal number: SIGINT is 2 and gives
        // 130, SIGTERM is 15 and gives 143.
        QTest::newRow("SIGINT while running") << int(SIGINT) << false << 130;
        QTest::newRow("SIGTERM while running") << int(SIGTERM) << false << 143;
        QTest::newRow("SIGINT during Close All") << int(SIGINT) << true << 130;
        QTest::newRow("SIGTERM during Close All") << int(SIGTERM) << true << 143;
    }
    void signalsCloseEveryCopyAndDecideTheExit()
    {
        QFETCH(int, signal);
        QFETCH(bool, duringCloseAll);
        QFETCH(int, exitCode);
        TesterFolder folder;
        if (duringCloseAll)
            WriteFile(folder.Dir() + "stand-in-end-1", "hold\n");
        // A run of 0 goes on to Close All at once; 60 seconds keeps the other rows running until
        // the signal ends them.
        LiveTester tester(Base(folder) << "--copies"
                                       << "2"
                                       << "--run" << (duringCloseAll ? "0" : "60"));
        QVERIFY(tester.Process().waitForStarted(kProcessWaitMs));
        QVERIFY2(tester.WaitForOutput("Launched: 2"), tester.Out() + tester.Err());
        // The log line proves that Close All has already sent SIGTERM to the first host, so the
        // signal sent below cannot come too early.
        if (duringCloseAll)
            QVERIFY2(WaitUntil([&] { return folder.HostLog(1).contains("holding on after signal 15"); },
                               kProcessWaitMs),
                     folder.HostLog(1).constData());
        else
        {
            // Both ready for the SIGTERM that closes them.
            QVERIFY(WaitUntil(
                [&]
                { return folder.HostLog(1).contains("running") && folder.HostLog(2).contains("running"); },
                kProcessWaitMs));
            // HostsNamed leaves out the launcher, which shares the hosts' name, so exactly the two
            // copies are expected.
            const std::vector<pid_t> hosts = HostsNamed(StandInName());
            QCOMPARE(hosts.size(), std::size_t{2});
            for (pid_t host : hosts)
            {
                // A process whose group id is its own pid leads a group of its own, so a signal to
                // the tester's group passes it by.
                QCOMPARE(::getpgid(host), host);
                QCOMPARE(ParentOf(host), tester.Pid()); // still the tester's child, reaped by it
            }
        }
        ::kill(-tester.Pid(), signal);
        QVERIFY(tester.Process().waitForFinished(kProcessWaitMs));
        QVERIFY2(tester.Process().exitCode() == exitCode, tester.Out() + tester.Err());
        // The tester must name the same code in its closing lines that it hands to its caller.
        QVERIFY2(tester.Out().contains("exit code " + QByteArray::number(exitCode)),
                 tester.Out().constData());
        // The tester has ended by now, so anything found here would be a host or launcher it left
        // behind.
        QCOMPARE(platform::FindProcessesByImageName(StandInName())->size(), std::size_t{0});
        if (!duringCloseAll) // else the second may be closed before it could tell
            QVERIFY2(folder.HostLog(2).contains("terminated by signal 15"), folder.HostLog(2).constData());
    }

    // More hosts than the tester has descriptors: Close All closes every one of them all the same.
    void closeAllNeedsNoDescriptorPerHost()
    {
        constexpr int kCopies = 60;
        TesterFolder folder;
        // The tester is started by hand because RunTesterOnce has no place for prlimit in front of
        // the program.
        const Run run = RunWhenNoOtherTester<Run>(
            [&]
            {
                QProcess tester;
                // Soft and hard limit are both 48, below the 60 copies. If only the soft one were
                // set, the tester could raise it by itself. Without a pause between starts, all
                // copies are up together.
                tester.start("prlimit", QStringList{"--nofile=48:48", "--", ORVA_BIN_DIR "/ORVATest"}
                                            << Base(folder) << "--copies" << QString::number(kCopies)
                                            << "--launch-interval"
                                            << "0"
                                            << "--run"
                                            << "0");
                Run run;
                // On a time-out the code stays -1, which the last check rejects, and the QProcess
                // destructor kills the tester.
                if (tester.waitForFinished(kProcessWaitMs))
                    run.exitCode = tester.exitStatus() == QProcess::NormalExit ? tester.exitCode() : -1;
                run.out = tester.readAllStandardOutput();
                run.err = tester.readAllStandardError();
                return run;
            });
        QVERIFY2(run.out.contains("Launched: " + QByteArray::number(kCopies) + "\n"), run.out + run.err);
        // The count must reach 0 and the tester must not complain of hosts that still run; the
        // search by name below checks both claims from outside.
        QVERIFY2(run.out.contains("\nLaunched: 0\n") && !run.err.contains("still run"), run.out + run.err);
        QCOMPARE(platform::FindProcessesByImageName(StandInName())->size(), std::size_t{0});
        QVERIFY(run.exitCode >= 0); // phones given no time may not all have their list: 0 or 1
    }

    // Without the connect event the phones would not wait for each other: nothing starts.
    void noConnectEventStartsNothing()
    {
        TesterFolder folder;
        // An object under the event's name that others could read is refused as the event.
        std::unique_ptr<CNamedEvent> held = CNamedEvent::Create("ConnectToORVA", true, false);
        QVERIFY(held);
        // The event is backed by a file in /dev/shm whose name holds the user id and ends in a
        // part this test does not know, so it is looked up by its beginning.
        const QString prefix = QStringLiteral("orva-%1-ev-ConnectToORVA-").arg(::getuid());
        const QStringList names = QDir(QStringLiteral("/dev/shm")).entryList({prefix + "*"}, QDir::Files);
        // There must be exactly one, or the mode could be changed on an object that the tester
        // does not look at.
        QCOMPARE(names.size(), 1);
        const std::string object = "/dev/shm/" + names.first().toStdString();
        QVERIFY(::chmod(object.c_str(), 0644) == 0);
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "1"
                                               << "--one-time-connection"
                                               << "--connect");
        ::chmod(object.c_str(), 0600);
        // The mode was put back before the checks because a failing check returns at once and
        // would leave the object readable by others.
        QCOMPARE(run.exitCode, 4); // nothing started
        QVERIFY2(run.err.contains("cannot create the connect event") && run.err.contains("nothing started"),
                 run.err.constData());
        QVERIFY(!run.out.contains("Launched"));
        QVERIFY(folder.HostLog(1).isEmpty());
    }

    // A run that cannot start (here its metrics port is taken) leaves no file behind.
    void aRunThatDoesNotStartWritesNothing()
    {
        TesterFolder folder;
        const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 in the address lets the kernel choose a free port, and getsockname() then tells
        // which one. Listening on it makes sure that the tester cannot bind it too.
        QVERIFY(taken >= 0 && ::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(taken, 1) == 0 &&
                ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        const int port = ntohs(address.sin_port);
        // The value of --csv is the beginning of file names, not one name, so the search below
        // takes everything that starts with it.
        const std::string prefix = folder.Dir() + "run";
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "1"
                                               << "--metrics" << QStringLiteral("127.0.0.1:%1").arg(port)
                                               << "--csv" << QString::fromStdString(prefix));
        QCOMPARE(run.exitCode, 4); // nothing started
        QVERIFY2(run.err.contains("nothing started"), run.err.constData());
        // The settings file and the logs do not begin with "run", so only output files of the run
        // can turn up here.
        const QStringList left = QDir(QString::fromStdString(folder.Dir())).entryList({"run*"});
        QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
        QVERIFY(folder.HostLog(1).isEmpty());
        ::close(taken);
    }

    // A tester killed in the middle of its launch leaves its hosts waiting for Connect: the next run
    // closes them before it launches, so its Connect releases only its own.
    void leftoversOfAKilledTesterAreClosed()
    {
        // Both runs have a copy number 1, so each gets its own folder; otherwise the logs of the
        // leftover hosts and of the new run would mix.
        TesterFolder killedFolder;
        TesterFolder folder;
        {
            // At one start a second, 20 copies take about 20 seconds. The launch is therefore
            // still going on when the second copy waits and the tester is killed.
            LiveTester killed(Base(killedFolder) << "--copies"
                                                 << "20"
                                                 << "--launch-interval"
                                                 << "1000"
                                                 << "--one-time-connection"
                                                 << "--connect");
            QVERIFY(killed.Process().waitForStarted(kProcessWaitMs));
            QVERIFY2(WaitUntil([&] { return killedFolder.HostLog(2).contains("waiting for connect"); },
                               kProcessWaitMs),
                     killed.Err().constData());
            // SIGKILL cannot be handled, so the tester gets no chance to close its hosts.
            killed.Process().kill();
            QVERIFY(killed.Process().waitForFinished(kProcessWaitMs));
        }
        // Counted rather than taken to be two, because a third copy may have started between the
        // look at the log and the kill.
        const std::size_t leftovers = HostsNamed(StandInName()).size();
        QVERIFY(leftovers >= 2);
        const Run run = RunTester(Base(folder) << "--copies"
                                               << "1"
                                               << "--one-time-connection"
                                               << "--connect"
                                               << "--run"
                                               << "0");
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        // The message must give the number counted above, so a leftover that was missed would
        // show.
        QVERIFY2(run.err.contains("closed " + QByteArray::number(qulonglong(leftovers)) +
                                  " copies left running by a tester that ended without closing them"),
                 run.err.constData());
        // Copies are started in order of their number, so the leftovers wrote the logs from 1 on.
        // None may have been released, which also shows that they were closed before the new run's
        // Connect.
        for (int i = 1; i <= static_cast<int>(leftovers); ++i)
        {
            const QByteArray log = killedFolder.HostLog(i);
            // Killed: a stand-in waiting for Connect does not see SIGTERM until its wait ends.
            QVERIFY2(log.contains("waiting for connect") && !log.contains("released"), log.constData());
        }
        QVERIFY2(folder.HostLog(1).contains("released"), folder.HostLog(1).constData());
    }

    // A launcher that dies in the middle of the launch ends the launching with one message that says
    // so, and the run ends (exit code 1, the phones not started are missing) with every phone closed.
    void aLauncherThatDiesEndsTheLaunchClearly()
    {
        TesterFolder folder;
        // Five pauses of 300 ms make the launch last about 1.5 seconds, which leaves time to kill
        // the launcher after the first host runs and before the sixth starts.
        LiveTester tester(Base(folder) << "--copies"
                                       << "6"
                                       << "--launch-interval"
                                       << "300"
                                       << "--run"
                                       << "0");
        QVERIFY(tester.Process().waitForStarted(kProcessWaitMs));
        QVERIFY2(WaitUntil([&] { return folder.HostLog(1).contains("running"); }, kProcessWaitMs),
                 tester.Err().constData());
        // The launcher has the same image name as the hosts, so it is what remains once the known
        // hosts are taken out. All processes are listed before the hosts: a host born between the
        // two calls is then only in the second list and does no harm. The other way round it would
        // look like a second launcher.
        std::vector<pid_t> launcher = *platform::FindProcessesByImageName(StandInName());
        const std::vector<pid_t> hosts = HostsNamed(StandInName());
        std::erase_if(launcher,
                      [&](pid_t pid) { return std::find(hosts.begin(), hosts.end(), pid) != hosts.end(); });
        // The next line sends a signal to the front element, so the list must hold exactly one
        // process and never be empty.
        QCOMPARE(launcher.size(), std::size_t{1});
        QCOMPARE(::kill(launcher.front(), SIGKILL), 0);
        QVERIFY(tester.Process().waitForFinished(kProcessWaitMs));
        QCOMPARE(tester.Process().exitCode(), 1);
        const QByteArray err = tester.Err();
        // The pid in the message shows that the tester noticed the death of this very process and
        // did not merely meet failed starts.
        QVERIFY2(err.contains("stopped launching: the launcher (pid " + QByteArray::number(launcher.front())),
                 err.constData());
        QCOMPARE(err.count("stopped launching"), 1);
        QVERIFY2(tester.Out().contains("copies did not start"), tester.Out().constData());
        // Hosts started before the launcher died must be closed as well, although the process that
        // started them is gone.
        QCOMPARE(platform::FindProcessesByImageName(StandInName())->size(), std::size_t{0});
    }

    // Connect waits for every phone to wait for it: one that reaches its wait late is not left behind.
    void connectWaitsForEveryPhoneToWait()
    {
        TesterFolder folder;
        WriteFile(folder.Dir() + "stand-in-end-2", "gate\n");
        LiveTester tester(Base(folder) << "--copies"
                                       << "2"
                                       << "--one-time-connection"
                                       << "--connect"
                                       << "--run"
                                       << "0");
        QVERIFY(tester.Process().waitForStarted(kProcessWaitMs));
        QVERIFY2(tester.WaitForOutput("Launched: 2\n"), tester.Out() + tester.Err());
        // From here on both copies are launched and the first one waits, so only the second can be
        // holding Connect back.
        QVERIFY2(WaitUntil([&] { return folder.HostLog(1).contains("waiting for connect"); }, kProcessWaitMs),
                 folder.HostLog(1).constData());
        QVERIFY2(!tester.Err().contains("every copy runs"), tester.Err().constData());
        WriteFile(folder.Dir() + "stand-in-go-2", "");
        QVERIFY(tester.Process().waitForFinished(kProcessWaitMs));
        QVERIFY2(tester.Process().exitCode() == 0, tester.Out() + tester.Err());
        QVERIFY2(tester.Err().contains("every copy runs: connect"), tester.Err().constData());
        // Had Connect come before the second copy waited, its log could not show these two lines
        // after each other.
        for (int i = 1; i <= 2; ++i)
            QVERIFY2(folder.HostLog(i).contains("waiting for connect\nreleased"),
                     folder.HostLog(i).constData());
    }
};

// The moc file is included below because the class with Q_OBJECT is defined in this source file,
// not in a header.
QTEST_MAIN(HeadlessRunTest)
#include "HeadlessRunTest.moc"
