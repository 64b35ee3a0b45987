// The client host as a real process: command line, clean failures, start-up and ending on a signal.
#include "tests/support/Peer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
// ORVA_BIN_DIR is a string literal from the build, joined to the file name at compile time, so the
// tests run the host that was built with them.
const QString kOrva = QStringLiteral(ORVA_BIN_DIR "/orva");
using ORVA::Testing::kProcessWaitMs;

// The outcome of a process that has ended. An exit code of -1 means that it did not end normally,
// so it matches none of the codes expected below.
struct Finished
{
    int nExitCode = -1;
    QString strOut, strErr;
};

// Runs a program to its end and returns all it wrote. QProcess buffers both outputs while waiting,
// so reading them afterwards loses nothing. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value.
Finished RunToEnd(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    EXPECT_TRUE(process.waitForStarted(kProcessWaitMs));
    EXPECT_TRUE(process.waitForFinished(kProcessWaitMs));
    Finished f;
    // exitCode() means nothing after a crash, so a process ended by a signal is reported as -1.
    f.nExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    f.strOut = QString::fromUtf8(process.readAllStandardOutput());
    f.strErr = QString::fromUtf8(process.readAllStandardError());
    return f;
}

// Creates the file or replaces what it held and returns its path. The file is closed when the
// function returns, so a process started afterwards reads the whole text.
QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

// A settings file naming a loopback port with nobody listening: the phone keeps trying, which is no error.
QString Settings(const QTemporaryDir& dir)
{
    // The folder belongs to the caller and must outlive any host that is started with this file.
    return WriteFile(dir, QStringLiteral("settings.ini"),
                     QStringLiteral("[Settings]\r\nServerIP=127.0.0.1\r\nServerPort=%1\r\n")
                         .arg(ORVA::Testing::FreePort())
                         .toLatin1());
}

TEST(OrvaHostTest, HelpListsOptionsAndExitCodes)
{
    const Finished f = RunToEnd(kOrva, {QStringLiteral("--help")});
    EXPECT_EQ(f.nExitCode, 0);
    // 143 and 130 are the exit codes after SIGTERM and SIGINT, which the help has to explain too.
    for (const char* text : {"Usage: orva", "--settings FILE", "--headless", "--refuse", "--results FILE",
                             "--record FILE.lua", "143", "130"})
        EXPECT_TRUE(f.strOut.contains(QLatin1String(text))) << text;
}

TEST(OrvaHostTest, BadCommandLineIsOneLineAndExitCode1)
{
    // In order: an unknown option, an option without its value, a code that is not hex, an answer
    // that is no choice, a negative choice and an unknown word.
    for (const QStringList& args :
         {QStringList{"--bogus"}, QStringList{"--settings"}, QStringList{"--refuse", "0x30zz"},
          QStringList{"--answer", "maybe"}, QStringList{"--choose", "-1"}, QStringList{"nophone"}})
    {
        const Finished f = RunToEnd(kOrva, args);
        EXPECT_EQ(f.nExitCode, 1) << args.join(' ').toStdString();
        // Exactly one line end: the error is neither silent nor followed by the whole help text.
        EXPECT_EQ(f.strErr.count(QLatin1Char('\n')), 1) << f.strErr.toStdString();
    }
}

TEST(OrvaHostTest, UnusableSettingsAreAClearErrorWithExitCode2)
{
    QTemporaryDir dir;
    // The rows cover a key that is missing, empty, out of range or in the wrong section. 300 is
    // too large for a part of an IPv4 address and 70000 is above the highest port, 65535. The
    // second field is the key that the message has to name.
    const struct
    {
        const char* contents;
        const char* mentions;
    } cases[] = {
        {"[Settings]\nServerPort=5000\n", "ServerIP"},
        {"[Settings]\nServerIP=\nServerPort=5000\n", "ServerIP"},
        {"[Settings]\nServerIP=300.1.2.3\nServerPort=5000\n", "ServerIP"},
        {"[Other]\nServerIP=127.0.0.1\nServerPort=5000\n", "ServerIP"},
        {"[Settings]\nServerIP=127.0.0.1\n", "ServerPort"},
        {"[Settings]\nServerIP=127.0.0.1\nServerPort=70000\n", "ServerPort"},
    };
    for (const auto& c : cases)
    {
        // The same file is written again for each row; opening it for writing drops the previous
        // contents.
        const QString path = WriteFile(dir, QStringLiteral("bad.ini"), c.contents);
        const Finished f =
            RunToEnd(kOrva, {QStringLiteral("--headless"), QStringLiteral("--settings"), path});
        EXPECT_EQ(f.nExitCode, 2) << c.contents;
        EXPECT_TRUE(f.strErr.contains(QLatin1String(c.mentions))) << f.strErr.toStdString();
    }
    // A file that does not exist shares the exit code of a bad one but has its own message.
    const Finished missing = RunToEnd(kOrva, {QStringLiteral("--headless"), QStringLiteral("--settings"),
                                              dir.filePath(QStringLiteral("none.ini"))});
    EXPECT_EQ(missing.nExitCode, 2);
    EXPECT_TRUE(missing.strErr.contains(QStringLiteral("cannot read the settings file")))
        << missing.strErr.toStdString();
}

// A recording that could not be written at the end is refused before anything starts.
TEST(OrvaHostTest, RecordIntoAFolderThatCannotTakeItIsExitCode5)
{
    QTemporaryDir dir;
    // The settings are usable, so the recording path is the only thing left that can stop the
    // host.
    const QString settings = Settings(dir);
    // A folder that bears the file's name makes the second case: its parent exists, yet nothing
    // can be written under that path. In the first case the parent folder itself was never made.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("session.lua")));
    const struct
    {
        QString path;
        const char* mentions;
    } cases[] = {
        {dir.filePath(QStringLiteral("gone/session.lua")), "does not exist"},
        {dir.filePath(QStringLiteral("session.lua")), "names a folder"},
    };
    for (const auto& c : cases)
    {
        const Finished f = RunToEnd(kOrva, {QStringLiteral("--headless"), QStringLiteral("--settings"),
                                            settings, QStringLiteral("--record"), c.path});
        EXPECT_EQ(f.nExitCode, 5) << c.path.toStdString();
        EXPECT_TRUE(f.strErr.contains(QLatin1String(c.mentions))) << f.strErr.toStdString();
    }
}

// The host looks for the plug-in next to itself: a copy of it in an empty folder finds none, and a
// library without the three exports is refused.
TEST(OrvaHostTest, MissingPluginOrExportIsAClearErrorWithExitCode3)
{
    QTemporaryDir dir;
    const QString host = dir.filePath(QStringLiteral("orva"));
    // QFile::copy also copies the permissions, so the copy can be executed.
    ASSERT_TRUE(QFile::copy(kOrva, host));
    const QString settings = Settings(dir);

    // Only the host has been copied so far, so the message must name the full path in the new
    // folder. That shows the search follows the host and not the build folder.
    Finished f = RunToEnd(host, {QStringLiteral("--headless"), QStringLiteral("phone")});
    EXPECT_EQ(f.nExitCode, 3) << f.strErr.toStdString();
    EXPECT_TRUE(f.strErr.contains(QStringLiteral("cannot load ") + dir.filePath("libi4700ORVA.so")))
        << f.strErr.toStdString();

    ASSERT_TRUE(
        QFile::copy(QStringLiteral(ORVA_FAKE_PLUGIN), dir.filePath(QStringLiteral("libi4700ORVA.so"))));
    f = RunToEnd(host, {QStringLiteral("--headless"), QStringLiteral("phone")});
    EXPECT_EQ(f.nExitCode, 3) << f.strErr.toStdString();
    EXPECT_TRUE(f.strErr.contains(QStringLiteral("has no export Term"))) << f.strErr.toStdString();
}

// A host that stays up while a test watches it. WaitFor and EndWith add what they read from
// standard error to one growing text, which Errors() hands out; nothing is read between these
// calls, so later lines appear only after the next one.
class RunningHost
{
public:
    explicit RunningHost(const QString& settings, const QString& program = kOrva,
                         const QStringList& more = {})
    {
        m_process.setReadChannel(QProcess::StandardError); // what waitForReadyRead waits for
        m_process.start(program, QStringList{QStringLiteral("--headless"), QStringLiteral("--settings"),
                                             settings, QStringLiteral("phone")} +
                                     more);
    }
    ~RunningHost()
    {
        // A test that fails at an ASSERT leaves while its host is still running. It is killed and
        // waited for here, so that no process outlives the test and holds on to its folder or
        // port.
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.kill();
            m_process.waitForFinished(kProcessWaitMs);
        }
    }
    // Waits until standard error holds `text`.
    bool WaitFor(const QString& text)
    {
        // The search covers all text read so far: a line that came earlier is found without
        // waiting, and one split over two reads is found once its rest arrives.
        while (!m_strErr.contains(text))
        {
            // The time limit applies to each wait for new output and not to the whole loop. The
            // wait also fails when the process ends, so a host that stops early does not hang the
            // test.
            if (!m_process.waitForReadyRead(kProcessWaitMs))
                return false;
            m_strErr += QString::fromUtf8(m_process.readAllStandardError());
        }
        return true;
    }
    // Sends the signal, waits for the end and collects the last output. The result is -1 if the
    // signal itself killed the process, so a code such as 143 proves that the host caught it and
    // exited by its own will. Call it only while the host runs: processId() is 0 afterwards, and
    // kill() with 0 signals the test's own process group.
    int EndWith(int signal)
    {
        ::kill(static_cast<pid_t>(m_process.processId()), signal);
        EXPECT_TRUE(m_process.waitForFinished(kProcessWaitMs));
        m_strErr += QString::fromUtf8(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    const QString& Errors() const { return m_strErr; }

private:
    QProcess m_process;
    QString m_strErr;
};

TEST(OrvaHostTest, StartsWithThePluginAndItsLanguageModuleAndEndsOnSignals)
{
    QTemporaryDir dir;
    const QString settings = Settings(dir);
    // By the shell's convention the code is 128 plus the signal's number: 128 + 15 = 143 for
    // SIGTERM and 128 + 2 = 130 for SIGINT.
    const struct
    {
        int signal;
        int exitCode;
    } cases[] = {{SIGTERM, 143}, {SIGINT, 130}};
    for (const auto& c : cases)
    {
        // A new host for each signal, since the first one has ended by then.
        RunningHost host(settings);
        ASSERT_TRUE(host.WaitFor(QStringLiteral("Connect returned"))) << host.Errors().toStdString();
        // The name and the description come from the language module next to the host.
        EXPECT_TRUE(host.Errors().contains(QStringLiteral("loaded libi4700ORVA.so: ORVA phone emulator — ")))
            << host.Errors().toStdString();
        // This is how the message about a missing language module begins; here the module is
        // present.
        EXPECT_FALSE(host.Errors().contains(QStringLiteral("Can not load"))) << host.Errors().toStdString();
        EXPECT_EQ(host.EndWith(c.signal), c.exitCode) << host.Errors().toStdString();
        // The closing line is written during the shutdown, so it can be checked only after EndWith
        // has read the remaining output.
        EXPECT_TRUE(host.Errors().contains(QStringLiteral("ended (exit code %1)").arg(c.exitCode)))
            << host.Errors().toStdString();
    }
}
// A phone that never showed a screen has nothing to record: the recording made there before stays.
TEST(OrvaHostTest, ARecordingOfNothingLeavesTheEarlierOneAsItWas)
{
    QTemporaryDir dir;
    const QString earlier =
        WriteFile(dir, QStringLiteral("walk.lua"), "function iteration() key('Down') end\n");
    // The recording names a file that already has contents, and the server port has no listener,
    // so no screen can appear.
    RunningHost host(Settings(dir), kOrva, {QStringLiteral("--record"), earlier});
    ASSERT_TRUE(host.WaitFor(QStringLiteral("Connect returned"))) << host.Errors().toStdString();
    EXPECT_EQ(host.EndWith(SIGTERM), 143) << host.Errors().toStdString();
    EXPECT_TRUE(host.Errors().contains(QStringLiteral("recording: nothing happened")))
        << host.Errors().toStdString();
    // The file is read only after the host has ended, when any write at its end would already have
    // happened.
    QFile file(earlier);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("function iteration() key('Down') end\n"));
}

// A server for the waits inside Connect: with `answersList` it answers APPCONFIG with one application
// and then takes the screen connection without ever answering its APPCONNECT; without, it takes the
// control connection and answers nothing.
class CSilentServer
{
public:
    // The thread starts while the object is still being built and uses the listener, the two
    // descriptors and the counter. These are declared before m_thread, so they are ready when it
    // runs.
    explicit CSilentServer(bool answersList)
        : m_thread(
              [this, answersList]
              {
                  m_control = m_listener.Accept();
                  // A failed accept, or a peer that closes without sending a byte, ends the thread
                  // and leaves the count at 0.
                  if (m_control < 0 || ReadHeader(m_control).empty())
                      return;
                  // Counted only after the header has been read, so a test that sees 1 knows the
                  // request has arrived and not just the connection.
                  m_nAsked = 1;
                  if (!answersList)
                      return;
                  // One application is enough for the host to go on to the screen connection. The
                  // length in the header is taken from this text, so the text can change without
                  // breaking the answer.
                  const std::string body = "app1$First$a$b$1$1$0$";
                  ORVA::Testing::WriteAll(m_control, "HTTP/1.0 200 OK\r\nContent-Length: " +
                                                         std::to_string(body.size()) + "\r\n\r\n" + body);
                  m_screen = m_listener.Accept();
                  // The request is read and left unanswered. The thread ends here, but the
                  // connection stays open, so the host keeps waiting and does not see a closed
                  // peer.
                  if (m_screen >= 0 && !ReadHeader(m_screen).empty())
                      m_nAsked = 2;
              })
    {
    }
    ~CSilentServer()
    {
        // The join comes first because the thread still writes both descriptors; closing them
        // earlier would race with it.
        m_thread.join();
        ORVA::Testing::CloseFd(m_control);
        ORVA::Testing::CloseFd(m_screen);
    }
    int Port() const { return m_listener.Port(); }
    // Requests read so far: 1 once APPCONFIG has come, 2 once APPCONNECT has.
    int Asked() const { return m_nAsked; }

private:
    static std::string ReadHeader(int fd)
    {
        // Reads one byte at a time up to the blank line and so takes nothing that follows it. If
        // the connection ends early the part read so far is returned; callers treat only an empty
        // result as no request.
        std::string header;
        char c = 0;
        while (header.find("\r\n\r\n") == std::string::npos && ORVA::Testing::ReadExact(fd, &c, 1))
            header += c;
        return header;
    }

    ORVA::Testing::CListener m_listener; // before the thread, which uses it
    int m_control = -1;
    int m_screen = -1;
    // Written by the server's thread and read by the test's, hence atomic.
    std::atomic<int> m_nAsked{0};
    std::thread m_thread;
};

// SIGTERM inside each of Connect's waits ends the host through its clean path: the wait returns, Connect
// returns, and the host calls Term, Release and unloads, exiting with 143.
TEST(OrvaHostTest, SigtermInEachWaitOfConnectEndsTheHostAfterTerm)
{
    // The three places where Connect can block: before any connection, after asking for the list,
    // and after asking for a screen.
    enum class Wait
    {
        StartEvent,
        List,
        Screen
    };
    const struct
    {
        Wait wait;
        const char* logged;
    } cases[] = {
        {Wait::StartEvent, "asked to stop while waiting for the start event"},
        {Wait::List, "asked to stop while waiting for the application list"},
        {Wait::Screen, "asked to stop while waiting for the screen of application 0"},
    };
    for (const auto& c : cases)
    {
        // Adds the case to each failure message, since all three run through the same checks.
        SCOPED_TRACE(c.logged);
        QTemporaryDir dir;
        // Only the list and screen cases get a server; the start event is never set.
        std::optional<CSilentServer> server;
        // The flag is true for the screen case alone: the list must be answered to get that far,
        // while in the list case the missing answer is the wait itself. The server is declared
        // before the host and so outlives it.
        if (c.wait != Wait::StartEvent)
            server.emplace(c.wait == Wait::Screen);
        const int port = server ? server->Port() : ORVA::Testing::FreePort();
        // OneTimeConnection is what makes the host wait for the start event; DefaultApp=1 picks an
        // application without a chooser in the screen case.
        const QString settings = WriteFile(
            dir, QStringLiteral("settings.ini"),
            QStringLiteral("[Settings]\r\nServerIP=127.0.0.1\r\nServerPort=%1\r\nDefaultApp=1\r\n%2")
                .arg(port)
                .arg(c.wait == Wait::StartEvent ? "OneTimeConnection=true\r\n" : "")
                .toLatin1());
        RunningHost host(settings);
        // For the start event the log line already proves the wait. For the other two it only says
        // that a connection is being tried, so the server's count is needed as well.
        const char* inWait = c.wait == Wait::StartEvent ? "waiting for the start event" : "connecting to";
        ASSERT_TRUE(host.WaitFor(QLatin1String(inWait))) << host.Errors().toStdString();
        if (server)
        {
            // The request before the wait has reached the server: the host is in that wait.
            const int asked = c.wait == Wait::Screen ? 2 : 1;
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
            // Polls every 5 ms up to the deadline. When time runs out the ASSERT below fails with
            // the count reached, and the test does not hang.
            while (server->Asked() < asked && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(server->Asked(), asked) << host.Errors().toStdString();
        }
        EXPECT_EQ(host.EndWith(SIGTERM), 143) << host.Errors().toStdString();
        // Copied after EndWith, which has read the output up to the end of the process.
        const QString log = host.Errors();
        EXPECT_TRUE(log.contains(QLatin1String(c.logged))) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Connect returned 0"))) << log.toStdString();
        // Term runs after Connect has returned, and the host ends through it.
        const qsizetype term = log.indexOf(QStringLiteral("Term, Release and unload"));
        // indexOf gives -1 for a missing text, so these two comparisons also fail if the Term line
        // or the closing line was never written.
        EXPECT_GT(term, log.indexOf(QStringLiteral("Connect returned 0"))) << log.toStdString();
        EXPECT_GT(log.indexOf(QStringLiteral("ended (exit code 143)")), term) << log.toStdString();
    }
}

// Headless, the message box of a missing language module is one logged line and the host goes on.
TEST(OrvaHostTest, MissingLanguageModuleIsReportedAndTheHostGoesOn)
{
    QTemporaryDir dir;
    const QString host = dir.filePath(QStringLiteral("orva"));
    // The host and the real plug-in are copied, but orva.res.rcc is left out on purpose.
    ASSERT_TRUE(QFile::copy(kOrva, host));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(ORVA_BIN_DIR "/libi4700ORVA.so"), dir.filePath("libi4700ORVA.so")));
    RunningHost running(Settings(dir), host);
    ASSERT_TRUE(running.WaitFor(QStringLiteral("Connect returned"))) << running.Errors().toStdString();
    EXPECT_TRUE(running.Errors().contains(QStringLiteral("Can not load ") + dir.filePath("orva.res.rcc") +
                                          QStringLiteral(" file!")))
        << running.Errors().toStdString();
    // Two spaces before the dash: the name and the description both come from the language module
    // and are empty without it, yet the plug-in still counts as loaded.
    EXPECT_TRUE(running.Errors().contains(QStringLiteral("loaded libi4700ORVA.so:  — ")))
        << running.Errors().toStdString();
    EXPECT_EQ(running.EndWith(SIGTERM), 143) << running.Errors().toStdString();
}
} // namespace
