/*
 * Checks how stream parameters are stored and which host events are built from them. Each case
 * fills a STREAM_PARAMS through StoreStreamParameters and then calls BuildEventList, which returns
 * the events and also fills fields of the same structure. The order matters: the derived ports and
 * the blocks are checked after the list has been built. Some events carry addresses of fields in
 * the structure or of the scratch variable, so an expected list is valid only for the very objects
 * passed in.
 */
#include "plugin/core/StreamParams.h"

#include <gtest/gtest.h>

using namespace ORVA;

namespace
{
// Events hold plain integers, so an expected address has to be converted the same way before it
// can be compared.
std::intptr_t Addr(const void* p)
{
    return reinterpret_cast<std::intptr_t>(p);
}
} // namespace

TEST(StreamParams, Command7StoresParametersAndDerivesPorts)
{
    STREAM_PARAMS s;
    StoreStreamParameters(s, 3, 7, 9, 40000, 65535, 0x0A000005);
    EXPECT_EQ(s.byRoute, 1); // 3 is stored as 1
    EXPECT_EQ(s.byCoding, 7);
    EXPECT_EQ(s.byOption, 9);
    EXPECT_EQ(s.wLocalPort, 40000);
    EXPECT_EQ(s.wRemotePort, 65535);
    EXPECT_EQ(s.wRemotePortCopy, 65535);
    EXPECT_EQ(s.wRemotePort2, 0); // wraps
    EXPECT_EQ(s.dwRemoteAddress, 0x0A000005u);
    EXPECT_EQ(s.dwRemoteAddressCopy, 0x0A000005u);

    DWORD scratch = 0;
    BuildEventList(StreamList::StartStream1, 0, s, scratch);
    // 40000 is 0x9C40 and goes into the high word; the port after it, 40001 or 0x9C41, goes into
    // the low word.
    EXPECT_EQ(s.dwLocalPorts, 0x9C409C41u);
    EXPECT_EQ(s.dwStream, 1u);
    EXPECT_EQ(s.dwOne, 1u);
    EXPECT_EQ(s.blockStart.dwA, 4u);
    EXPECT_EQ(s.blockStart.dwB, 1024u);
    EXPECT_EQ(s.blockStart.dwC, 1u);
}

TEST(StreamParams, RouteTableAndStartBlock)
{
    struct Case
    {
        BYTE byte4;
        BYTE route;
        DWORD blockB;
    };
    // Inputs 0, 1 and 3 all become route 1, while 2 and 4 are kept. Route 1 goes with a block
    // value of 1024, routes 2 and 4 with 512.
    for (const Case c :
         {Case{0, 1, 1024}, Case{1, 1, 1024}, Case{2, 2, 512}, Case{3, 1, 1024}, Case{4, 4, 512}})
    {
        STREAM_PARAMS s;
        StoreStreamParameters(s, c.byte4, 0, 0, 0, 0, 0);
        DWORD scratch = 0;
        BuildEventList(StreamList::StartStream2, 0, s, scratch);
        // The cast makes a failure print the byte as a number instead of a character.
        EXPECT_EQ(s.byRoute, c.route) << int(c.byte4);
        EXPECT_EQ(s.blockStart.dwB, c.blockB) << int(c.byte4);
        EXPECT_EQ(s.dwStream, 2u);
    }
}

TEST(StreamParams, StartListOfStream1IsTheFixedSequence)
{
    STREAM_PARAMS s;
    StoreStreamParameters(s, 2, 5, 6, 1000, 2000, 0x7F000001);
    DWORD scratch = 0;
    const auto list = BuildEventList(StreamList::StartStream1, 0, s, scratch);
    // Coding 5 appears in the low bits of 0x80000005, and option 6 is the last value of the first
    // 0x2010 event.
    const std::vector<HOST_EVENT> expected = {
        {0x2059, 0, 0, 0}, {0x2004, 0, 0, 1},
        {0x2004, 0, 2, 1}, {0x2003, 0, 2, 1},
        {0x6000, 1, 0, 0}, {0x201C, 0, 0x80000005LL, 0},
        {0x2010, 0, 3, 6}, {0x2010, 0, 2, Addr(&s)},
        {0x2056, 0, 0, 0}, {0x2011, 0, Addr(&s.dwLocalPorts), Addr(&scratch)},
        {0x2015, 0, 0, 0}, {0x100E, Addr(&s.blockStart), 0, 0},
    };
    EXPECT_EQ(list, expected);
    // Two starts after one command 7 raise identical lists.
    EXPECT_EQ(BuildEventList(StreamList::StartStream1, 0, s, scratch), expected);
}

TEST(StreamParams, StartListOfStream2AddsTheFourthOption)
{
    STREAM_PARAMS s;
    StoreStreamParameters(s, 1, 5, 6, 1000, 2000, 0);
    DWORD scratch = 0;
    const auto list = BuildEventList(StreamList::StartStream2, 0, s, scratch);
    // One more than the 12 events of stream 1: the extra one sits at index 8 and moves the closing
    // 0x100E from index 11 to 12. The assertion stops the case before the indexes below could run
    // past a shorter list.
    ASSERT_EQ(list.size(), 13u);
    EXPECT_EQ(list[1], (HOST_EVENT{0x2004, 0, 0, 2}));
    EXPECT_EQ(list[4], (HOST_EVENT{0x6000, 2, 0, 0}));
    EXPECT_EQ(list[5], (HOST_EVENT{0x201C, 0, 0x40000005LL, 0}));
    EXPECT_EQ(list[8], (HOST_EVENT{0x2010, 0, 4, 1}));
    EXPECT_EQ(list[12], (HOST_EVENT{0x100E, Addr(&s.blockStart), 0, 0}));
}

TEST(StreamParams, StopAndDeviceLists)
{
    STREAM_PARAMS s;
    StoreStreamParameters(s, 2, 0, 0, 0, 0, 0);
    DWORD scratch = 0;
    const std::vector<HOST_EVENT> stop1 = {
        {0x100E, Addr(&s.blockLarge), 0, 0},
        {0x100E, Addr(&s.blockSmall), 0, 0},
        {0x2004, 0, 2, 1},
        {0x2012, 0, 1, 1},
    };
    EXPECT_EQ(BuildEventList(StreamList::StopStream1, 0, s, scratch), stop1);
    // The stop list raises both blocks, 1024 and 512, although the stored byte 2 selects only 512
    // for a start.
    EXPECT_EQ(s.blockLarge.dwB, 1024u);
    EXPECT_EQ(s.blockSmall.dwB, 512u);
    EXPECT_EQ(s.blockSmall.dwC, 0u);

    const auto stop2 = BuildEventList(StreamList::StopStream2, 0, s, scratch);
    EXPECT_EQ(stop2[2], (HOST_EVENT{0x2004, 0, 2, 2}));
    EXPECT_EQ(stop2[3], (HOST_EVENT{0x2012, 0, 2, 2}));

    for (int device : {1, 2})
    {
        const auto list = BuildEventList(StreamList::Device, device, s, scratch);
        ASSERT_EQ(list.size(), 7u);
        EXPECT_EQ(list[5], (HOST_EVENT{0x2003, 0, device, 1}));
        EXPECT_EQ(list[6], (HOST_EVENT{0x100E, Addr(&s.blockStart), 0, 0}));
        // The device argument decides here, not the stored route: the byte stored above is 2, yet
        // device 1 gives 1024.
        EXPECT_EQ(s.blockStart.dwB, device == 1 ? 1024u : 512u);
        EXPECT_EQ(s.blockStart.dwC, 1u);
    }
}
