#pragma once
// A file descriptor owned by one scope: closed on destruction unless released.
#include <unistd.h>

namespace platform::internal
{
class CFd
{
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(CFd&& other) noexcept : m_fd(other.Release()) {}
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;

    int Get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};
} // namespace platform::internal
