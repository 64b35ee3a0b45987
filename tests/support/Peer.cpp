/*
 * Blocking loopback socket helpers built on two loops: one polls a descriptor until a deadline,
 * the other repeats a send or receive step until a byte count is met. A read fixes its deadline
 * once on entry and polls before each recv, so the limit covers the whole transfer, not each
 * piece. Sends have no deadline and block as long as the socket does. Failure comes back as false,
 * -1, an empty vector or port 0.
 */
#include "tests/support/Peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace ORVA::Testing
{
namespace
{
using Clock = std::chrono::steady_clock;

Clock::time_point Deadline()
{
    return Clock::now() + std::chrono::milliseconds(kWaitMs);
}

bool WaitReadable(int fd, Clock::time_point deadline)
{
    for (;;)
    {
        // Recomputed on each turn, so a signal does not restart the full wait. Once the deadline
        // has passed this is zero or negative; poll takes a negative time-out as endless, hence
        // the clamp to 0, which still looks at the descriptor once.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        // A hang-up or socket error also makes poll return 1, so the recv that follows is what
        // tells data from a closed connection.
        return rc == 1;
    }
}
// Sends or receives all `length` bytes with `step`, retrying after a signal; false once a step moves
// nothing (closed, failed or, for receives, timed out).
template <typename Byte, typename Step> bool MoveAll(Byte* p, std::size_t length, Step step)
{
    while (length > 0)
    {
        const ssize_t n = step(p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

CListener::CListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero at bind, so the system picks one, and getsockname writes it back into
    // the address.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 256) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return; // Port() stays 0, which every test that connects notices
    m_nPort = ntohs(address.sin_port);
}

CListener::~CListener()
{
    CloseFd(m_fd);
}

int CListener::Accept(const std::function<void()>& whileWaiting)
{
    const auto deadline = Deadline();
    while (Clock::now() < deadline)
    {
        // With a callback the wait is cut into 50 ms slices so that it runs between them; without
        // one, a single poll lasts until the deadline.
        const auto slice = whileWaiting ? Clock::now() + std::chrono::milliseconds(50) : deadline;
        if (WaitReadable(m_fd, std::min(slice, deadline)))
            return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (whileWaiting)
            whileWaiting();
    }
    return -1;
}

bool WriteAll(int fd, const void* data, std::size_t length)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program.
    return MoveAll(static_cast<const char*>(data), length,
                   [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes)
{
    return WriteAll(fd, bytes.data(), bytes.size());
}

bool WriteAll(int fd, const std::string& text)
{
    return WriteAll(fd, text.data(), text.size());
}

bool ReadExact(int fd, void* data, std::size_t length)
{
    const auto deadline = Deadline();
    // A time-out is passed on as 0 bytes, which MoveAll treats like a closed connection.
    return MoveAll(static_cast<char*>(data), length,
                   [fd, deadline](char* p, std::size_t n) -> ssize_t
                   { return WaitReadable(fd, deadline) ? ::recv(fd, p, n, 0) : 0; });
}

std::vector<std::uint8_t> ReadExact(int fd, std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    if (!ReadExact(fd, bytes.data(), length))
        return {};
    return bytes;
}

bool WaitForEof(int fd)
{
    const auto deadline = Deadline();
    for (;;)
    {
        if (!WaitReadable(fd, deadline))
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A reset arrives as a negative result and counts as closed, like an orderly end.
        if (n <= 0)
            return true;
    }
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // The caller's variable is cleared, so a second call does not close a descriptor number that
    // has since been reused.
    fd = -1;
}

int FreePort()
{
    CListener listener;
    return listener.Port(); // closed again at once: nothing listens there afterwards
}
} // namespace ORVA::Testing
