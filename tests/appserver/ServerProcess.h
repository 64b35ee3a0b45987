#pragma once
// Test helpers: an orva-appserver child process on a free loopback port, and a raw client socket with
// bounded waits.
#include "tests/support/Wait.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace AppServerTest
{
using ORVA::Testing::kWaitMs;

class CServerProcess
{
public:
    CServerProcess() = default;
    ~CServerProcess();
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // Starts the server with these arguments (--listen 127.0.0.1:0 is added unless noListen) and waits
    // for its "listening" line. False when it exited or did not say so in time.
    bool Start(const std::vector<std::string>& args, bool addListen = true);
    // The same with at most maxFiles descriptors (soft and hard limit, so Qt cannot raise it).
    bool StartWithFileLimit(const std::vector<std::string>& args, int maxFiles);
    std::uint16_t Port() const { return m_nPort; }
    int Pid() const { return m_pid; }
    // SIGTERM and wait; the exit status, or -1 when it did not end in time.
    int Stop();
    // Waits for the process to end by itself; exit status or -1.
    int Wait(int timeoutMs = kWaitMs);
    // Everything the process wrote to stdout and stderr so far (after it ended: all of it).
    std::string Output();

private:
    void Drain(int timeoutMs);

    int m_pid = -1;
    int m_nMaxFiles = 0;
    int m_outFd = -1;
    std::string m_output;
    std::uint16_t m_nPort = 0;
};

// Runs the server to its end (for --help and start-up errors): exit status and output.
int RunServer(const std::vector<std::string>& args, std::string& output);

class CClient
{
public:
    ~CClient();
    bool Connect(std::uint16_t port);
    bool SendAll(const void* data, std::size_t size);
    bool SendAll(const std::string& text) { return SendAll(text.data(), text.size()); }
    bool SendAll(const std::vector<std::uint8_t>& bytes) { return SendAll(bytes.data(), bytes.size()); }
    // Exactly n bytes, or nothing on close or time-out.
    std::optional<std::vector<std::uint8_t>> Receive(std::size_t n, int timeoutMs = kWaitMs);
    // Up to and including CR LF CR LF.
    std::optional<std::string> ReceiveHeader(int timeoutMs = kWaitMs);
    // True when the peer has closed (reads return 0) within the time-out; data before the close is
    // discarded.
    bool WaitClosed(int timeoutMs = kWaitMs);
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The identity request of a phone; extra lines (each ending CR LF) go before the blank line.
std::string AppConfigRequest(const std::string& user, const std::string& password,
                             const std::string& extra = {});
std::string ServerPath();
std::string TempPath(const std::string& name); // a fresh file name in the test's temporary folder
void WriteFile(const std::string& path, const std::string& text);
} // namespace AppServerTest
