#pragma once
// The audio-stream parameter record and the host event lists that set a stream up or take it down.
// The plug-in carries no audio itself: it tells the host, through a fixed sequence of host events, how
// to do it. The host receives addresses of parts of STREAM_PARAMS, so its layout is a binary interface
// with the host. UI thread only.
#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ORVA
{
struct HOST_BLOCK
{
    DWORD dwA = 0;
    DWORD dwB = 0;
    DWORD dwC = 0;
    BYTE reserved[8] = {};
};

struct STREAM_PARAMS
{
    DWORD dwRemoteAddress = 0; // host byte order
    WORD wRemotePort = 0;
    WORD wRemotePort2 = 0;  // remote port + 1 (16-bit, wraps)
    DWORD dwLocalPorts = 0; // local port << 16 | local port + 1
    DWORD dwStream = 0;     // 1 or 2: the stream of the last start list
    DWORD dwOne = 0;        // 1 once a start list has been built
    BYTE byRoute = 0;       // 0 and 3 are stored as 1
    BYTE byCoding = 0;
    BYTE byOption = 0;
    BYTE byPadding = 0;
    WORD wLocalPort = 0;
    WORD wRemotePortCopy = 0;
    DWORD dwRemoteAddressCopy = 0; // host byte order
    HOST_BLOCK blockStart;         // last event of a start or device list
    HOST_BLOCK blockSmall;         // {4, 512, 0}
    HOST_BLOCK blockLarge;         // {4, 1024, 0}
};

static_assert(sizeof(HOST_BLOCK) == 20);
static_assert(sizeof(STREAM_PARAMS) == 92);
static_assert(offsetof(STREAM_PARAMS, wRemotePort) == 4);
static_assert(offsetof(STREAM_PARAMS, wRemotePort2) == 6);
static_assert(offsetof(STREAM_PARAMS, dwLocalPorts) == 8);
static_assert(offsetof(STREAM_PARAMS, dwStream) == 12);
static_assert(offsetof(STREAM_PARAMS, dwOne) == 16);
static_assert(offsetof(STREAM_PARAMS, byRoute) == 20);
static_assert(offsetof(STREAM_PARAMS, byCoding) == 21);
static_assert(offsetof(STREAM_PARAMS, byOption) == 22);
static_assert(offsetof(STREAM_PARAMS, wLocalPort) == 24);
static_assert(offsetof(STREAM_PARAMS, wRemotePortCopy) == 26);
static_assert(offsetof(STREAM_PARAMS, dwRemoteAddressCopy) == 28);
static_assert(offsetof(STREAM_PARAMS, blockStart) == 32);
static_assert(offsetof(STREAM_PARAMS, blockSmall) == 52);
static_assert(offsetof(STREAM_PARAMS, blockLarge) == 72);

// One event of a list, raised as OnEvent(code, first, second, data, sender). Values that are addresses
// point into the STREAM_PARAMS record (or the scratch value) the list was built from.
struct HOST_EVENT
{
    unsigned nCode = 0;
    std::intptr_t nFirst = 0;
    std::intptr_t nSecond = 0;
    std::intptr_t nData = 0;
    bool operator==(const HOST_EVENT&) const = default;
};

enum class StreamList
{
    StartStream1, // commands 1 and 16
    StartStream2, // commands 2 and 17
    StopStream1,  // command 3
    StopStream2,  // command 4 and every other kind
    Device,       // the audio device changed (host keys 30 and 31)
};

// Fills the parameter fields from the payload of command 7 (values in host byte order).
void StoreStreamParameters(STREAM_PARAMS& stream, BYTE byte4, BYTE byte5, BYTE byte6, WORD short16,
                           WORD short18, DWORD long20);

// Builds the list, writing the derived fields and blocks named with it. `scratch` is the 32-bit value
// whose address event 0x2011 carries; it and `stream` must outlive the raising of the list.
std::vector<HOST_EVENT> BuildEventList(StreamList kind, int device, STREAM_PARAMS& stream, DWORD& scratch);
} // namespace ORVA
