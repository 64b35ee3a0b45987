// Writes keys <prefix>0 .. <prefix>N-1 of one section, each holding "<prefix><i>:" followed by a
// filler, so a test can run several writers at once or kill one half-way.
// Usage: ProfileWriterChild FILE SECTION PREFIX COUNT [FILLER_BYTES]
#include "platform/Profile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Stops by itself even if nobody kills it.
constexpr int kMaxCount = 100000;
constexpr auto kMaxRunTime = std::chrono::seconds(60);
constexpr long kMaxFiller = 1 << 20;
} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || std::string(argv[1]) == "--help")
    {
        std::fprintf(stderr, "usage: %s FILE SECTION PREFIX COUNT [FILLER_BYTES]\n", argv[0]);
        return argc < 5 ? 2 : 0;
    }
    const int count = std::atoi(argv[4]);
    const long filler = argc > 5 ? std::atol(argv[5]) : 0;
    if (count < 0 || count > kMaxCount || filler < 0 || filler > kMaxFiller)
    {
        std::fprintf(stderr, "%s: count or filler out of range\n", argv[0]);
        return 2;
    }
    CProfile profile(argv[1]);
    const std::string prefix = argv[3];
    const auto deadline = std::chrono::steady_clock::now() + kMaxRunTime;
    for (int i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i)
    {
        const std::string key = prefix + std::to_string(i);
        if (!profile.WriteProfileString(argv[2], key,
                                        key + ":" + std::string(static_cast<size_t>(filler), 'x')))
            return 1;
    }
    return 0;
}
