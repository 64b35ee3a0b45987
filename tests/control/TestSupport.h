#pragma once
// Shared pieces of the control tests: a temporary folder, a loopback TCP listener that plays the
// server, and a session that records what the connection manager tells it.
#include "platform/Sync.h"
#include "plugin/control/ConnectionManager.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace ORVATest
{
// Generous: a loaded 2-core machine must never make a test fail by waiting too little.
inline constexpr int kWaitMs = 20000;

class CTempDir
{
public:
    CTempDir();
    ~CTempDir();
    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class CListener
{
public:
    CListener();
    ~CListener();
    int Port() const { return m_nPort; }
    // The next accepted connection, or -1 after kWaitMs.
    int Accept();

private:
    int m_fd = -1;
    int m_nPort = 0;
};

// Raw socket helpers for the peer side.
bool WriteAll(int fd, const void* data, std::size_t length);
bool WriteAll(int fd, const std::string& text);
// Exactly `length` bytes within kWaitMs; false on close, error or time-out.
bool ReadExact(int fd, void* data, std::size_t length);
// True when the peer closes (EOF or reset) within kWaitMs.
bool WaitForEof(int fd);
void CloseFd(int& fd);
// Port of a loopback port that nothing listens on.
int UnusedPort();

class CRecordingSession : public ORVA::ISession
{
public:
    void OnConnect(ORVA::SOCKET_ENTRY* entry) override;
    void OnReceive() override;
    void OnClose() override;

    std::atomic<ORVA::SOCKET_ENTRY*> m_pEntry{nullptr};
    std::atomic<int> m_nConnects{0};
    std::atomic<int> m_nReceives{0};
    std::atomic<int> m_nCloses{0};
    std::atomic<int> m_nClosesInsideReceive{0};
    std::atomic<bool> m_bInReceive{false};
    CEvent m_connected{true, false};
    CEvent m_closed{true, false};
    CEvent m_received{false, false};
    CEvent m_receiving{true, false};
    // What OnReceive does (on the worker); default: nothing.
    std::function<void(CRecordingSession&)> m_onReceive;
};

// A profile file of its own for the test binary, with the given Settings lines.
void WriteSettings(const std::string& lines);
} // namespace ORVATest
