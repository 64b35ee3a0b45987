// A stand-in client process. Prints one line to standard output and one to standard error, reports
// how many bytes standard input gave, then sleeps.
// Usage: SleeperChild SECONDS [ignore-term]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace
{
// Ends by itself even when nobody terminates it.
constexpr int kMaxSeconds = 120;
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0)
    {
        std::fprintf(stderr, "usage: %s SECONDS [ignore-term]\n", argv[0]);
        return argc < 2 ? 2 : 0;
    }
    if (argc > 2 && std::strcmp(argv[2], "ignore-term") == 0)
        std::signal(SIGTERM, SIG_IGN);
    char byte;
    const ssize_t got = ::read(0, &byte, 1);
    std::printf("sleeper out stdin=%zd\n", got);
    std::fflush(stdout);
    std::fprintf(stderr, "sleeper err\n");
    int seconds = std::atoi(argv[1]);
    if (seconds < 0 || seconds > kMaxSeconds)
        seconds = kMaxSeconds;
    const time_t end = std::time(nullptr) + seconds;
    while (std::time(nullptr) < end)
        ::sleep(1);
    return 0;
}
