#include "RedisServerProcess.h"

#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace
{
std::uint16_t FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}
} // namespace

CRedisServerProcess::~CRedisServerProcess()
{
    Stop();
}

bool CRedisServerProcess::Start(const std::vector<std::string>& extraArgs)
{
    // Another process may take the free port between the probe and redis's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        m_nPort = FreeLoopbackPort();
        std::vector<std::string> args = {
            "redis-server", "--bind", "127.0.0.1",   "--port", std::to_string(m_nPort), "--save", "",
            "--appendonly", "no",     "--daemonize", "no"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        m_pid = fork();
        if (m_pid == 0)
        {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            execvp("redis-server", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 100; ++i)
        {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                break;
            }
            redisContext* probe = redisConnect("127.0.0.1", m_nPort);
            bool up = probe && !probe->err;
            redisFree(probe);
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Stop();
    }
    return false;
}

std::string CRedisServerProcess::Command(const std::vector<std::string>& argv, const std::string& password)
{
    std::unique_ptr<redisContext, void (*)(redisContext*)> context(redisConnect("127.0.0.1", m_nPort),
                                                                   redisFree);
    if (!context || context->err)
        return "(no connection)";
    if (!password.empty())
        freeReplyObject(redisCommand(context.get(), "AUTH %s", password.c_str()));
    std::vector<const char*> args;
    for (const std::string& a : argv)
        args.push_back(a.c_str());
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context.get(), static_cast<int>(args.size()), args.data(), nullptr));
    std::string text = !reply                               ? "(no reply)"
                       : reply->type == REDIS_REPLY_INTEGER ? std::to_string(reply->integer)
                       : reply->type == REDIS_REPLY_NIL     ? "(nil)"
                       : reply->str                         ? std::string(reply->str, reply->len)
                                                            : "(array)";
    freeReplyObject(reply);
    return text;
}

void CRedisServerProcess::Stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(m_pid, &status, WNOHANG) == 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}
