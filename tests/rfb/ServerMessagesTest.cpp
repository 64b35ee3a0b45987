#include "HextileFixtures.h"
#include "tests/support/ChunkedDataReader.h"

#include "plugin/base/Settings.h"
#include "plugin/rfb/ServerMessages.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ORVA;
using namespace ORVA::Testing;

namespace
{
// Builds the 12 bytes in front of a rectangle's data, all big-endian. RectHeader(5, 6, 2, 1, 0)
// gives 00 05 00 06 00 02 00 01 and four zero bytes.
Bytes RectHeader(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding)
{
    Bytes b(12);
    WriteBE16(&b[0], x);
    WriteBE16(&b[2], y);
    WriteBE16(&b[4], w);
    WriteBE16(&b[6], h);
    // The encoding is signed on the wire; the cast keeps the two's complement bits of a negative
    // one.
    WriteBE32(&b[8], static_cast<std::uint32_t>(encoding));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Result
{
    EReadResult result;
    EReadFailure failure; // of the reader afterwards
    std::string reason;
    std::uint32_t consumed;
};

// Every call gets a reader of its own, so consumed counts from the start of this data alone. The
// message belongs to the caller and keeps its state between calls, which the colour map test
// depends on. The failure and the position must be taken after Read, since Read is what changes
// them.
Result ReadMessage(ServerMessage& msg, const Bytes& data)
{
    MemoryDataReader reader(data.data(), static_cast<std::uint32_t>(data.size()));
    Result r;
    r.result = msg.Read(reader);
    r.failure = reader.Failure();
    r.reason = reader.Reason();
    r.consumed = reader.GetPosition();
    return r;
}

class ServerMessagesTest : public ::testing::Test
{
protected:
    void SetUp() override { SetDeviceTypeCode(3815); }
    // A frame of 240 x 255 in a 16-bit format: a rectangle 241 wide or 256 high is the first size
    // past each bound.
    FramebufferUpdateMsg Update() { return FramebufferUpdateMsg(Format16(), 240, 255, 3815); }
};

// A raw 2 x 1 rectangle at (5, 6) and a hextile 3 x 2 one at (230, 250), partly outside the frame.
const Bytes kTwoRects = Cat({{0, 0, 2},
                             RectHeader(5, 6, 2, 1, 0),
                             {1, 2, 3, 4},
                             RectHeader(230, 250, 3, 2, 5),
                             HextileWriter().Tile(kHextileBackgroundSpecified, {0xAA, 0xBB}).Get()});

TEST_F(ServerMessagesTest, UpdateWithRectangles)
{
    FramebufferUpdateMsg msg = Update();
    const Result r = ReadMessage(msg, kTwoRects);
    ASSERT_EQ(r.result, EReadResult::Ok) << r.reason;
    EXPECT_EQ(r.consumed, kTwoRects.size());
    ASSERT_EQ(msg.m_nRectangles, 2);
    ASSERT_EQ(msg.m_Rectangles.size(), 2u);
    const RFBRectangle first = msg.GetRectangle(0);
    EXPECT_EQ(first.m_nX, 5);
    EXPECT_EQ(first.m_nY, 6);
    EXPECT_EQ(first.m_nEncoding, kEncodingRaw);
    EXPECT_EQ(first.m_Pixels, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(first.m_PixelFormat, Format16());
    const RFBRectangle second = msg.GetRectangle(1);
    EXPECT_EQ(second.m_nEncoding, kEncodingRaw); // decoded: raw from here on
    // The tile holds only a background colour, so 3 x 2 = 6 pixels of two bytes each come out, 12
    // bytes from a much shorter tile.
    EXPECT_EQ(second.m_Pixels, Repeat({0xAA, 0xBB}, 6));
    try
    {
        msg.GetRectangle(2);
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "Frame index is out of range");
    }
}

TEST_F(ServerMessagesTest, EmptyUpdate)
{
    FramebufferUpdateMsg msg = Update();
    // A count of zero is a valid update, not a failure, and leaves no index that GetRectangle
    // accepts.
    EXPECT_EQ(ReadMessage(msg, {0, 0, 0}).result, EReadResult::Ok);
    EXPECT_TRUE(msg.m_Rectangles.empty());
    EXPECT_THROW(msg.GetRectangle(0), std::out_of_range);
}

// A good 1 x 1 rectangle comes first in each case, so an empty list afterwards proves that
// rectangles already decoded are thrown away too. An empty raw rectangle in last place is only
// Dropped: no other rectangle follows it in the update, and the reader itself has not failed.
TEST_F(ServerMessagesTest, RefusedRectanglesDropTheWholeUpdate)
{
    struct Case
    {
        const char* name;
        Bytes second;
        EReadResult result;
        EReadFailure failure;
    } cases[] = {
        {"CopyRect", Cat({RectHeader(0, 0, 1, 1, 1), {0, 0, 0, 0}}), EReadResult::Failed,
         EReadFailure::Unsupported},
        {"wider than the frame", RectHeader(0, 0, 241, 1, 0), EReadResult::Failed, EReadFailure::OverBound},
        {"taller than the frame", RectHeader(0, 0, 1, 256, 5), EReadResult::Failed, EReadFailure::OverBound},
        {"empty raw, the last rectangle", RectHeader(0, 0, 0, 1, 0), EReadResult::Dropped,
         EReadFailure::None},
        {"short header", {0, 0, 0}, EReadResult::Failed, EReadFailure::Closed},
    };
    for (const Case& c : cases)
    {
        FramebufferUpdateMsg msg = Update();
        const Bytes data = Cat({{0, 0, 2}, RectHeader(0, 0, 1, 1, 0), {7, 7}, c.second});
        const Result r = ReadMessage(msg, data);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.failure, c.failure) << c.name;
        // A dropped update leaves the reader without a failure, so its explanation is in the
        // message; a failed one is explained by the reader.
        EXPECT_FALSE((c.result == EReadResult::Dropped ? msg.m_strDropped : r.reason).empty()) << c.name;
        EXPECT_TRUE(msg.m_Rectangles.empty()) << c.name;
        // Nothing past the refused rectangle's header is read.
        EXPECT_LE(r.consumed, 3u + 14 + 12) << c.name;
    }
}

// The same empty raw rectangle that is merely dropped in last place is fatal here, because a
// second rectangle follows it. The failed index is 0, the refused rectangle, not the good one
// behind it.
TEST_F(ServerMessagesTest, ARefusedRectangleWithOthersAfterItBreaksTheStream)
{
    FramebufferUpdateMsg msg = Update();
    const Bytes data = Cat({{0, 0, 2}, RectHeader(0, 0, 0, 1, 0), RectHeader(0, 0, 1, 1, 0), {7, 7}});
    const Result r = ReadMessage(msg, data);
    EXPECT_EQ(r.result, EReadResult::Failed);
    EXPECT_EQ(r.failure, EReadFailure::Malformed);
    EXPECT_EQ(msg.m_nFailedIndex, 0u);
}

// The device type matters only for encoding 5 here: type 1234 reads a raw 16-bit rectangle but not
// a hextile one. Likewise 12 bits work raw and not as hextile, while 0 bits fail even raw.
TEST_F(ServerMessagesTest, FormatsWithoutDecodingAreUnsupported)
{
    struct Case
    {
        std::uint8_t bits;
        int deviceType;
        std::int32_t encoding;
        bool decodes;
    } cases[] = {
        {0, 3815, 0, false},  {12, 3815, 5, false}, {40, 4700, 5, false},
        {16, 1234, 5, false}, {12, 3815, 0, true},  {16, 1234, 0, true},
    };
    for (const Case& c : cases)
    {
        FramebufferUpdateMsg msg(FormatBits(c.bits), 240, 255, c.deviceType);
        const Bytes data = Cat({{0, 0, 1}, RectHeader(0, 0, 2, 1, c.encoding), {1, 2, 3, 4}});
        const Result r = ReadMessage(msg, data);
        EXPECT_EQ(r.result, c.decodes ? EReadResult::Ok : EReadResult::Failed)
            << int(c.bits) << " " << c.deviceType;
        if (!c.decodes)
        {
            EXPECT_EQ(r.failure, EReadFailure::Unsupported);
            // 3 bytes of message header and 12 of rectangle header make 15.
            EXPECT_EQ(r.consumed, 15u); // the rectangle's data is left alone
        }
    }
}

// Cuts at each length from 0 to one byte short of the whole. From cut 19 on (3 + 12 + 4) the first
// rectangle is complete, yet it must not be left in the message.
TEST_F(ServerMessagesTest, EveryTruncationFails)
{
    for (std::size_t cut = 0; cut < kTwoRects.size(); ++cut)
    {
        FramebufferUpdateMsg msg = Update();
        EXPECT_EQ(
            ReadMessage(msg, Bytes(kTwoRects.begin(), kTwoRects.begin() + static_cast<std::ptrdiff_t>(cut)))
                .result,
            EReadResult::Failed)
            << cut;
        EXPECT_TRUE(msg.m_Rectangles.empty());
    }
}

TEST_F(ServerMessagesTest, ColourMapIsReplacedWhole)
{
    SetColourMapEntriesMsg msg;
    // Padding, first colour 0, then the count 0x0100 = 256. Each entry takes six bytes: 16 bits
    // each of red, green and blue.
    Bytes big = {0, 0, 0, 1, 0};
    for (int i = 0; i < 256; ++i)
        big.insert(big.end(), {0, 1, 0, 2, 0, 3});
    ASSERT_EQ(ReadMessage(msg, big).result, EReadResult::Ok);
    ASSERT_EQ(msg.m_pColourMap->Colours.size(), 256u);

    // First colour 16 and two entries, 5 + 2 * 6 = 17 bytes. Being smaller than the map before it,
    // it would reveal entries left over from the 256.
    const Bytes two = {0, 0, 16, 0, 2, 0xFF, 0xFF, 0, 0, 0x12, 0x34, 0, 1, 0, 2, 0, 3};
    const Result r = ReadMessage(msg, two);
    ASSERT_EQ(r.result, EReadResult::Ok);
    EXPECT_EQ(r.consumed, two.size());
    EXPECT_EQ(msg.m_pColourMap->nFirstColour, 16);
    ASSERT_EQ(msg.m_pColourMap->Colours.size(), 2u);
    EXPECT_EQ(msg.m_pColourMap->Colours[0].nRed, 0xFFFF);
    EXPECT_EQ(msg.m_pColourMap->Colours[0].nBlue, 0x1234);
    EXPECT_EQ(msg.m_pColourMap->Colours[1].nGreen, 2);

    // One byte short, so the last blue value is incomplete although the first entry could be read
    // in full.
    EXPECT_EQ(ReadMessage(msg, Bytes(two.begin(), two.end() - 1)).result, EReadResult::Failed);
    EXPECT_EQ(msg.m_pColourMap->Colours.size(), 2u); // a broken message replaces nothing
}

TEST_F(ServerMessagesTest, CutTextIsReadInPiecesAndBounded)
{
    ServerCutTextMsg msg;
    Result r = ReadMessage(msg, {0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.result, EReadResult::Ok);
    EXPECT_EQ(r.consumed, 7u);
    EXPECT_TRUE(msg.m_strText.empty());

    r = ReadMessage(msg, {0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 'X'});
    EXPECT_EQ(r.result, EReadResult::Ok);
    EXPECT_EQ(r.consumed, 10u);
    EXPECT_EQ(msg.m_strText, "abc");

    Bytes large = {0, 0, 0, 0x00, 0x02, 0x00, 0x01}; // 131,073 bytes and one of the next message
    large.resize(large.size() + 131073 + 1, 'z');
    r = ReadMessage(msg, large);
    EXPECT_EQ(r.result, EReadResult::Ok);
    EXPECT_EQ(r.consumed, large.size() - 1);
    EXPECT_EQ(msg.m_strText.size(), kMaxCutTextKept);

    // A length beyond the bound is refused before any text is read; a short text fails.
    r = ReadMessage(msg, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'});
    EXPECT_EQ(r.result, EReadResult::Failed);
    EXPECT_EQ(r.failure, EReadFailure::OverBound);
    EXPECT_EQ(r.consumed, 7u);
    EXPECT_EQ(ReadMessage(msg, {0, 0, 0, 0, 0, 0, 5, 'a'}).result, EReadResult::Failed);
}
// Read as a socket that never waits brings them: the bytes up to `cut` in one turn, the rest in the
// next. The first turn takes whole parts only (the update's header, whole rectangles) and keeps them;
// the second ends with what one read of the whole message gives.
TEST_F(ServerMessagesTest, EveryMessageResumesWhereItsBytesStopped)
{
    Bytes colourMap = {0, 0, 16, 0, 2, 0xFF, 0xFF, 0, 0, 0x12, 0x34, 0, 1, 0, 2, 0, 3};
    Bytes cutText = {0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    for (std::size_t cut = 1; cut < kTwoRects.size(); ++cut)
    {
        FramebufferUpdateMsg msg = Update();
        ChunkedDataReader reader(kTwoRects.data(), kTwoRects.size(), {cut, kTwoRects.size()},
                                 Arrival::OnePerTurn);
        ASSERT_EQ(msg.Read(reader), EReadResult::NeedMore) << cut;
        // Taken: the header (3 bytes) once it is whole, the raw rectangle (to 19) once it is whole.
        const std::size_t whole = cut < 3 ? 0 : cut < 19 ? 3 : 19;
        EXPECT_EQ(reader.GetPosition(), whole) << cut;
        EXPECT_EQ(msg.m_Rectangles.size(), cut < 19 ? 0u : 1u) << cut;
        reader.Resume();
        ASSERT_EQ(msg.Read(reader), EReadResult::Ok) << cut;
        EXPECT_EQ(reader.GetPosition(), kTwoRects.size());
        ASSERT_EQ(msg.m_Rectangles.size(), 2u) << cut;
        EXPECT_EQ(msg.m_Rectangles[0].m_Pixels, (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(msg.m_Rectangles[1].m_Pixels, Repeat({0xAA, 0xBB}, 6));
    }
    for (const Bytes* bytes : {&colourMap, &cutText})
        for (std::size_t cut = 1; cut < bytes->size(); ++cut)
        {
            SetColourMapEntriesMsg map;
            ServerCutTextMsg text;
            ServerMessage& msg = bytes == &colourMap ? static_cast<ServerMessage&>(map) : text;
            ChunkedDataReader reader(bytes->data(), bytes->size(), {cut, bytes->size()}, Arrival::OnePerTurn);
            ASSERT_EQ(msg.Read(reader), EReadResult::NeedMore) << cut;
            reader.Resume();
            ASSERT_EQ(msg.Read(reader), EReadResult::Ok) << cut;
            EXPECT_EQ(reader.GetPosition(), bytes->size()) << cut;
            if (bytes == &colourMap)
            {
                ASSERT_EQ(map.m_pColourMap->Colours.size(), 2u);
                EXPECT_EQ(map.m_pColourMap->Colours[0].nBlue, 0x1234);
            }
            else
            {
                EXPECT_EQ(text.m_strText, "abc");
            }
        }
}
} // namespace
