#include "TestSupport.h"

#include "platform/Profile.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace ORVATest
{
namespace
{
// Windows and cross-thread messages need an application object; the profile needs a file.
class CControlEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // QCoreApplication keeps references to argc and argv, so they must outlive this call.
        static int argc = 1;
        static char name[] = "ControlTests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        m_dir = std::make_unique<CTempDir>();
        SetAppProfilePath(m_dir->File("settings.ini"));
        WriteSettings("");
    }
    // Only the application object goes here; the static folder stays until the program's static
    // objects are destroyed.
    void TearDown() override { m_app.reset(); }
    static std::unique_ptr<CTempDir> m_dir;

private:
    std::unique_ptr<QCoreApplication> m_app;
};
std::unique_ptr<CTempDir> CControlEnvironment::m_dir;
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CControlEnvironment);

bool WaitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
}
} // namespace

void WriteSettings(const std::string& lines)
{
    // Replaces the whole file, so earlier settings are gone. The temporary stream closes at the
    // end of the statement.
    std::ofstream(GetAppProfile().GetPath(), std::ios::trunc) << "[Settings]\n" << lines;
}

CTempDir::CTempDir()
{
    std::random_device random;
    m_path = std::filesystem::temp_directory_path() /
             ("orva-control-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(m_path);
}

CTempDir::~CTempDir()
{
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

CListener::CListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_fd, 256) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
    m_nPort = ntohs(address.sin_port);
}

CListener::~CListener()
{
    CloseFd(m_fd);
}

int CListener::Accept()
{
    if (!WaitReadable(m_fd))
        return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0)
    {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& text)
{
    return WriteAll(fd, text.data(), text.size());
}

bool ReadExact(int fd, void* data, std::size_t length)
{
    char* p = static_cast<char*>(data);
    while (length > 0)
    {
        if (!WaitReadable(fd))
            return false;
        const ssize_t n = ::recv(fd, p, length, 0);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WaitForEof(int fd)
{
    for (;;)
    {
        if (!WaitReadable(fd))
            return false;
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
    }
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int UnusedPort()
{
    CListener listener;
    return listener.Port(); // closed again at once: nothing listens there afterwards
}

void CRecordingSession::OnConnect(ORVA::SOCKET_ENTRY* entry)
{
    // Entry and count are stored before the event is set, so a woken waiter finds both.
    m_pEntry = entry;
    ++m_nConnects;
    m_connected.SetEvent();
}

void CRecordingSession::OnReceive()
{
    ++m_nReceives;
    m_bInReceive = true;
    // Set before the callback, so a test can act while OnReceive is still running.
    m_receiving.SetEvent();
    if (m_onReceive)
        m_onReceive(*this);
    m_bInReceive = false;
    m_received.SetEvent();
}

void CRecordingSession::OnClose()
{
    if (m_bInReceive)
        ++m_nClosesInsideReceive;
    ++m_nCloses;
    m_closed.SetEvent();
}
} // namespace ORVATest
