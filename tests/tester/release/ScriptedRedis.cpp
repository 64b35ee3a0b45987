#include "ScriptedRedis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

namespace
{
constexpr auto kSlice = std::chrono::milliseconds(10);

// One command of the RESP form clients send (*N, then N bulk strings) from the front of `buffer`,
// which loses it; nullopt while it is incomplete.
std::optional<std::vector<std::string>> TakeCommand(std::string& buffer)
{
    std::size_t at = 0;
    auto line = [&]() -> std::optional<long>
    {
        const std::size_t end = buffer.find("\r\n", at);
        if (end == std::string::npos || end == at)
            return std::nullopt;
        const long value = std::strtol(buffer.c_str() + at + 1, nullptr, 10);
        at = end + 2;
        return value;
    };
    if (buffer.empty() || buffer[0] != '*')
        return std::nullopt;
    const std::optional<long> count = line();
    if (!count)
        return std::nullopt;
    std::vector<std::string> words;
    for (long i = 0; i < *count; ++i)
    {
        const std::optional<long> length = line();
        if (!length || buffer.size() < at + static_cast<std::size_t>(*length) + 2)
            return std::nullopt;
        words.push_back(buffer.substr(at, static_cast<std::size_t>(*length)));
        at += static_cast<std::size_t>(*length) + 2;
    }
    buffer.erase(0, at);
    if (!words.empty())
        std::transform(words[0].begin(), words[0].end(), words[0].begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return words;
}
} // namespace

CScriptedRedis::Answer CScriptedRedis::Usual(const std::vector<std::string>& command)
{
    const std::string& name = command.at(0);
    if (name == "SET" || name == "AUTH")
        return {"+OK\r\n"};
    if (name == "INCR" || name == "EXPIRE" || name == "RPUSH")
        return {":1\r\n"};
    if (name == "DEL" || name == "DECR")
        return {":0\r\n"};
    if (name == "GET")
        return {"$1\r\n1\r\n"};
    if (name == "PTTL")
        return {":-1\r\n"}; // no lifetime: each tester keeps its own time-out
    return {};
}

CScriptedRedis::~CScriptedRedis()
{
    Stop();
}

bool CScriptedRedis::Start(Script script)
{
    m_script = std::move(script);
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 16) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_nPort = ntohs(address.sin_port);
    m_acceptor = std::thread(&CScriptedRedis::Accept, this);
    return true;
}

void CScriptedRedis::Accept()
{
    int connections = 0;
    while (!m_bStop)
    {
        pollfd entry{m_listener, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        m_served.emplace_back(&CScriptedRedis::Serve, this, fd, connections++);
    }
}

void CScriptedRedis::Serve(int fd, int connection)
{
    std::string buffer;
    char chunk[4096];
    while (!m_bStop)
    {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        bool open = true;
        while (open)
        {
            std::optional<std::vector<std::string>> words = TakeCommand(buffer);
            if (!words)
                break;
            const Answer answer = m_script(*words);
            {
                std::lock_guard lock(m_mutex);
                m_commands.push_back({connection, std::move(*words)});
            }
            m_changed.notify_all();
            open = Send(fd, answer);
        }
        if (!open)
            break;
    }
    close(fd);
}

bool CScriptedRedis::Send(int fd, const Answer& answer)
{
    if (answer.drip.count() > 0)
    {
        auto dripped = [&](const std::string& part)
        {
            for (const char& c : part)
                if (!Pause(answer.drip) || !SendBytes(fd, &c, 1))
                    return false;
            return true;
        };
        if (!dripped(answer.bytes))
            return false;
        for (std::size_t i = 0; i < answer.times && !answer.repeat.empty(); ++i)
            if (!dripped(answer.repeat))
                return false;
        return true;
    }
    if (!SendBytes(fd, answer.bytes.data(), answer.bytes.size()))
        return false;
    if (answer.repeat.empty())
        return true;
    // The repeats in chunks of some 64 KiB, so a flood runs at the socket's speed.
    std::string chunk;
    const std::size_t perChunk = std::max<std::size_t>(1, 65536 / answer.repeat.size());
    for (std::size_t i = 0; i < perChunk; ++i)
        chunk += answer.repeat;
    for (std::size_t sent = 0; sent < answer.times; sent += perChunk)
    {
        const std::size_t now = std::min(perChunk, answer.times - sent);
        if (!SendBytes(fd, chunk.data(), now * answer.repeat.size()))
            return false;
    }
    return true;
}

bool CScriptedRedis::SendBytes(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        if (m_bStop)
            return false;
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false; // the peer left
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool CScriptedRedis::Pause(std::chrono::milliseconds pause) const
{
    const auto end = std::chrono::steady_clock::now() + pause;
    while (!m_bStop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(), kSlice));
    return !m_bStop;
}

bool CScriptedRedis::WaitFor(const std::string& name, int count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit,
                              [&]
                              {
                                  return std::count_if(m_commands.begin(), m_commands.end(),
                                                       [&](const Command& c)
                                                       { return c.words[0] == name; }) >= count;
                              });
}

int CScriptedRedis::Count(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_commands.begin(), m_commands.end(),
                                          [&](const Command& c) { return c.words[0] == name; }));
}

int CScriptedRedis::ConnectionOf(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    for (auto c = m_commands.rbegin(); c != m_commands.rend(); ++c)
        if (c->words[0] == name)
            return c->connection;
    return -1;
}

void CScriptedRedis::Stop()
{
    m_bStop = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> served;
    {
        std::lock_guard lock(m_mutex);
        served.swap(m_served);
    }
    for (std::thread& t : served)
        t.join();
    if (m_listener >= 0)
        close(m_listener);
    m_listener = -1;
}
