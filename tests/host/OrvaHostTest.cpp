// The client host as a real process: command line, clean failures, start-up and ending on a signal.
#include "tests/support/Peer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>


#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace
{
const QString kOrva = QStringLiteral(ORVA_BIN_DIR "/orva");
using ORVA::Testing::kProcessWaitMs;

struct Finished
{
    int nExitCode = -1;
    QString strOut, strErr;
};

Finished RunToEnd(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    EXPECT_TRUE(process.waitForStarted(kProcessWaitMs));
    EXPECT_TRUE(process.waitForFinished(kProcessWaitMs));
    Finished f;
    f.nExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    f.strOut = QString::fromUtf8(process.readAllStandardOutput());
    f.strErr = QString::fromUtf8(process.readAllStandardError());
    return f;
}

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
    return WriteFile(dir, QStringLiteral("settings.ini"),
                     QStringLiteral("[Settings]\r\nServerIP=127.0.0.1\r\nServerPort=%1\r\n")
                         .arg(ORVA::Testing::FreePort())
                         .toLatin1());
}

TEST(OrvaHostTest, HelpListsOptionsAndExitCodes)
{
    const Finished f = RunToEnd(kOrva, {QStringLiteral("--help")});
    EXPECT_EQ(f.nExitCode, 0);
    for (const char* text :
         {"Usage: orva", "--settings FILE", "--headless", "--refuse", "--results FILE", "143", "130"})
        EXPECT_TRUE(f.strOut.contains(QLatin1String(text))) << text;
}

TEST(OrvaHostTest, BadCommandLineIsOneLineAndExitCode1)
{
    for (const QStringList& args :
         {QStringList{"--bogus"}, QStringList{"--settings"}, QStringList{"--refuse", "0x30zz"},
          QStringList{"--answer", "maybe"}, QStringList{"--choose", "-1"}, QStringList{"nophone"}})
    {
        const Finished f = RunToEnd(kOrva, args);
        EXPECT_EQ(f.nExitCode, 1) << args.join(' ').toStdString();
        EXPECT_EQ(f.strErr.count(QLatin1Char('\n')), 1) << f.strErr.toStdString();
    }
}

TEST(OrvaHostTest, UnusableSettingsAreAClearErrorWithExitCode2)
{
    QTemporaryDir dir;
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
        const QString path = WriteFile(dir, QStringLiteral("bad.ini"), c.contents);
        const Finished f =
            RunToEnd(kOrva, {QStringLiteral("--headless"), QStringLiteral("--settings"), path});
        EXPECT_EQ(f.nExitCode, 2) << c.contents;
        EXPECT_TRUE(f.strErr.contains(QLatin1String(c.mentions))) << f.strErr.toStdString();
    }
    const Finished missing = RunToEnd(kOrva, {QStringLiteral("--headless"), QStringLiteral("--settings"),
                                              dir.filePath(QStringLiteral("none.ini"))});
    EXPECT_EQ(missing.nExitCode, 2);
    EXPECT_TRUE(missing.strErr.contains(QStringLiteral("cannot read the settings file")))
        << missing.strErr.toStdString();
}

// The host looks for the plug-in next to itself: a copy of it in an empty folder finds none, and a
// library without the three exports is refused.
TEST(OrvaHostTest, MissingPluginOrExportIsAClearErrorWithExitCode3)
{
    QTemporaryDir dir;
    const QString host = dir.filePath(QStringLiteral("orva"));
    ASSERT_TRUE(QFile::copy(kOrva, host));
    const QString settings = Settings(dir);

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

class RunningHost
{
public:
    explicit RunningHost(const QString& settings, const QString& program = kOrva)
    {
        m_process.setReadChannel(QProcess::StandardError); // what waitForReadyRead waits for
        m_process.start(program, {QStringLiteral("--headless"), QStringLiteral("--settings"), settings,
                                  QStringLiteral("phone")});
    }
    ~RunningHost()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.kill();
            m_process.waitForFinished(kProcessWaitMs);
        }
    }
    // Waits until standard error holds `text`.
    bool WaitFor(const QString& text)
    {
        while (!m_strErr.contains(text))
        {
            if (!m_process.waitForReadyRead(kProcessWaitMs))
                return false;
            m_strErr += QString::fromUtf8(m_process.readAllStandardError());
        }
        return true;
    }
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
    const struct
    {
        int signal;
        int exitCode;
    } cases[] = {{SIGTERM, 143}, {SIGINT, 130}};
    for (const auto& c : cases)
    {
        RunningHost host(settings);
        ASSERT_TRUE(host.WaitFor(QStringLiteral("Connect returned"))) << host.Errors().toStdString();
        // The name and the description come from the language module next to the host.
        EXPECT_TRUE(host.Errors().contains(QStringLiteral("loaded libi4700ORVA.so: ORVA phone emulator — ")))
            << host.Errors().toStdString();
        EXPECT_FALSE(host.Errors().contains(QStringLiteral("Can not load"))) << host.Errors().toStdString();
        EXPECT_EQ(host.EndWith(c.signal), c.exitCode) << host.Errors().toStdString();
        EXPECT_TRUE(host.Errors().contains(QStringLiteral("ended (exit code %1)").arg(c.exitCode)))
            << host.Errors().toStdString();
    }
}
// Headless, the message box of a missing language module is one logged line and the host goes on.
TEST(OrvaHostTest, MissingLanguageModuleIsReportedAndTheHostGoesOn)
{
    QTemporaryDir dir;
    const QString host = dir.filePath(QStringLiteral("orva"));
    ASSERT_TRUE(QFile::copy(kOrva, host));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(ORVA_BIN_DIR "/libi4700ORVA.so"), dir.filePath("libi4700ORVA.so")));
    RunningHost running(Settings(dir), host);
    ASSERT_TRUE(running.WaitFor(QStringLiteral("Connect returned"))) << running.Errors().toStdString();
    EXPECT_TRUE(running.Errors().contains(QStringLiteral("Can not load ") + dir.filePath("orva.res.rcc") +
                                          QStringLiteral(" file!")))
        << running.Errors().toStdString();
    EXPECT_TRUE(running.Errors().contains(QStringLiteral("loaded libi4700ORVA.so:  — ")))
        << running.Errors().toStdString();
    EXPECT_EQ(running.EndWith(SIGTERM), 143) << running.Errors().toStdString();
}
} // namespace
