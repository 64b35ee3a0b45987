#pragma once
// The peer side of a loopback connection, for tests that play a server: a listener with a port the
// system chooses, and blocking socket helpers that give up after kWaitMs.
#include "tests/support/Wait.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ORVA::Testing
{
// A listening socket on 127.0.0.1.
class CListener
{
public:
    CListener();
    ~CListener();
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;
    int Port() const { return m_nPort; }
    // The listening socket, for a test that waits on it itself; until Accept, connects complete in the
    // kernel's backlog and nothing answers them.
    int Fd() const { return m_fd; }
    // The next accepted connection, or -1 after kWaitMs. `whileWaiting`, when given, runs every few
    // milliseconds meanwhile (to serve the calling thread's messages).
    int Accept(const std::function<void()>& whileWaiting = {});

private:
    int m_fd = -1;
    int m_nPort = 0;
};

bool WriteAll(int fd, const void* data, std::size_t length);
bool WriteAll(int fd, std::span<const std::uint8_t> bytes);
bool WriteAll(int fd, const std::string& text);
// Exactly `length` bytes within kWaitMs; false (or empty) on close, error or time-out.
bool ReadExact(int fd, void* data, std::size_t length);
std::vector<std::uint8_t> ReadExact(int fd, std::size_t length);
// True when the peer closes (EOF or reset) within kWaitMs; bytes arriving before are discarded.
bool WaitForEof(int fd);
void CloseFd(int& fd);
// A loopback port that nothing listens on at the moment.
int FreePort();
} // namespace ORVA::Testing
