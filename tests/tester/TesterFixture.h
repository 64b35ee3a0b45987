#pragma once
// Shared pieces of the tester's tests: a scratch folder with a settings file, the stand-in host, and a
// dialog built on them the way CORVATestApp builds it.
#include "platform/Process.h"
#include "platform/Profile.h"
#include "tester/ClientProcesses.h"
#include "tester/ORVATestDlg.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Tester;

// Polls `condition` while the event loop runs; false when it did not hold within `timeoutMs`.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition())
    {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

// The stand-in under a name of this test process's own: testers of other test runs on this machine
// (other build trees, other test binaries) count and close their stand-ins by name too.
// Testers of the same user run one at a time: a run that found another tester's (a test or a demo
// elsewhere on this machine) is tried again once that is over, a bounded number of times.
// `Run` has a QByteArray `err`.
template <typename Run> Run RunWhenNoOtherTester(const std::function<Run()>& runOnce)
{
    constexpr int kTries = 20;
    constexpr int kPauseMs = 3000;
    Run run = runOnce();
    for (int i = 1; i < kTries && run.err.contains("another ORVA tester is running"); ++i)
    {
        QTest::qWait(kPauseMs);
        run = runOnce();
    }
    return run;
}

inline std::string StandInPath()
{
    static const std::string path = []
    {
        static QTemporaryDir dir; // removed when the test process ends
        // Readable by everybody: a test runs the tester and its stand-ins as another user.
        ::chmod(dir.path().toLocal8Bit().constData(), 0755);
        const std::string copy = dir.path().toStdString() + "/orva-si" + std::to_string(::getpid());
        QFile::copy(QStringLiteral(ORVA_TESTER_STAND_IN), QString::fromStdString(copy));
        return copy;
    }();
    return path;
}
inline std::string StandInName()
{
    const std::string path = StandInPath();
    return path.substr(path.rfind('/') + 1);
}

// The hosts of ours named `name`: its live processes but the launcher, which keeps its arguments.
inline std::vector<pid_t> HostsNamed(const std::string& name)
{
    std::vector<pid_t> hosts = platform::FindProcessesByImageName(name).value_or(std::vector<pid_t>{});
    std::erase_if(hosts,
                  [](pid_t pid)
                  {
                      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
                      return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--launcher");
                  });
    return hosts;
}

class TesterFolder
{
public:
    TesterFolder() : m_strDir(m_dir.path().toStdString() + "/") {}

    std::string Dir() const { return m_strDir; }
    std::string SettingsPath() const { return m_strDir + "settings.ini"; }
    void WriteSettings(const QByteArray& body) const
    {
        QFile file(QString::fromStdString(SettingsPath()));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Settings]\n" + body);
    }
    std::string Read(const char* key) const
    {
        return CProfile(SettingsPath()).GetProfileString("Settings", key, "<missing>");
    }
    void CopySkin() const
    {
        QVERIFY(QFile::copy(QStringLiteral(ORVA_SOURCE_DIR "/tester/WinXP.Royale.cjstyles"),
                            QString::fromStdString(m_strDir + "WinXP.Royale.cjstyles")));
    }
    std::unique_ptr<CClientProcesses> Processes() const
    {
        return std::make_unique<CClientProcesses>(StandInPath(), SettingsPath(), true, m_strDir + "logs/");
    }
    QByteArray HostLog(int index) const
    {
        QFile file(QString::fromStdString(m_strDir + "logs/" + StandInName() + "-" + std::to_string(index) +
                                          ".log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    std::string m_strDir;
};

// Standard error into a file while it lives; Text() gives what was written.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_path = m_dir.path().toStdString() + "/stderr.txt";
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { Stop(); }
    QByteArray Text()
    {
        Stop();
        QFile file(QString::fromStdString(m_path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    void Stop()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryDir m_dir;
    std::string m_path;
    int m_saved = -1;
};

// Ends every stand-in still running (only ours: the stand-in's name is unique to these tests).
inline void EndStandIns()
{
    if (auto pids = platform::FindProcessesByImageName(StandInName()))
    {
        for (pid_t pid : *pids)
            platform::TerminateProcessByName(pid, StandInName(), 1000);
    }
    platform::ReapChildren();
}
