// How close a phone's receive times are to the truth on a busy machine: a scripted server sends on
// every one of many loopback connections, each message carrying the moment just before its send();
// one reader thread serves them all, as a phone's worker does, while CPU burners keep every core busy
// for the run. Each message's time is taken twice: the kernel's receive stamp (what the phases use)
// and the moment the reader got to it (what they used before). Printed: the percentiles of each, in
// milliseconds after the server's send.
#include "plugin/control/DataReader.h"

#include "common/results/Histogram.h"
#include "common/results/ResultsArea.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Options
{
    int connections = 200;
    int burners = static_cast<int>(std::thread::hardware_concurrency());
    int seconds = 5;
    int intervalMs = 25; // between two messages on one connection
};

class CBenchReader : public ORVA::SocketDataReader
{
public:
    explicit CBenchReader(int socket) : SocketDataReader(socket, 4096, 4096) {}

protected:
    void OnRecv(long, int) override {}
};

bool ParseInt(const char* text, int low, int high, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

int Usage(FILE* to, int status)
{
    std::fprintf(to,
                 "Usage: orva-bench-receive-stamps [--connections N] [--burners N] [--seconds S] "
                 "[--interval-ms MS]\n"
                 "Sends timed messages on N loopback connections (default 200, at most 1000), one every MS\n"
                 "milliseconds on each (default 25), for S seconds (default 5, at most 60), with N CPU\n"
                 "burners (default: one a core, at most 256) running meanwhile; prints how long after\n"
                 "each send the kernel's receive stamp and the reader's own clock put its arrival.\n");
    return status;
}

void Print(const char* name, const Results::CHistogram& h)
{
    std::printf("  %-16s %9.3f %9.3f %9.3f %9.3f %9.3f\n", name, h.PercentileUs(0.5) / 1000.0,
                h.PercentileUs(0.9) / 1000.0, h.PercentileUs(0.99) / 1000.0, h.PercentileUs(0.999) / 1000.0,
                static_cast<double>(h.MaxUs()) / 1000.0);
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help")
            return Usage(stdout, 0);
        const bool hasValue = i + 1 < argc;
        if (arg == "--connections" && hasValue && ParseInt(argv[++i], 1, 1000, options.connections))
            continue;
        if (arg == "--burners" && hasValue && ParseInt(argv[++i], 0, 256, options.burners))
            continue;
        if (arg == "--seconds" && hasValue && ParseInt(argv[++i], 1, 60, options.seconds))
            continue;
        if (arg == "--interval-ms" && hasValue && ParseInt(argv[++i], 1, 1000, options.intervalMs))
            continue;
        std::fprintf(stderr, "orva-bench-receive-stamps: bad argument '%s'\n", arg.c_str());
        return Usage(stderr, 2);
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, options.connections) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("orva-bench-receive-stamps: listen");
        return 1;
    }
    std::vector<int> servers, clients;
    for (int i = 0; i < options.connections; ++i)
    {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            std::perror("orva-bench-receive-stamps: connect");
            return 1;
        }
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0)
        {
            std::perror("orva-bench-receive-stamps: accept");
            return 1;
        }
        clients.push_back(client);
        servers.push_back(server);
    }
    ::close(listener);
    std::vector<std::unique_ptr<CBenchReader>> readers;
    for (int client : clients)
        readers.push_back(std::make_unique<CBenchReader>(client));

    // The kernel stamps packets from a moment after the machine's first socket asks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    for (int i = 0; i < options.burners; ++i)
        burners.emplace_back(
            [&stop]
            {
                volatile std::uint64_t spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });

    // The server: each connection's messages spread evenly over the interval.
    std::thread server(
        [&]
        {
            const std::int64_t intervalNs = std::int64_t{options.intervalMs} * 1000000;
            const std::int64_t stepNs = intervalNs / options.connections;
            std::int64_t due = Results::MonotonicNs();
            for (std::size_t i = 0; std::chrono::steady_clock::now() < end; i = (i + 1) % servers.size())
            {
                due += stepNs;
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - Results::MonotonicNs()));
                const std::int64_t sentNs = Results::MonotonicNs();
                if (::send(servers[i], &sentNs, sizeof sentNs, MSG_NOSIGNAL) != sizeof sentNs)
                    break;
            }
            for (int fd : servers)
                ::shutdown(fd, SHUT_WR);
        });

    Results::CHistogram stamped, threadTimed;
    std::uint64_t unstamped = 0;
    std::vector<pollfd> watch;
    for (int client : clients)
        watch.push_back(pollfd{client, POLLIN, 0});
    std::size_t open = clients.size();
    while (open > 0)
    {
        if (::poll(watch.data(), watch.size(), 1000) <= 0)
            break;
        for (std::size_t i = 0; i < watch.size(); ++i)
        {
            if (watch[i].fd < 0 || (watch[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            CBenchReader& reader = *readers[i];
            reader.Resume();
            std::int64_t sentNs = 0;
            while (reader.Read(&sentNs, sizeof sentNs))
            {
                const std::int64_t readNs = Results::MonotonicNs();
                unstamped += reader.LastArrivalStamped() ? 0 : 1;
                stamped.Record(
                    static_cast<std::uint64_t>(std::max<std::int64_t>(reader.TakenArrivalNs() - sentNs, 0)) /
                    1000);
                threadTimed.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(readNs - sentNs, 0)) /
                                   1000);
            }
            if (reader.Failed())
            {
                watch[i].fd = -1;
                --open;
            }
        }
    }
    stop = true;
    server.join();
    for (std::thread& burner : burners)
        burner.join();
    for (int fd : servers)
        ::close(fd);
    for (int fd : clients)
        ::close(fd);

    std::printf("%d connections, %d CPU burners on %u cores, %d s, %llu messages (%llu without a stamp)\n",
                options.connections, options.burners, std::thread::hardware_concurrency(), options.seconds,
                static_cast<unsigned long long>(stamped.Count()), static_cast<unsigned long long>(unstamped));
    std::printf("  %-16s %9s %9s %9s %9s %9s   (ms after the server's send)\n", "arrival by", "p50", "p90",
                "p99", "p99.9", "max");
    Print("kernel stamp", stamped);
    Print("reader's clock", threadTimed);
    return 0;
}
