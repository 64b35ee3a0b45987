// A second process for the named-event tests.
//   NamedEventChild wait NAME TIMEOUT_MS      open NAME, print "ready", wait; exit 0 released, 1 timed out,
//                                            2 could not open
//   NamedEventChild hold NAME MANUAL STATE    create NAME, print "created <existed> <manual>", then sleep
//                                            (at most 60 s) until killed
#include "platform/Sync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
// A holder never outlives a forgotten test by more than this.
constexpr unsigned kMaxHoldSeconds = 60;

int Usage()
{
    std::printf("usage: NamedEventChild wait NAME TIMEOUT_MS | hold NAME MANUAL(0|1) STATE(0|1)\n");
    return 3;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        Usage();
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 4 && std::strcmp(argv[1], "wait") == 0)
    {
        auto event = CNamedEvent::Open(argv[2]);
        if (!event)
        {
            std::printf("no event\n");
            return 2;
        }
        std::printf("ready\n");
        return event->Wait(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10))) ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0)
    {
        bool existed = false;
        auto event = CNamedEvent::Create(argv[2], std::strcmp(argv[3], "1") == 0,
                                         std::strcmp(argv[4], "1") == 0, &existed);
        if (!event)
        {
            std::printf("failed\n");
            return 2;
        }
        std::printf("created %d %d\n", existed ? 1 : 0, event->IsManualReset() ? 1 : 0);
        for (unsigned i = 0; i < kMaxHoldSeconds; ++i)
            ::sleep(1);
        return 0;
    }
    return Usage();
}
