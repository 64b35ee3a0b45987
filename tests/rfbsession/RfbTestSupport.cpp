/*
 * Lets a test act as the server side of a screen session while its own thread keeps handling Qt
 * events and sent messages. The waiting helpers work in short slices up to a deadline, serving
 * events between slices, because the session's handlers run on the very thread that waits. Child
 * processes are started with their output on a pipe, read line by line, and reaped through one
 * stored pid. The remaining functions build RFB server messages as byte vectors, which tests join
 * and write to the socket.
 */
#include "RfbTestSupport.h"

#include "platform/Profile.h"
#include "platform/Wnd.h"
#include "plugin/base/ByteOrder.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace RfbTest
{
namespace
{
using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative time-out as "wait forever".
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(int fd, Clock::time_point deadline)
{
    // A signal restarts the poll with only the time still left. A hang-up also counts as readable,
    // so the caller's next read sees the end of the stream.
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, RemainingMs(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        return rc == 1;
    }
}
} // namespace

int CListener::Accept()
{
    // The connect is made by the worker; nothing on this thread needs serving, but polling in
    // slices keeps a sent message from ever waiting on us.
    return ORVA::Testing::CListener::Accept([] { ServeSentMessages(); });
}

Bytes ReadServing(int fd, std::size_t length)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    Bytes bytes;
    while (bytes.size() < length && Clock::now() < deadline)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ServeSentMessages();
        if (!WaitReadable(fd, std::min(deadline, Clock::now() + std::chrono::milliseconds(10))))
            continue;
        std::uint8_t buffer[4096];
        // Takes no more than is still missing, so bytes of the next message stay in the socket for
        // the next call.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, length - bytes.size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes.size() == length ? bytes : Bytes{};
}

std::string ReadHeader(int fd)
{
    std::string header;
    while (!header.ends_with("\r\n\r\n"))
    {
        // One byte at a time, since whatever follows the blank line belongs to the next reader.
        const Bytes byte = ReadExact(fd, 1);
        if (byte.empty() || header.size() > 65536)
            return {};
        header.push_back(static_cast<char>(byte[0]));
    }
    return header;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        // A last check, for a condition met during the final slice.
        if (Clock::now() >= deadline)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ServeSentMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool CChild::Start(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& errorLog)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of other programs; the copies dup2 makes in the child
    // lose that flag and survive execv.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    // Everything that allocates is done before fork: in a multithreaded process the child may not
    // safely use the heap before execv. argv points into args, which must therefore stay
    // unchanged.
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), executable);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string errorPath = errorLog.empty() ? "/dev/null" : errorLog;
    // An execv that fails still counts as started here; it shows up as exit status 127 in Wait.
    m_pid = ::fork();
    if (m_pid == 0)
    {
        const int null = ::open("/dev/null", O_RDONLY);
        const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(null, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(error >= 0 ? error : null, 2);
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (m_pid < 0)
    {
        ::close(pipeFds[0]);
        return false;
    }
    m_stdout = pipeFds[0];
    return true;
}

std::string CChild::ReadLine()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (m_buffered.find('\n') == std::string::npos)
    {
        if (m_stdout < 0 || !WaitReadable(m_stdout, deadline))
            return {};
        char buffer[256];
        const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        // One read may bring several lines; the rest stays buffered for later calls.
        m_buffered.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = m_buffered.find('\n');
    std::string line = m_buffered.substr(0, end);
    m_buffered.erase(0, end + 1);
    return line;
}

int CChild::Wait()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (m_pid > 0 && Clock::now() < deadline)
    {
        int status = 0;
        const pid_t rc = ::waitpid(m_pid, &status, WNOHANG);
        if (rc == m_pid)
        {
            // Once reaped, the number may be reused by another process, so Stop must not signal
            // it.
            m_pid = -1;
            // Death by signal maps above 128: SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void CChild::Stop()
{
    if (m_pid > 0)
    {
        ::kill(m_pid, SIGTERM);
        // A pid still set after Wait means the child outlived the time-out.
        if (Wait() < 0 && m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    CloseFd(m_stdout);
}

ORVA::RFBPixelFormat Format16LE()
{
    return ORVA::RFBPixelFormat::Rgb565(false);
}

Bytes Be32(std::uint32_t value)
{
    Bytes b(4);
    ORVA::WriteBE32(b.data(), value);
    return b;
}

Bytes ServerInit(std::uint16_t width, std::uint16_t height, const ORVA::RFBPixelFormat& format,
                 const std::string& name)
{
    // Width 2, height 2, pixel format 16 and name length 4 make 24 bytes; the name follows.
    Bytes b(24);
    ORVA::WriteBE16(b.data(), width);
    ORVA::WriteBE16(b.data() + 2, height);
    format.ToWire(b.data() + 4);
    ORVA::WriteBE32(b.data() + 20, static_cast<std::uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

Bytes RectHeader(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                 std::int32_t encoding)
{
    Bytes b(12);
    ORVA::WriteBE16(b.data(), x);
    ORVA::WriteBE16(b.data() + 2, y);
    ORVA::WriteBE16(b.data() + 4, width);
    ORVA::WriteBE16(b.data() + 6, height);
    ORVA::WriteBE32(b.data() + 8, static_cast<std::uint32_t>(encoding));
    return b;
}

Bytes RawUpdate(const std::vector<RawRect>& rects)
{
    // Message type 0, a padding byte, then the rectangle count in bytes 2 and 3.
    Bytes b = {0, 0, 0, 0};
    ORVA::WriteBE16(b.data() + 2, static_cast<std::uint16_t>(rects.size()));
    for (const RawRect& r : rects)
    {
        const Bytes header = RectHeader(r.x, r.y, r.width, r.height, 0);
        b.insert(b.end(), header.begin(), header.end());
        // The unsigned operand avoids signed overflow for large sides. A 240 by 255 rectangle
        // gives 61200 pixels, 122400 bytes.
        for (unsigned i = 0; i < unsigned{r.width} * r.height; ++i)
        {
            b.push_back(static_cast<std::uint8_t>(r.pixel >> 8));
            b.push_back(static_cast<std::uint8_t>(r.pixel));
        }
    }
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void WriteSettings(const std::string& lines)
{
    // Truncation drops the settings of an earlier test, and the temporary stream is flushed and
    // closed when the statement ends.
    std::ofstream(GetAppProfile().GetPath(), std::ios::trunc) << "[Settings]\n" << lines;
}
} // namespace RfbTest
