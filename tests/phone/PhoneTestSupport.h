#pragma once
// Shared by the phone tests: the test server and client hosts as real child processes, their
// settings, the server's statistics file and polling with generous time-outs.
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace phonetest
{
using ORVA::Testing::kWaitMs;
constexpr int kPollMs = 100;

inline QString BinPath(const char* name)
{
    return QStringLiteral(ORVA_BIN_DIR "/") + QString::fromLatin1(name);
}

// Polls `done` until it holds or the time is up; between polls, posted events of this thread run.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done())
    {
        if (timer.elapsed() >= timeoutMs)
            return false;
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::processEvents(QEventLoop::AllEvents, kPollMs);
        QThread::msleep(kPollMs); // polling a file another process rewrites: there is no event
    }
    return true;
}

// One child process with its standard output and error merged and kept.
class CChild
{
public:
    ~CChild() { Stop(); }

    bool Start(const QString& program, const QStringList& args)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, args);
        return m_process.waitForStarted(kWaitMs);
    }
    // For the next Start: the variables the child sees.
    void SetEnvironment(const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
    }
    QString Output()
    {
        if (m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(0);
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool WaitForOutput(const QString& text, int timeoutMs = kWaitMs)
    {
        return WaitUntil([&] { return Output().contains(text) || m_process.state() == QProcess::NotRunning; },
                         timeoutMs) &&
               Output().contains(text);
    }
    bool IsRunning() const { return m_process.state() != QProcess::NotRunning; }
    // SIGTERM (only this child, by its own pid) and wait.
    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs))
        {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
        Output();
    }
    QProcess& Process() { return m_process; }

private:
    QProcess m_process;
    QString m_output;
};

// orva-appserver on a free loopback port.
class CServer
{
public:
    explicit CServer(const QString& dir) : m_dir(dir) {}

    // Extra arguments follow --listen, --stats and --duration; `scenario` is written to a file when
    // given.
    bool Start(const QString& name, const std::string& scenario, QStringList extra = {}, int durationS = 100)
    {
        m_statsPath = m_dir + "/" + name + "-stats.json";
        QStringList args = {"--listen",  "127.0.0.1:0", "--stats",
                            m_statsPath, "--duration",  QString::number(durationS)};
        if (!scenario.empty())
        {
            const QString path = m_dir + "/" + name + "-scenario.txt";
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write(scenario.data(), static_cast<qint64>(scenario.size()));
            file.close();
            args << "--scenario" << path;
        }
        args << extra;
        if (!m_child.Start(BinPath("orva-appserver"), args) || !m_child.WaitForOutput("listening 127.0.0.1:"))
            return false;
        const QRegularExpressionMatch match =
            QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)").match(m_child.Output());
        m_nPort = match.hasMatch() ? match.captured(1).toInt() : 0;
        return m_nPort > 0;
    }
    int Port() const { return m_nPort; }
    // The last complete statistics the server wrote; empty before the first.
    QJsonObject Stats() const
    {
        QFile file(m_statsPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        return doc.isObject() ? doc.object() : QJsonObject{};
    }
    int Count(const char* key) const { return Stats().value(QLatin1String(key)).toInt(); }
    // The results of the statuses received, by command type, in arrival order.
    std::vector<std::pair<int, int>> Statuses() const
    {
        std::vector<std::pair<int, int>> out;
        for (const QJsonValue& v : Stats().value("statuses").toArray())
            out.emplace_back(v.toObject().value("type").toInt(), v.toObject().value("result").toInt());
        return out;
    }
    void Stop() { m_child.Stop(); }
    CChild& Child() { return m_child; }

private:
    QString m_dir;
    QString m_statsPath;
    int m_nPort = 0;
    CChild m_child;
};

// A settings file for one host: the server and any further keys of section Settings.
inline QString WriteSettings(const QString& path, int port, const std::map<std::string, std::string>& keys)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QByteArray text = "[Settings]\nServerIP=127.0.0.1\nServerPort=" + QByteArray::number(port) + "\n";
    for (const auto& [key, value] : keys)
        text += QByteArray::fromStdString(key) + "=" + QByteArray::fromStdString(value) + "\n";
    file.write(text);
    return path;
}

// `orva --headless --settings FILE ...`.
inline bool StartHost(CChild& host, const QString& settings, QStringList extra = {})
{
    QStringList args = {"--headless", "--settings", settings};
    args << extra << "phone";
    return host.Start(BinPath("orva"), args);
}

// The host's event lines ("event 0x<code> first=… second=…") for one code, as (first, second).
inline std::vector<std::pair<QString, QString>> EventLines(const QString& log, unsigned code)
{
    std::vector<std::pair<QString, QString>> out;
    const QRegularExpression line(QStringLiteral("event 0x%1 first=(\\S+) second=(\\S+)").arg(code, 0, 16));
    for (auto it = line.globalMatch(log); it.hasNext();)
    {
        const QRegularExpressionMatch m = it.next();
        out.emplace_back(m.captured(1), m.captured(2));
    }
    return out;
}
} // namespace phonetest
