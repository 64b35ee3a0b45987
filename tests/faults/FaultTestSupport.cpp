/*
 * Plays the server side of a connection for the fault tests and observes how the client reacts. A
 * test starts a script with Run; one thread accepts, and a further thread per connection drives
 * the script over the blocking socket through the read and write helpers, whose false or empty
 * result tells it to give up. ServeHandshake chains those helpers with the big-endian message
 * builders to bring a client as far as ServerInit. Meanwhile the test's own thread pumps Qt events
 * in WaitUntil, and CLogCapture diverts descriptor 2 so that logged lines can be searched
 * afterwards.
 */
#include "FaultTestSupport.h"

#include "platform/Profile.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace faulttest
{
// Listening starts here, not in Run, so a client may connect earlier and wait in the backlog. The
// zeroed address leaves the port at 0, which lets the system choose; getsockname then reads the
// choice back.
CScriptedServer::CScriptedServer()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    m_nPort = ntohs(address.sin_port);
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        ADD_FAILURE() << "no pipe";
}

CScriptedServer::~CScriptedServer()
{
    // Closing the write end makes poll report a hang-up on m_stop[0], which wakes the accept
    // thread at once.
    if (m_stop[1] >= 0)
        ::close(m_stop[1]); // ends the accept loop
    if (m_thread.joinable())
        m_thread.join();
    // Only after m_thread is joined can m_connections no longer grow, so this loop sees every
    // script thread.
    for (std::thread& connection : m_connections)
        connection.join();
    // Closed last, because the accept thread polls both descriptors until it is joined.
    for (int fd : {m_fd, m_stop[0]})
        if (fd >= 0)
            ::close(fd);
}

// Call it once per server: assigning to a std::thread that is still joinable terminates the
// program.
void CScriptedServer::Run(Script script, int connections)
{
    m_thread = std::thread(
        [this, script = std::move(script), connections]
        {
            for (int i = 0; i < connections; ++i)
            {
                pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
                if (::poll(fds, 2, kWaitMs * 2) <= 0 || fds[1].revents != 0)
                    return;
                const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                ++m_nAccepted;
                // Each thread takes its own copy of the script, but whatever the script captured
                // by reference is shared and must outlive the server.
                m_connections.emplace_back(
                    [script, fd, i]
                    {
                        script(fd, i);
                        ::close(fd);
                    });
            }
        });
}

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0)
    {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, kWaitMs) <= 0)
            return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would
        // otherwise end the test program.
        const ssize_t sent = ::send(fd, p, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool WriteAll(int fd, const Bytes& bytes)
{
    return WriteAll(fd, bytes.data(), bytes.size());
}

bool WriteAll(int fd, const std::string& text)
{
    return WriteAll(fd, text.data(), text.size());
}

// All or nothing: a close after 5 of 12 bytes yields an empty result, not the 5. A length of 0 is
// also empty, so callers cannot tell it from failure.
Bytes ReadExact(int fd, std::size_t length)
{
    Bytes out(length);
    std::size_t have = 0;
    while (have < length)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kWaitMs) <= 0)
            return {};
        const ssize_t got = ::recv(fd, out.data() + have, length - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};
        have += static_cast<std::size_t>(got);
    }
    return out;
}

std::string ReadHeader(int fd)
{
    std::string header;
    while (!header.ends_with("\r\n\r\n"))
    {
        // Reading one byte at a time leaves whatever follows the header in the socket for the next
        // read.
        const Bytes byte = ReadExact(fd, 1);
        if (byte.empty() || header.size() > 64 * 1024)
            return {};
        header.push_back(static_cast<char>(byte[0]));
    }
    return header;
}

bool WaitForEof(int fd, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd pfd{fd, POLLIN, 0};
        // Short waits of 100 ms let the loop check its deadline again while the peer is silent.
        if (::poll(&pfd, 1, 100) < 0)
            return false;
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

// With a linger time of zero, the close that follows the script in Run sends the RST; this call
// alone does not.
void Reset(int fd)
{
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd, SHUT_RD);
}

CLogCapture::CLogCapture()
{
    char path[] = "/tmp/orva-faults-log-XXXXXX";
    const int fd = ::mkstemp(path);
    m_path = path;
    // Flushed before the switch so that text buffered earlier does not land in the capture.
    std::fflush(stderr);
    m_saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

CLogCapture::~CLogCapture()
{
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    // What was captured still reaches the test's output, for a failure's diagnosis.
    const std::string all = All();
    [[maybe_unused]] ssize_t written = ::write(2, all.data(), all.size());
    std::filesystem::remove(m_path);
}

std::string CLogCapture::All() const
{
    std::ifstream file(m_path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> CLogCapture::Lines() const
{
    std::vector<std::string> lines;
    std::istringstream text(All());
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> CLogCapture::Matching(const std::string& text) const
{
    std::vector<std::string> out;
    for (const std::string& line : Lines())
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

std::uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    // The value is in kB after the six characters of the label: 2048 becomes 2097152 bytes.
    // Without such a line the result is 0.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

// The condition runs on the calling thread between batches of events and once more for the result,
// so it must bear repeated calls.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

void WriteSettings(const std::string& lines)
{
    // Replaces the whole profile file; the temporary stream closes at the end of the statement, so
    // the text is written out on return.
    std::ofstream(GetAppProfile().GetPath(), std::ios::trunc) << "[Settings]\n" << lines;
}

Bytes Be16(std::uint16_t v)
{
    // The casts keep the low 8 bits: 0x1234 gives 0x12, 0x34.
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes Be32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes ServerInit(std::uint16_t width, std::uint16_t height)
{
    // 16 bits, depth 16, big-endian, true colour, maxima 31 63 31, shifts 11 5 0, padding; no name.
    const Bytes format = {16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};
    // 2 + 2 + 16 + 4 = 24 bytes, the last four being a name length of zero.
    return Concat({Be16(width), Be16(height), format, Be32(0)});
}

Bytes RectHeader(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding)
{
    return Concat({Be16(x), Be16(y), Be16(w), Be16(h), Be32(static_cast<std::uint32_t>(encoding))});
}

bool ServeHandshake(int fd, std::uint16_t width, std::uint16_t height)
{
    if (ReadHeader(fd).find("APPCONNECT") != 0)
        return false;
    if (!WriteAll(fd, std::string("HTTP/1.0 200 OK\r\n\r\nRFB 003.003\n")))
        return false;
    // The client's version is 12 bytes, like the one sent; security type 1 (None) needs no further
    // exchange, so the single ClientInit byte comes next.
    if (ReadExact(fd, 12).empty() || !WriteAll(fd, Be32(1)) || ReadExact(fd, 1).empty())
        return false;
    return WriteAll(fd, ServerInit(width, height));
}
} // namespace faulttest
