/*
 * Checks how CControlMessage takes a message from a reader and what it builds for sending. A
 * message is a 20-byte header, with the big-endian payload length at 0 and the type at 4, followed
 * by the payload. The tests lay out such bytes by hand, run Read over them from memory or in
 * pieces, then compare the result code, the reader's position and the typed accessors. Position
 * matters because messages follow each other without a separator, so a wrong count would shift the
 * next header.
 */
#include "plugin/control/ControlMessage.h"
#include "plugin/base/ByteOrder.h"
#include "plugin/control/CookieStore.h"
#include "tests/support/ChunkedDataReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace ORVA;

namespace
{
// The length field is passed apart from the payload, so a test can announce more bytes than it
// supplies. Header bytes 8 to 19 stay zero.
std::vector<BYTE> Message(std::uint32_t type, std::uint32_t length, std::vector<BYTE> payload)
{
    std::vector<BYTE> bytes(20 + payload.size(), 0);
    WriteBE32(bytes.data(), length);
    WriteBE32(bytes.data() + 4, type);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 20);
    return bytes;
}

// Bytes in memory and a reader over them; the reader fails once they run out.
struct CFeed
{
    explicit CFeed(std::vector<BYTE> data)
        : bytes(std::move(data)), reader(bytes.data(), static_cast<std::uint32_t>(bytes.size()))
    {
    }
    // Must be declared before reader: members are initialised in declaration order, and reader is
    // built from this vector's pointer and size.
    std::vector<BYTE> bytes;
    MemoryDataReader reader;
};

std::vector<BYTE> Cat(std::vector<BYTE> a, const std::vector<BYTE>& b)
{
    const std::size_t size = a.size();
    a.resize(size + b.size());
    std::copy(b.begin(), b.end(), a.begin() + static_cast<std::ptrdiff_t>(size));
    return a;
}

TEST(ControlMessageTest, KeepsTheFirst280PayloadBytesAndDropsTheRest)
{
    std::vector<BYTE> payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<BYTE>(i);
    CFeed feed(Cat(Message(6, 300, payload), Message(12, 4, {0, 0, 0, 42})));

    CControlMessage first(nullptr);
    ASSERT_EQ(first.Read(feed.reader), ControlReadResult::Ok);
    EXPECT_EQ(first.GetKeptLength(), 280u);
    EXPECT_EQ(feed.reader.GetPosition(), 20u + 300u); // the next message starts right after
    EXPECT_EQ(first.GetText0().size(), 0u);           // payload byte 0 is a zero
    // A message object takes one message only. The refused second call must leave the reader
    // alone, since the next object still finds the type 12 header at position 320.
    EXPECT_EQ(first.Read(feed.reader), ControlReadResult::AlreadyRead);

    CControlMessage second(nullptr);
    ASSERT_EQ(second.Read(feed.reader), ControlReadResult::Ok);
    EXPECT_EQ(second.GetType(), 12u);
    EXPECT_EQ(second.GetLong0(), 42u);
    EXPECT_EQ(feed.reader.GetPosition(), feed.bytes.size());
}

// As a socket that never waits brings them, in two pieces at every offset, one per turn: a message
// not all here takes nothing (the 300-byte one is read again whole next turn), and both messages are
// read as from memory.
TEST(ControlMessageTest, AMessageNotAllHereIsReadWholeOnALaterTurn)
{
    std::vector<BYTE> payload(300, 'p');
    payload[0] = 'T';
    const std::vector<BYTE> bytes = Cat(Message(6, 300, payload), Message(12, 4, {0, 0, 0, 42}));
    // The two messages are 320 and 24 bytes, so cut runs from 1 to 343. With cut 100 the first
    // turn ends at position 0; with cut 330 it takes the first message and stops at 320, as only
    // 10 of the second's 24 bytes are here.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut)
    {
        Testing::ChunkedDataReader reader(bytes.data(), bytes.size(), {cut, bytes.size()},
                                          Testing::Arrival::OnePerTurn);
        std::vector<std::unique_ptr<CControlMessage>> read;
        // Two pieces need two turns. The limit leaves one spare and turns a reader that makes no
        // progress into a failed size check below instead of an endless loop.
        for (int turn = 0; turn < 3 && read.size() < 2; ++turn)
        {
            reader.Resume();
            while (reader.GetPosition() < bytes.size())
            {
                // A new object for each attempt: after NeedMore this one is dropped, and the next
                // turn starts again at the header with another.
                auto message = std::make_unique<CControlMessage>(nullptr);
                const ControlReadResult result = message->Read(reader);
                if (result == ControlReadResult::NeedMore)
                    break;
                ASSERT_EQ(result, ControlReadResult::Ok) << cut;
                read.push_back(std::move(message));
            }
            // Between turns only whole messages have been taken.
            EXPECT_TRUE(reader.GetPosition() == 0 || reader.GetPosition() == 320 ||
                        reader.GetPosition() == bytes.size())
                << cut << ": " << reader.GetPosition();
        }
        ASSERT_EQ(read.size(), 2u) << cut;
        EXPECT_EQ(read[0]->GetKeptLength(), 280u);
        EXPECT_EQ(read[0]->GetText0().substr(0, 2), "Tp");
        EXPECT_EQ(read[1]->GetLong0(), 42u);
    }
}

TEST(ControlMessageTest, AHugeLengthClosesInsteadOfReadingGigabytes)
{
    // Only 3 payload bytes follow, so TooLong has to come from the length field, before any
    // payload is asked for.
    CFeed feed(Message(6, kMaxControlMessageLength + 1, {1, 2, 3}));
    CControlMessage message(nullptr);
    EXPECT_EQ(message.Read(feed.reader), ControlReadResult::TooLong);
    EXPECT_EQ(feed.reader.GetPosition(), 20u); // the header only
    EXPECT_EQ(feed.reader.Failure(), EReadFailure::OverBound);
    CControlMessage after(nullptr);
    EXPECT_EQ(after.Read(feed.reader), ControlReadResult::ReceiveFailed); // the failure sticks
    CFeed atBound(Message(6, kMaxControlMessageLength, std::vector<BYTE>(kMaxControlMessageLength, 'a')));
    CControlMessage longest(nullptr);
    EXPECT_EQ(longest.Read(atBound.reader), ControlReadResult::Ok);
}

TEST(ControlMessageTest, ConvertsFieldsByTypeAndReadsMissingBytesAsZero)
{
    // The values mirror their offsets: 0x1617 lies at bytes 16 and 17, 0x20212223 at 20 to 23, so
    // an accessor reading at a wrong offset gives a visibly different number.
    std::vector<BYTE> payload(24, 0);
    WriteBE32(payload.data(), 0x01020304);
    payload[4] = 5;
    payload[5] = 6;
    payload[6] = 7;
    WriteBE16(payload.data() + 16, 0x1617);
    WriteBE16(payload.data() + 18, 0x1819);
    WriteBE32(payload.data() + 20, 0x20212223);
    CFeed feed(Message(7, 24, payload));
    CControlMessage stream(nullptr);
    ASSERT_EQ(stream.Read(feed.reader), ControlReadResult::Ok);
    EXPECT_EQ(stream.GetLong0(), 0x01020304u);
    EXPECT_EQ(stream.GetByte4(), 5);
    EXPECT_EQ(stream.GetByte6(), 7);
    EXPECT_EQ(stream.GetShort16(), 0x1617);
    EXPECT_EQ(stream.GetShort18(), 0x1819);
    EXPECT_EQ(stream.GetLong20(), 0x20212223u);

    // Type 15: the address stays in network order, the port is converted; a 6-byte payload has no
    // byte 20 and reads it as 0.
    CFeed failover(Message(15, 6, {127, 0, 0, 1, 0x1F, 0x90}));
    CControlMessage server(nullptr);
    ASSERT_EQ(server.Read(failover.reader), ControlReadResult::Ok);
    // Compared as memory, not as a number, so the check holds for either host byte order.
    const std::uint32_t address = server.GetLong0();
    EXPECT_EQ(std::memcmp(&address, "\x7f\x00\x00\x01", 4), 0);
    // 0x1F90 is 31 * 256 + 144 = 8080.
    EXPECT_EQ(server.GetShort4(), 8080);
    EXPECT_EQ(server.GetLong20(), 0u);
}

TEST(ControlMessageTest, TextAndCookieAccessorsStayWithinThePayload)
{
    CFeed text(Message(6, 100, std::vector<BYTE>(100, 'n')));
    CControlMessage dial(nullptr);
    ASSERT_EQ(dial.Read(text.reader), ControlReadResult::Ok);
    EXPECT_EQ(dial.GetText0(), std::string(64, 'n')); // no zero byte: ends at 64

    // Bytes 2 and 3 announce a 200-byte name and a 255-byte value, but only 3 bytes follow. The
    // name starts at 4, so the value starts at 204 and would end at 459; the kept payload ends at
    // 280, which leaves 76 bytes.
    std::vector<BYTE> cookie = {1, 0, 200, 255, 'a', 'b', 'c'};
    CFeed feed(Message(13, static_cast<std::uint32_t>(cookie.size()), cookie));
    CControlMessage received(nullptr);
    ASSERT_EQ(received.Read(feed.reader), ControlReadResult::Ok);
    const std::string name = received.GetCookieName();
    ASSERT_EQ(name.size(), 200u);
    EXPECT_EQ(name.substr(0, 3), "abc");
    EXPECT_EQ(name[3], '\0');                                 // bytes the message did not carry read as 0
    EXPECT_EQ(received.GetCookieValue().size(), 280u - 204u); // cut at the end of the kept payload
}

TEST(ControlMessageTest, StatusMessageIsTwentyBigEndianBytes)
{
    // A status has no payload, so its length field is 0; type 11 is at 4 and the two values are at
    // 12 and 16, inside the header.
    const auto bytes = CControlMessage::BuildStatus(0x01020304, 7);
    const std::vector<BYTE> expected = {0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 7};
    EXPECT_EQ(bytes, expected);
}

TEST(ControlMessageTest, CookieMessagesUpTo250BytesAreBuilt)
{
    struct Case
    {
        int nameLength, valueLength;
        bool omitValue;
        std::size_t wireSize; // 0: not sent
    };
    // The wire size is the 20-byte header, 4 bytes of cookie fields, the name and the value: 125 +
    // 125 gives 274. At 251 bytes of name and value nothing is built. An omitted value keeps its
    // room, so 3 + 2 still gives 29.
    for (const Case c : {Case{125, 125, false, 274}, Case{125, 126, false, 0}, Case{3, 2, true, 29},
                         Case{1, 249, false, 274}})
    {
        SCOPED_TRACE(c.nameLength + c.valueLength);
        COOKIE_RECORD record;
        record.nKind = 1;
        record.nScope = 2;
        record.nNameLength = static_cast<BYTE>(c.nameLength);
        record.nValueLength = static_cast<BYTE>(c.valueLength);
        std::memset(record.data, 'n', sizeof(record.data));
        std::memset(record.data + std::min(c.nameLength, 256), 'v',
                    sizeof(record.data) - std::min(c.nameLength, 256));
        record.pName = record.data;
        record.pValue = record.data + std::min(c.nameLength, 255);
        const auto bytes = CControlMessage::BuildCookie(c.omitValue, &record);
        ASSERT_EQ(bytes.size(), c.wireSize);
        if (bytes.empty())
            continue;
        EXPECT_EQ(ReadBE32(bytes.data()), static_cast<std::uint32_t>(c.nameLength + c.valueLength + 4));
        EXPECT_EQ(ReadBE32(bytes.data() + 4), kControlTypeCookie);
        EXPECT_EQ(bytes[20], 1); // scope 2 is not 1
        EXPECT_EQ(bytes[21], 1);
        EXPECT_EQ(bytes[22], c.nameLength);
        EXPECT_EQ(bytes[23], c.valueLength);
        EXPECT_EQ(bytes[24], 'n');
        EXPECT_EQ(bytes[24 + c.nameLength], c.omitValue ? 0 : 'v');
    }
    EXPECT_TRUE(CControlMessage::BuildCookie(false, nullptr).empty());
}
} // namespace
