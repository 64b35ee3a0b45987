// orva-bench-floor: the machine's floor for a release burst. N processes wait on one futex; at the
// release each connects to a one-thread epoll listener on loopback, sends 100 bytes and reads 100
// back, as a released phone sends its first request and reads the answer. The time from the wake to
// the last answer sent is the least any server on this machine, at this load, could take for N.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t kMessage = 100;
constexpr int kMaxProcesses = 9999;
constexpr auto kReadyLimit = std::chrono::seconds(60); // every waiter in its wait
constexpr auto kBurstLimit = std::chrono::seconds(30); // every answer sent

using Clock = std::chrono::steady_clock;

// Shared by the parent and every waiter (an anonymous shared mapping).
struct SHARED
{
    std::atomic<std::uint32_t> release{0}; // the futex word: 1 once released
    std::atomic<std::uint32_t> waiting{0}; // waiters that reached their wait
};

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value)
{
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

bool SendAll(int fd, const char* p, std::size_t n)
{
    while (n > 0)
    {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// A waiter: waits for the release, then one exchange with the listener. Exit status 0 when it got
// its 100 bytes back.
[[noreturn]] void Waiter(SHARED& shared, std::uint16_t port)
{
    shared.waiting.fetch_add(1);
    while (shared.release.load() == 0)
        Futex(&shared.release, FUTEX_WAIT, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[kMessage];
    std::memset(buffer, 'r', sizeof buffer);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !SendAll(fd, buffer, sizeof buffer))
        ::_exit(1);
    std::size_t got = 0;
    while (got < kMessage)
    {
        const ssize_t n = ::recv(fd, buffer + got, kMessage - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(1);
        got += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

// The listener: one thread, one epoll, non-blocking sockets; answers each connection's 100 bytes
// with 100 of its own. Returns the time the last of `count` answers went out, or nothing on time-out.
struct LISTENER_RESULT
{
    int nAnswered = 0;
    Clock::time_point last{};
};

LISTENER_RESULT Listen(int listener, int count, Clock::time_point deadline)
{
    LISTENER_RESULT result;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{EPOLLIN, {}};
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::vector<std::size_t> received; // by descriptor
    std::vector<epoll_event> ready(256);
    char buffer[kMessage];
    std::memset(buffer, 'a', sizeof buffer);
    while (result.nAnswered < count && Clock::now() < deadline)
    {
        const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 100);
        for (int i = 0; i < n; ++i)
        {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener)
            {
                for (;;)
                {
                    const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0)
                        break;
                    int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    if (received.size() <= static_cast<std::size_t>(client))
                        received.resize(static_cast<std::size_t>(client) + 1);
                    received[static_cast<std::size_t>(client)] = 0;
                    epoll_event in{EPOLLIN, {}};
                    in.data.fd = client;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &in);
                }
                continue;
            }
            char sink[kMessage];
            std::size_t& got = received[static_cast<std::size_t>(fd)];
            bool done = false;
            for (;;)
            {
                const ssize_t r = ::recv(fd, sink, kMessage - got, 0);
                if (r > 0)
                {
                    got += static_cast<std::size_t>(r);
                    if (got == kMessage)
                    {
                        if (SendAll(fd, buffer, kMessage))
                        {
                            ++result.nAnswered;
                            result.last = Clock::now();
                        }
                        done = true;
                        break;
                    }
                    continue;
                }
                done = r == 0 || (errno != EAGAIN && errno != EINTR);
                break;
            }
            if (done)
                ::close(fd); // also leaves the epoll set
        }
    }
    ::close(epoll);
    return result;
}

// One burst of `count` waiters; the ms from the release to the last answer, or a negative number
// with the reason printed.
double Burst(int count, int waiterNice)
{
    auto* shared = static_cast<SHARED*>(
        ::mmap(nullptr, sizeof(SHARED), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
    {
        std::perror("orva-bench-floor: mmap");
        return -1;
    }
    new (shared) SHARED;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("orva-bench-floor: listen on 127.0.0.1");
        return -1;
    }
    const std::uint16_t port = ntohs(address.sin_port);

    std::vector<pid_t> waiters;
    waiters.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::close(listener);
            if (waiterNice != 0 && ::nice(waiterNice) == -1 && errno != 0)
                ::_exit(1);
            Waiter(*shared, port);
        }
        if (pid < 0)
        {
            std::perror("orva-bench-floor: fork");
            break;
        }
        waiters.push_back(pid);
    }
    // Every waiter counted itself just before its wait; a moment more and the last are in it.
    const auto readyBy = Clock::now() + kReadyLimit;
    while (shared->waiting.load() < waiters.size() && Clock::now() < readyBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    double ms = -1;
    if (waiters.size() == static_cast<std::size_t>(count) && shared->waiting.load() == waiters.size())
    {
        const auto released = Clock::now();
        shared->release.store(1);
        Futex(&shared->release, FUTEX_WAKE, INT32_MAX);
        const LISTENER_RESULT result = Listen(listener, count, released + kBurstLimit);
        if (result.nAnswered == count)
            ms = std::chrono::duration<double, std::milli>(result.last - released).count();
        else
            std::fprintf(stderr, "orva-bench-floor: %d of %d answered within %lld s\n", result.nAnswered,
                         count, static_cast<long long>(kBurstLimit.count()));
    }
    else
    {
        std::fprintf(stderr, "orva-bench-floor: only %u of %d waiters reached their wait\n",
                     shared->waiting.load(), count);
        shared->release.store(1);
        Futex(&shared->release, FUTEX_WAKE, INT32_MAX);
    }
    ::close(listener);
    // Waiters whose connection is refused end by themselves; any still running after the limit is
    // stopped by its pid.
    int failed = 0;
    const auto reapBy = Clock::now() + std::chrono::seconds(10);
    for (pid_t pid : waiters)
    {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0)
        {
            if (Clock::now() >= reapBy)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (failed > 0 && ms >= 0)
    {
        std::fprintf(stderr, "orva-bench-floor: %d waiters did not get their answer\n", failed);
        ms = -1;
    }
    ::munmap(shared, sizeof(SHARED));
    return ms;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool ParseCount(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0 && value >= low && value <= high;
}

void Usage(std::FILE* to)
{
    std::fprintf(
        to, "usage: orva-bench-floor N [--repeat K] [--waiter-nice K]\n"
            "The machine's floor for a release burst of N (1 to 9999): N forked processes wait on one\n"
            "futex; released together, each connects to a one-thread epoll listener on 127.0.0.1, sends\n"
            "100 bytes and reads 100 back. Prints the ms from the release to the last answer (the median\n"
            "of K bursts, default 1) with the load average, and last a line \"floor_ms VALUE\". The waiters\n"
            "run K nicer than the listener with --waiter-nice (0 to 19), as phones started nicer would.\n");
}
} // namespace

int main(int argc, char** argv)
{
    long count = 0, repeat = 1, waiterNice = 0;
    bool haveCount = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
        {
            Usage(stdout);
            return 0;
        }
        if (arg == "--repeat" && i + 1 < argc)
        {
            if (!ParseCount(argv[++i], 1, 100, repeat))
            {
                std::fprintf(stderr, "orva-bench-floor: --repeat needs 1 to 100, not \"%s\"\n", argv[i]);
                return 2;
            }
            continue;
        }
        if (arg == "--waiter-nice" && i + 1 < argc)
        {
            if (!ParseCount(argv[++i], 0, 19, waiterNice))
            {
                std::fprintf(stderr, "orva-bench-floor: --waiter-nice needs 0 to 19, not \"%s\"\n", argv[i]);
                return 2;
            }
            continue;
        }
        if (haveCount || !ParseCount(argv[i], 1, kMaxProcesses, count))
        {
            Usage(stderr);
            return 2;
        }
        haveCount = true;
    }
    if (!haveCount)
    {
        Usage(stderr);
        return 2;
    }
    // N waiters and N connections on the listener's side.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<double> runs;
    for (long k = 0; k < repeat; ++k)
    {
        const double ms = Burst(static_cast<int>(count), static_cast<int>(waiterNice));
        if (ms < 0)
            return 1;
        std::printf("burst %ld of %ld: %ld waiters, release -> last answer %.1f ms (load average %s)\n",
                    k + 1, repeat, count, ms, LoadAverage().c_str());
        runs.push_back(ms);
    }
    std::sort(runs.begin(), runs.end());
    const double median =
        runs.size() % 2 ? runs[runs.size() / 2] : (runs[runs.size() / 2 - 1] + runs[runs.size() / 2]) / 2;
    std::printf("floor_ms %.1f\n", median);
    return 0;
}
