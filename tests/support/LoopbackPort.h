#pragma once
// Loopback peers that are not there: a port with nobody listening, and a listener that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport
{
// A TCP socket bound to 127.0.0.1 on a port the system chose, or -1; the port in `port`.
inline int BindLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A port that was just given up: nobody listens there (0 when none could be had).
inline int UnusedLoopbackPort()
{
    int port = 0;
    const int fd = BindLoopback(port);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

// Listening, never accepting: the kernel completes every connect and nothing is ever answered.
// The descriptor (the caller closes it), or -1.
inline int SilentLoopbackListener(int& port)
{
    const int fd = BindLoopback(port);
    if (fd >= 0 && ::listen(fd, 16) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace testsupport
