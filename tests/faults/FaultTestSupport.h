#pragma once
// Pieces of the fault fixtures: a scripted server on loopback (one accepted connection, a script run
// on a thread of its own), the log lines the code under test writes to standard error, and the
// process's resident memory read from /proc.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace faulttest
{
using Bytes = std::vector<std::uint8_t>;

// Generous: the machine may be loaded.
inline constexpr int kWaitMs = 30000;

// Listens on 127.0.0.1 (a port the system chooses); Run accepts connections and runs the script on
// each. Destruction closes everything and joins.
class CScriptedServer
{
public:
    using Script = std::function<void(int fd, int index)>;
    CScriptedServer();
    ~CScriptedServer();
    CScriptedServer(const CScriptedServer&) = delete;
    CScriptedServer& operator=(const CScriptedServer&) = delete;
    int Port() const { return m_nPort; }
    // Serves up to `connections` connections, each with `script` (index 0, 1, ...) on a thread of
    // its own. A script ends by itself (its waits have time-outs); destruction waits for it.
    void Run(Script script, int connections = 1);
    int Accepted() const { return m_nAccepted; }

private:
    int m_fd = -1;
    int m_nPort = 0;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_nAccepted{0};
    std::thread m_thread;
    std::vector<std::thread> m_connections; // touched by m_thread only, until it is joined
};

// Socket helpers for scripts. Each returns false (or empty) on close, error or kWaitMs.
bool WriteAll(int fd, const void* data, std::size_t length);
bool WriteAll(int fd, const Bytes& bytes);
bool WriteAll(int fd, const std::string& text);
std::string ReadHeader(int fd); // up to and including CR LF CR LF
Bytes ReadExact(int fd, std::size_t length);
// Waits until the peer closes (EOF or reset); bytes arriving before are discarded.
bool WaitForEof(int fd, int timeoutMs = kWaitMs);
// Ends the connection with a reset (RST) instead of a FIN.
void Reset(int fd);

// Standard error into a file while it lives; Lines() reads what was written so far.
class CLogCapture
{
public:
    CLogCapture();
    ~CLogCapture();
    std::vector<std::string> Lines() const;
    // The lines that contain `text`.
    std::vector<std::string> Matching(const std::string& text) const;
    std::string All() const;

private:
    int m_saved = -1;
    std::string m_path;
};

// VmRSS of this process in bytes.
std::uint64_t ResidentBytes();

// Runs the UI thread's events until `done` or the time-out; the result of `done` at the end.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs);

// The [Settings] section of the test program's profile.
void WriteSettings(const std::string& lines);

// RFB pieces.
Bytes Be16(std::uint16_t v);
Bytes Be32(std::uint32_t v);
Bytes Concat(std::initializer_list<Bytes> parts);
// ServerInit of a 16-bit 5-6-5 big-endian true-colour frame.
Bytes ServerInit(std::uint16_t width, std::uint16_t height);
Bytes RectHeader(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding);
// The APPCONNECT exchange and the handshake up to ServerInit, as the server does it; false if the
// client did not answer as expected.
bool ServeHandshake(int fd, std::uint16_t width = 240, std::uint16_t height = 255);
} // namespace faulttest
