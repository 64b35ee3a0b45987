#pragma once
// Shared by the platform tests: one Qt application for the whole binary, an event loop that runs until
// a condition holds, a real child process with a pipe on its standard output, and a capture of stderr.
#include "tests/support/QtLoop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platformtest
{
using namespace ORVA::Testing; // the Qt application, the event loop and the wait time-out

// A program from the tests' folder running as a real second process.
class CChild
{
public:
    CChild() = default;
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    ~CChild()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    bool Start(const std::string& program, const std::vector<std::string>& args)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string path = std::string(ORVA_TEST_DIR) + "/" + program;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
        if (rc != 0)
            m_pid = -1;
        return rc == 0;
    }

    // One line of the child's output without its '\n'; empty on time-out or end of output.
    std::string ReadLine(int timeoutMs = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;)
        {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos)
            {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const int left = timeoutMs - static_cast<int>(timer.elapsed());
            if (left <= 0)
                return {};
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                continue;
            char chunk[256];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit status once the child has ended within `timeoutMs`; -1 otherwise (or when killed).
    int WaitExit(int timeoutMs = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_pid > 0)
        {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid)
            {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (timer.elapsed() > timeoutMs)
                return -1;
            ::usleep(2000); // polling a child's exit: there is no descriptor to wait on
        }
        return -1;
    }

    void Kill()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

// Everything written to stderr (fd 2) while it lives; Text() stops the capture.
class CStderrCapture
{
public:
    CStderrCapture()
    {
        char path[] = "/tmp/orva-platform-stderr-XXXXXX";
        m_fd = ::mkstemp(path);
        ::unlink(path);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_fd, STDERR_FILENO);
    }
    ~CStderrCapture()
    {
        Stop();
        ::close(m_fd);
    }
    std::string Text()
    {
        Stop();
        std::string text;
        char chunk[4096];
        ssize_t n;
        ::lseek(m_fd, 0, SEEK_SET);
        while ((n = ::read(m_fd, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    void Stop()
    {
        if (m_saved >= 0)
        {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    int m_fd = -1;
    int m_saved = -1;
};
} // namespace platformtest
