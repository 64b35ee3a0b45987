/*
 * Turns stream parameters into the ordered host events that start, stop or reroute a stream.
 * StoreStreamParameters fills the record; BuildEventList then writes derived fields and blocks
 * into that same record and returns events holding raw addresses into it. A list must therefore be
 * raised before the next one is built, because a new build overwrites blocks the earlier list
 * points to.
 */
#include "plugin/core/StreamParams.h"

namespace ORVA
{
namespace
{
std::intptr_t Address(const void* p)
{
    return reinterpret_cast<std::intptr_t>(p);
}

void SetBlock(HOST_BLOCK& block, DWORD a, DWORD b, DWORD c)
{
    // Clears the reserved bytes too, so nothing from an earlier list stays in the block.
    block = HOST_BLOCK{};
    block.dwA = a;
    block.dwB = b;
    block.dwC = c;
}

void PrepareStart(STREAM_PARAMS& stream, DWORD streamNumber)
{
    // Port 5000 (0x1388) gives 0x13881389. For 65535 the carry falls on a bit that is already set,
    // giving 0xFFFF0000.
    stream.dwLocalPorts = (DWORD{stream.wLocalPort} << 16) | (DWORD{stream.wLocalPort} + 1);
    stream.dwStream = streamNumber;
    stream.dwOne = 1;
    SetBlock(stream.blockStart, 4, stream.byRoute == 1 ? 1024 : 512, 1);
}

void PrepareStopBlocks(STREAM_PARAMS& stream)
{
    SetBlock(stream.blockLarge, 4, 1024, 0);
    SetBlock(stream.blockSmall, 4, 512, 0);
}
} // namespace

void StoreStreamParameters(STREAM_PARAMS& stream, BYTE byte4, BYTE byte5, BYTE byte6, WORD short16,
                           WORD short18, DWORD long20)
{
    // This mapping also decides the block size in PrepareStart: inputs 0, 1 and 3 lead to 1024,
    // other values to 512.
    stream.byRoute = (byte4 == 0 || byte4 == 3) ? 1 : byte4;
    stream.byCoding = byte5;
    stream.byOption = byte6;
    stream.wLocalPort = short16;
    stream.wRemotePortCopy = short18;
    stream.wRemotePort = short18;
    stream.wRemotePort2 = static_cast<WORD>(short18 + 1);
    stream.dwRemoteAddressCopy = long20;
    stream.dwRemoteAddress = long20;
}

std::vector<HOST_EVENT> BuildEventList(StreamList kind, int device, STREAM_PARAMS& stream, DWORD& scratch)
{
    const std::intptr_t route = stream.byRoute;
    switch (kind)
    {
    case StreamList::StartStream1:
        PrepareStart(stream, 1);
        // Event 0x201C carries the coding plus a high bit that differs per stream: coding 8
        // becomes 0x80000008 here and 0x40000008 for stream 2.
        return {
            {0x2059, 0, 0, 0},
            {0x2004, 0, 0, 1},
            {0x2004, 0, 2, 1},
            {0x2003, 0, route, 1},
            {0x6000, 1, 0, 0},
            {0x201C, 0, std::intptr_t{stream.byCoding} + 0x80000000LL, 0},
            {0x2010, 0, 3, stream.byOption},
            {0x2010, 0, 2, Address(&stream)},
            {0x2056, 0, 0, 0},
            {0x2011, 0, Address(&stream.dwLocalPorts), Address(&scratch)},
            {0x2015, 0, 0, 0},
            {0x100E, Address(&stream.blockStart), 0, 0},
        };
    case StreamList::StartStream2:
        PrepareStart(stream, 2);
        // Besides the stream number and the high bit, this list differs from stream 1 by one extra
        // 0x2010 event with second value 4.
        return {
            {0x2059, 0, 0, 0},
            {0x2004, 0, 0, 2},
            {0x2004, 0, 2, 2},
            {0x2003, 0, route, 2},
            {0x6000, 2, 0, 0},
            {0x201C, 0, std::intptr_t{stream.byCoding} + 0x40000000LL, 0},
            {0x2010, 0, 3, stream.byOption},
            {0x2010, 0, 2, Address(&stream)},
            {0x2010, 0, 4, 1},
            {0x2056, 0, 0, 0},
            {0x2011, 0, Address(&stream.dwLocalPorts), Address(&scratch)},
            {0x2015, 0, 0, 0},
            {0x100E, Address(&stream.blockStart), 0, 0},
        };
    case StreamList::StopStream1:
    case StreamList::StopStream2:
    {
        // Both sizes are sent with a last value of 0, so stopping does not depend on which size
        // the start used.
        PrepareStopBlocks(stream);
        const std::intptr_t n = kind == StreamList::StopStream1 ? 1 : 2;
        return {
            {0x100E, Address(&stream.blockLarge), 0, 0},
            {0x100E, Address(&stream.blockSmall), 0, 0},
            {0x2004, 0, route, n},
            {0x2012, 0, n, n},
        };
    }
    case StreamList::Device:
        PrepareStopBlocks(stream);
        // The size follows the device argument, not byRoute, and the list addresses stream 1 only.
        // The stored route and ports stay as they were.
        SetBlock(stream.blockStart, 4, device == 1 ? 1024 : 512, 1);
        return {
            {0x100E, Address(&stream.blockLarge), 0, 0},
            {0x100E, Address(&stream.blockSmall), 0, 0},
            {0x2059, 0, 0, 0},
            {0x2004, 0, 0, 1},
            {0x2004, 0, 2, 1},
            {0x2003, 0, device, 1},
            {0x100E, Address(&stream.blockStart), 0, 0},
        };
    }
    return {};
}
} // namespace ORVA
