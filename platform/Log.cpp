#include "platform/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
// A line of at most PIPE_BUF bytes reaches a pipe in one piece, so lines of two processes sharing one
// log file or pipe never interleave either.
constexpr std::size_t kMaxLogLine = 4096;

// -1: no time and index in front; 0: the time only; above 0: the time and the phone's index.
std::atomic<int> g_nPhone{-1};

std::mutex g_nameMutex;
std::string g_programName; // guarded by g_nameMutex; empty: the process's own short name

std::string ProgramName()
{
    std::lock_guard lock(g_nameMutex);
    if (!g_programName.empty())
        return g_programName;
    return program_invocation_short_name ? program_invocation_short_name : "orva";
}

// "2026-01-31 14:05:09.042 phone 7 " or "2026-01-31 14:05:09.042 ", into `out`; the length written.
int FormatTimeAndPhone(char* out, std::size_t size, int phone)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    const long ms = now.tv_nsec / 1000000;
    return phone > 0 ? std::snprintf(out, size, "%s.%03ld phone %d ", date, ms, phone)
                     : std::snprintf(out, size, "%s.%03ld ", date, ms);
}
} // namespace

void SetLogPhone(int index)
{
    g_nPhone = index < 0 ? -1 : index;
}

void SetLogProgramName(std::string_view name)
{
    std::lock_guard lock(g_nameMutex);
    g_programName.assign(name);
}

void LogLine(const char* format, ...)
{
    char line[kMaxLogLine];
    const std::string name = ProgramName();
    const int phone = g_nPhone.load(std::memory_order_relaxed);
    const int stamp = phone >= 0 ? FormatTimeAndPhone(line, sizeof line, phone) : 0;
    if (stamp < 0)
        return;
    const int named = std::snprintf(line + stamp, sizeof line - static_cast<std::size_t>(stamp),
                                    "%s[%ld]: ", name.c_str(), static_cast<long>(getpid()));
    if (named < 0)
        return;
    const int prefix = stamp + named;
    // Room is always left for the final '\n'.
    const std::size_t bodyStart = std::min<std::size_t>(static_cast<std::size_t>(prefix), sizeof line - 2);
    std::size_t used = bodyStart;

    va_list args;
    va_start(args, format);
    const int body = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    if (body > 0)
        used = std::min(used + static_cast<std::size_t>(body), sizeof line - 2);
    // A text with its own line breaks must still be one line.
    for (std::size_t i = bodyStart; i < used; ++i)
    {
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
    }
    line[used++] = '\n';

    const char* p = line;
    std::size_t left = used;
    while (left > 0)
    {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}
