// orva-bench-floor: the machine's floor for a release burst. N processes wait on one futex; at the
// release each connects to a one-thread epoll listener on loopback, sends 100 bytes and reads 100
// back, as a released phone sends its first request and reads the answer. The time from the wake to
// the last answer sent is the least any server on this machine, at this load, could take for N.
// With --phones PORT the same waiters are light phones against orva-appserver on 127.0.0.1:PORT
// instead: APPCONFIG and its list, then APPCONNECT, the RFB 3.3 handshake and the first full Raw
// frame, so the server's screen work comes while other APPCONFIGs still wait; the release instant
// is printed for the server's own times to be read against.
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
bool ReceiveAll(int fd, void* into, std::size_t n)
{
    auto* p = static_cast<char*>(into);
    while (n > 0)
    {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Up to and including CR LF CR LF, at most 4 KiB.
bool ReceiveHeader(int fd, std::string& header)
{
    header.clear();
    char c = 0;
    while (header.size() < 4096 && ReceiveAll(fd, &c, 1))
    {
        header += c;
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0)
            return true;
    }
    return false;
}

int Connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint32_t BE(const std::uint8_t* p, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// A light phone: its list, then its screen up to the first full frame. True when all came.
bool LightPhone(std::uint16_t port, const std::string& credentials, int index)
{
    char hwid[21];
    std::snprintf(hwid, sizeof hwid, "3039%016x", index);
    const std::string identity =
        credentials + "\r\nx-hwid: " + hwid + "\r\nx-fwvers: 3908K2R\r\nx-ittype: 2\r\n";
    const int control = Connect(port);
    const std::string config = "APPCONFIG / HTTP/1.0\r\n" + identity + "\r\n";
    std::string header;
    if (control < 0 || !SendAll(control, config.data(), config.size()) || !ReceiveHeader(control, header) ||
        header.rfind("HTTP/1.0 200 OK\r\n", 0) != 0)
        return false;
    const std::size_t at = header.find("Content-Length: ");
    std::vector<char> body(at == std::string::npos ? 0 : std::strtoul(header.c_str() + at + 16, nullptr, 10));
    if (!ReceiveAll(control, body.data(), body.size()))
        return false;
    const int screen = Connect(port);
    const std::string connect =
        "APPCONNECT 127.0.0.1:5901 HTTP/1.0\r\n" + identity + "x-application: phonebook\r\n\r\n";
    std::uint8_t version[12], security[4], init[24];
    if (screen < 0 || !SendAll(screen, connect.data(), connect.size()) || !ReceiveHeader(screen, header) ||
        header != "HTTP/1.0 200 OK\r\n\r\n" || !ReceiveAll(screen, version, 12) ||
        !SendAll(screen, "RFB 003.003\n", 12) || !ReceiveAll(screen, security, 4) || BE(security, 4) != 1 ||
        !SendAll(screen, "\1", 1) || !ReceiveAll(screen, init, 24))
        return false;
    std::vector<char> name(BE(init + 20, 4));
    const unsigned width = BE(init, 2), height = BE(init + 2, 2), bytesPerPixel = init[4] / 8u;
    // SetEncodings (Raw only), then FramebufferUpdateRequest for the whole screen.
    const std::uint8_t w1 = static_cast<std::uint8_t>(width >> 8), w0 = static_cast<std::uint8_t>(width);
    const std::uint8_t h1 = static_cast<std::uint8_t>(height >> 8), h0 = static_cast<std::uint8_t>(height);
    const std::uint8_t requests[] = {2, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, w1, w0, h1, h0};
    std::uint8_t update[4];
    if (!ReceiveAll(screen, name.data(), name.size()) ||
        !SendAll(screen, reinterpret_cast<const char*>(requests), sizeof requests) ||
        !ReceiveAll(screen, update, 4) || update[0] != 0)
        return false;
    std::vector<char> pixels;
    for (std::uint32_t r = 0, count = BE(update + 2, 2); r < count; ++r)
    {
        std::uint8_t rect[12];
        if (!ReceiveAll(screen, rect, 12) || BE(rect + 8, 4) != 0)
            return false;
        pixels.resize(std::size_t{BE(rect + 4, 2)} * BE(rect + 6, 2) * bytesPerPixel);
        if (!ReceiveAll(screen, pixels.data(), pixels.size()))
            return false;
    }
    return true;
}

// A waiter: waits for the release, then one exchange with the listener (or a light phone's start
// against the server). Exit status 0 when it got all it waited for.
[[noreturn]] void Waiter(SHARED& shared, std::uint16_t port, const std::string* credentials, int index)
{
    shared.waiting.fetch_add(1);
    while (shared.release.load() == 0)
        Futex(&shared.release, FUTEX_WAIT, 0);
    if (credentials != nullptr)
        ::_exit(LightPhone(port, *credentials, index) ? 0 : 1);
    const int fd = Connect(port);
    char buffer[kMessage];
    std::memset(buffer, 'r', sizeof buffer);
    if (fd < 0 || !SendAll(fd, buffer, sizeof buffer) || !ReceiveAll(fd, buffer, kMessage))
        ::_exit(1);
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
// Light phones against a server instead of the listener.
struct PHONES
{
    std::uint16_t nPort = 0;
    std::string strCredentials; // the header lines x-username and x-password, without the last CR LF
};

std::int64_t RealtimeMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

double Burst(int count, int waiterNice, const PHONES* phones)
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
    const std::uint16_t port = phones ? phones->nPort : ntohs(address.sin_port);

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
            Waiter(*shared, port, phones ? &phones->strCredentials : nullptr, i);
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
        const std::int64_t releasedMs = RealtimeMs();
        shared->release.store(1);
        Futex(&shared->release, FUTEX_WAKE, INT32_MAX);
        const LISTENER_RESULT result =
            phones ? LISTENER_RESULT{count, released} : Listen(listener, count, released + kBurstLimit);
        if (phones)
        {
            // The phones' own end: the last one with its first frame.
            std::printf("released_at_ms %lld\n", static_cast<long long>(releasedMs));
            int left = count, failed = 0;
            while (left > 0 && Clock::now() < released + kBurstLimit)
            {
                int status = 0;
                const pid_t pid = ::waitpid(-1, &status, WNOHANG);
                if (pid <= 0)
                {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                --left;
                failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                waiters.erase(std::find(waiters.begin(), waiters.end(), pid));
            }
            ms = left == 0 && failed == 0
                     ? std::chrono::duration<double, std::milli>(Clock::now() - released).count()
                     : -1;
            if (ms < 0)
                std::fprintf(stderr, "orva-bench-floor: %d phones failed, %d not done within %lld s\n",
                             failed, left, static_cast<long long>(kBurstLimit.count()));
        }
        else if (result.nAnswered == count)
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
        to, "usage: orva-bench-floor N [--repeat K] [--waiter-nice K] [--phones PORT]\n"
            "The machine's floor for a release burst of N (1 to 9999): N forked processes wait on one\n"
            "futex; released together, each connects to a one-thread epoll listener on 127.0.0.1, sends\n"
            "100 bytes and reads 100 back. Prints the ms from the release to the last answer (the median\n"
            "of K bursts, default 1) with the load average, and last a line \"floor_ms VALUE\". The waiters\n"
            "run K nicer than the listener with --waiter-nice (0 to 19), as phones started nicer would.\n"
            "--phones PORT: the waiters are light phones against orva-appserver on 127.0.0.1:PORT, each\n"
            "with APPCONFIG, then APPCONNECT to phonebook, the RFB 3.3 handshake and one full Raw frame\n"
            "(user and password from ORVA_BURST_USER and ORVA_BURST_PASSWORD); prints the release\n"
            "instant (\"released_at_ms\", the epoch's ms) and the ms until the last phone's frame.\n");
}
} // namespace

int main(int argc, char** argv)
{
    long count = 0, repeat = 1, waiterNice = 0, port = 0;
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
        if (arg == "--phones" && i + 1 < argc)
        {
            if (!ParseCount(argv[++i], 1, 65535, port))
            {
                std::fprintf(stderr, "orva-bench-floor: --phones needs a port, not \"%s\"\n", argv[i]);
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
    PHONES phones;
    if (port != 0)
    {
        // From the environment, so the password shows in no process list.
        const char* user = std::getenv("ORVA_BURST_USER");
        const char* password = std::getenv("ORVA_BURST_PASSWORD");
        if (!user || !password || !*user || !*password || std::strpbrk(user, "\r\n") ||
            std::strpbrk(password, "\r\n"))
        {
            std::fprintf(stderr,
                         "orva-bench-floor: --phones needs ORVA_BURST_USER and ORVA_BURST_PASSWORD (one "
                         "line each)\n");
            return 2;
        }
        if (repeat != 1)
        {
            std::fprintf(
                stderr, "orva-bench-floor: --phones runs one burst (the server's times are read after it)\n");
            return 2;
        }
        phones.nPort = static_cast<std::uint16_t>(port);
        phones.strCredentials = std::string("x-username: ") + user + "\r\nx-password: " + password;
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
        const double ms =
            Burst(static_cast<int>(count), static_cast<int>(waiterNice), port ? &phones : nullptr);
        if (ms < 0)
            return 1;
        if (port)
        {
            std::printf(
                "%ld light phones: release -> last first frame %.1f ms (load average %s)\nphones_ms %.1f\n",
                count, ms, LoadAverage().c_str(), ms);
            return 0;
        }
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
