/*
 * Runs the server as a child process with stdout and stderr joined in one pipe, and talks to it
 * over a TCP socket on the loopback address. Start forks through Spawn and then reads the pipe
 * until the listening line gives the port that a client passes to Connect. Pipe reading goes
 * through Drain, which collects the text in m_output and sets m_outFd to -1 at the end of the
 * stream. The timed waits work against a steady-clock deadline, so several short reads share one
 * time limit. A child or descriptor still held at the end is released by the destructors.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace AppServerTest
{
namespace
{
using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever".
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Returns the child's pid, or -1 when the pipe or the fork fails; outFd is set only on success. A
// program that cannot be executed is not noticed here: it shows up later as exit status 127.
int Spawn(const std::vector<std::string>& args, int& outFd, int maxFiles)
{
    int pipeFds[2];
    // Close-on-exec removes both original pipe ends from the server. The copies that dup2 makes on
    // 1 and 2 do not carry the flag and stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        if (maxFiles > 0)
        {
            // Set in the child after the fork, so the test process keeps its own limit.
            rlimit limit{static_cast<rlim_t>(maxFiles), static_cast<rlim_t>(maxFiles)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<char*> argv;
        std::string path = ServerPath();
        argv.push_back(path.data());
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // _exit skips the destructors of static objects. A normal exit here would run the one of
        // g_tempFolder and delete the folder the parent is still using.
        _exit(127);
    }
    // The parent must give up its write end, or reading would never reach the end of the stream
    // after the server exits.
    close(pipeFds[1]);
    if (pid < 0)
    {
        close(pipeFds[0]);
        return -1;
    }
    outFd = pipeFds[0];
    return pid;
}
} // namespace

std::string ServerPath()
{
    return std::string(ORVA_BIN_DIR) + "/orva-appserver";
}

namespace
{
// One folder per test process in the temporary folder, made on first use and removed with everything
// in it when the process ends, so no orva-appserver-test-* file stays behind.
class CTempFolder
{
public:
    // mkdtemp fills in the X characters in place and creates the folder. If it fails, m_path stays
    // empty and the next call tries again. An empty TMPDIR counts as unset.
    const std::string& Path()
    {
        if (m_path.empty())
        {
            const char* dir = std::getenv("TMPDIR");
            std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/orva-appserver-test-" +
                                  std::to_string(getpid()) + "-XXXXXX";
            if (mkdtemp(pattern.data()))
                m_path = pattern;
        }
        return m_path;
    }
    ~CTempFolder()
    {
        if (!m_path.empty())
        {
            // With an error code remove_all reports a failure without throwing, which a destructor
            // must not do.
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }

private:
    std::string m_path;
};
CTempFolder g_tempFolder;
} // namespace

std::string TempPath(const std::string& name)
{
    // The counter keeps equal names apart: asking twice for "a" gives "1-a" and "2-a". No file is
    // created.
    static int counter = 0;
    return g_tempFolder.Path() + "/" + std::to_string(++counter) + "-" + name;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string AppConfigRequest(const std::string& user, const std::string& password, const std::string& extra)
{
    return "APPCONFIG / HTTP/1.0\r\nx-username: " + user + "\r\nx-password: " + password +
           "\r\nx-hwid: 30393132353030303000\r\nx-fwvers: 3908K2R\r\nx-ittype: 2\r\n" + extra + "\r\n";
}

CServerProcess::~CServerProcess()
{
    // The check matters beyond tidiness: kill with pid -1 would signal every process the user may
    // signal. waitpid then collects the killed child so that no zombie remains.
    if (m_pid > 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_outFd >= 0)
        close(m_outFd);
}

// Waits up to timeoutMs for the first output, then takes whatever else is ready without waiting.
// End of stream or a read error closes the pipe, and later calls return at once.
void CServerProcess::Drain(int timeoutMs)
{
    if (m_outFd < 0)
        return;
    pollfd p{m_outFd, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0)
    {
        char buffer[4096];
        ssize_t n = read(m_outFd, buffer, sizeof buffer);
        if (n <= 0)
        {
            close(m_outFd);
            m_outFd = -1;
            return;
        }
        m_output.append(buffer, static_cast<std::size_t>(n));
        timeoutMs = 0;
    }
}

// Port 0 lets the kernel choose, so the real port is known only from the output. After a time-out
// the child is still running and is left to Wait, Stop or the destructor.
bool CServerProcess::Start(const std::vector<std::string>& args, bool addListen)
{
    std::vector<std::string> all = args;
    if (addListen)
        all.insert(all.begin(), {"--listen", "127.0.0.1:0"});
    m_pid = Spawn(all, m_outFd, m_nMaxFiles);
    if (m_pid < 0)
        return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (RemainingMs(deadline) > 0 && m_outFd >= 0)
    {
        Drain(std::min(RemainingMs(deadline), 200));
        // The line stands alone, at the start of a line, with nothing but digits after the colon.
        static const std::string kPrefix = "listening 127.0.0.1:";
        // The whole output is searched again on each round because the line may arrive in pieces.
        for (std::size_t at = m_output.find(kPrefix); at != std::string::npos;
             at = m_output.find(kPrefix, at + 1))
        {
            auto end = m_output.find('\n', at);
            if ((at != 0 && m_output[at - 1] != '\n') || end == std::string::npos)
                continue;
            std::string digits = m_output.substr(at + kPrefix.size(), end - at - kPrefix.size());
            if (digits.empty() || digits.size() > 5 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            m_nPort = static_cast<std::uint16_t>(std::stoi(digits));
            return m_nPort != 0;
        }
    }
    return false;
}

bool CServerProcess::StartWithFileLimit(const std::vector<std::string>& args, int maxFiles)
{
    // Must be set before Start, which hands it to Spawn. It stays set for later starts of the same
    // object.
    m_nMaxFiles = maxFiles;
    return Start(args);
}

// Death by a signal is returned as 128 plus its number, so SIGTERM gives 143. After a time-out
// m_pid is kept, and the call can be repeated.
int CServerProcess::Wait(int timeoutMs)
{
    if (m_pid <= 0)
        return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true)
    {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            // Once collected, the pid may be given to another process, so it is forgotten before
            // anything could signal it again.
            m_pid = -1;
            Drain(1000);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (RemainingMs(deadline) == 0)
            return -1;
        // Reading while waiting keeps the pipe from filling up; a server blocked on a full pipe
        // would never exit. Once the pipe is closed Drain returns at once, and the sleep keeps the
        // loop from spinning.
        Drain(50);
        if (m_outFd < 0)
            usleep(20000);
    }
}

int CServerProcess::Stop()
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    return Wait();
}

std::string CServerProcess::Output()
{
    Drain(0);
    return m_output;
}

int RunServer(const std::vector<std::string>& args, std::string& output)
{
    CServerProcess process;
    // The result is ignored because a server that ends early makes Start return false, which is
    // the normal case here. Wait supplies the status.
    process.Start(args, false);
    int status = process.Wait();
    output = process.Output();
    return status;
}

CClient::~CClient()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CClient::Connect(std::uint16_t port)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool CClient::SendAll(const void* data, std::size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = send(m_fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One deadline covers all n bytes, however many pieces they come in. Bytes already read are lost
// when it fails.
std::optional<std::vector<std::uint8_t>> CClient::Receive(std::size_t n, int timeoutMs)
{
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0)
            return std::nullopt;
        ssize_t r = recv(m_fd, out.data() + got, n - got, 0);
        if (r <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::optional<std::string> CClient::ReceiveHeader(int timeoutMs)
{
    std::string text;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0)
    {
        // Reading single bytes stops exactly after the blank line, so whatever follows the header
        // is still there for Receive.
        auto byte = Receive(1, RemainingMs(deadline));
        if (!byte)
            return std::nullopt;
        text.push_back(static_cast<char>((*byte)[0]));
    }
    return text;
}

bool CClient::WaitClosed(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0)
            return false;
        char buffer[4096];
        ssize_t r = recv(m_fd, buffer, sizeof buffer, 0);
        // A reset counts as closed too: a peer that closes with unread data can cause one instead
        // of a normal end.
        if (r == 0 || (r < 0 && errno == ECONNRESET))
            return true;
        if (r < 0)
            return false;
    }
}
} // namespace AppServerTest
