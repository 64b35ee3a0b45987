// Byte layouts of the five client messages, as fixtures.
#include "RfbTestSupport.h"

#include "plugin/rfb/ClientMessages.h"

#include <gtest/gtest.h>

using namespace ORVA;
using RfbTest::Bytes;

namespace
{
// Starts from an empty buffer, so the result holds this message's bytes alone.
Bytes Serialized(const CClientMessage& message)
{
    Bytes bytes;
    message.Serialize(bytes);
    return bytes;
}

// The format the controller asks for: 16-bit 5-6-5, most significant byte first.
RFBPixelFormat Format16BE()
{
    // Differs from the little-endian fixture in the byte order flag only; depths, maxima and
    // shifts stay the same.
    RFBPixelFormat f = RfbTest::Format16LE();
    f.nBigEndian = 1;
    return f;
}
} // namespace

// Joins the three messages in the order format, encodings, update request and compares all 42
// bytes. The sizes are checked first, so a wrong length is reported for its own message: two
// encodings take 4 + 2 * 4 = 12 bytes.
TEST(ClientMessagesTest, ConnectedSequenceLayout)
{
    Bytes all = Serialized(CPixelFormatMessage(Format16BE()));
    const Bytes encodings = Serialized(CEncodingsMessage({0, 5}));
    const Bytes request = Serialized(CFrameBufferUpdateRequest(false, 0, 0, 240, 255));
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(encodings.size(), 12u);
    EXPECT_EQ(request.size(), 10u);
    all.insert(all.end(), encodings.begin(), encodings.end());
    all.insert(all.end(), request.begin(), request.end());
    EXPECT_EQ(all, RfbTest::kConnectedSequence);
}

// Arguments with a different value in each byte expose swapped fields or a wrong byte order:
// 0x0102 to 0x0708 must come out as 1 to 8. In the signed cases -300 becomes 0xFED4 and encoding
// -239 becomes 0xFFFFFF11. An empty encoding list still sends its four-byte header with count 0.
TEST(ClientMessagesTest, Layouts)
{
    struct Case
    {
        const char* name;
        Bytes actual;
        Bytes expected;
    };
    const Case cases[] = {
        {"key press", Serialized(CKeyboardEvent(0xFF0D, true)), {4, 1, 0, 0, 0, 0, 0xFF, 0x0D}},
        {"key release", Serialized(CKeyboardEvent(0x12345678, false)), {4, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}},
        // Negative window coordinates go out as the low 16 bits of their two's complement.
        {"pointer",
         Serialized(CMouseEvent(1, static_cast<std::uint16_t>(-1), static_cast<std::uint16_t>(-300))),
         {5, 1, 0xFF, 0xFF, 0xFE, 0xD4}},
        {"pointer at 0x1234,0x00FF",
         Serialized(CMouseEvent(0x80, 0x1234, 0x00FF)),
         {5, 0x80, 0x12, 0x34, 0, 0xFF}},
        {"empty encodings", Serialized(CEncodingsMessage({})), {2, 0, 0, 0}},
        {"negative encoding", Serialized(CEncodingsMessage({-239})), {2, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0x11}},
        {"incremental request",
         Serialized(CFrameBufferUpdateRequest(true, 0x0102, 0x0304, 0x0506, 0x0708)),
         {3, 1, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}
