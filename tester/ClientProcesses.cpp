#include "tester/ClientProcesses.h"

#include "platform/Log.h"
#include "platform/Process.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{
// The fixed argument the client host expects from the tester.
constexpr const char* kHostArgument = "phone";
// Time a host has to end after SIGTERM before it is killed.
constexpr int kTerminateGraceMs = 1000;
// Hosts terminated side by side, so a thousand slow ones take seconds, not a quarter of an hour.
constexpr std::size_t kTerminateThreads = 8;

std::string FileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

CClientProcesses::CClientProcesses(std::string hostPath, std::string settingsPath, bool headlessHosts,
                                   std::string logDir)
    : m_strHostPath(std::move(hostPath)), m_strImageName(FileNameOf(m_strHostPath)),
      m_strSettingsPath(std::move(settingsPath)), m_bHeadlessHosts(headlessHosts),
      m_strLogDir(std::move(logDir))
{
}

std::string CClientProcesses::LogFileFor(int index) const
{
    return m_strLogDir + m_strImageName + "-" + std::to_string(index) + ".log";
}

void CClientProcesses::SetSnapshotCopies(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nSnapshotCopies = n;
}

std::string CClientProcesses::SnapshotFileFor(int index) const
{
    return m_strLogDir + m_strImageName + "-" + std::to_string(index) + ".png";
}

pid_t CClientProcesses::Launch()
{
    int index = 0;
    bool snapshot = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = ++m_nLaunches;
        snapshot = index <= m_nSnapshotCopies;
    }
    std::error_code error;
    std::filesystem::create_directories(m_strLogDir, error);
    std::string logFile = LogFileFor(index);
    {
        // Each run's log starts empty: the same numbers are used again by the next run.
        std::ofstream truncate(logFile, std::ios::trunc);
        if (!truncate)
        {
            LogLine("cannot create the host log %s; the host's output is dropped", logFile.c_str());
            logFile.clear();
        }
    }
    std::vector<std::string> arguments = {"--settings", m_strSettingsPath};
    if (m_bHeadlessHosts)
        arguments.emplace_back("--headless");
    if (snapshot)
    {
        arguments.emplace_back("--snapshot");
        arguments.emplace_back(SnapshotFileFor(index));
    }
    arguments.emplace_back(kHostArgument);
    const pid_t pid = platform::SpawnProcess(m_strHostPath, arguments, logFile);
    if (pid > 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started.push_back(pid);
    }
    return pid;
}

std::optional<int> CClientProcesses::Count() const
{
    platform::ReapChildren();
    const std::optional<std::vector<pid_t>> pids = platform::FindProcessesByImageName(m_strImageName);
    if (!pids)
        return std::nullopt;
    return static_cast<int>(pids->size());
}

int CClientProcesses::Terminate(const std::vector<pid_t>& pids)
{
    std::atomic<std::size_t> next{0};
    std::atomic<int> ended{0};
    auto work = [&]
    {
        for (std::size_t i = next++; i < pids.size(); i = next++)
        {
            if (platform::TerminateProcessByName(pids[i], m_strImageName, kTerminateGraceMs))
                ++ended;
        }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min(kTerminateThreads, pids.size());
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();
    platform::ReapChildren();
    return ended.load();
}

int CClientProcesses::TerminateAll()
{
    const std::optional<std::vector<pid_t>> pids = platform::FindProcessesByImageName(m_strImageName);
    if (!pids)
        return 0;
    return Terminate(*pids);
}

int CClientProcesses::TerminateStarted()
{
    std::vector<pid_t> started;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        started = m_started;
    }
    return Terminate(started);
}
