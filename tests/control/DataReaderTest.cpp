#include "plugin/control/DataReader.h"
#include "tests/support/Peer.h"

#include "common/results/ResultsArea.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ORVA;

TEST(DataReaderTest, MemoryReaderReadsExactCountsAndStopsAtTheEnd)
{
    const std::array<std::uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
    MemoryDataReader reader(data.data(), 8);
    std::array<std::uint8_t, 4> a{}, b{};
    ASSERT_TRUE(reader.Read(a.data(), 4));
    ASSERT_TRUE(reader.Read(b.data(), 4));
    EXPECT_EQ(a, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(b, (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
    std::uint8_t c = 0;
    // Running out of bytes counts as Closed, the same reason a stream gets when its other end goes
    // away.
    EXPECT_FALSE(reader.Read(&c, 1));
    EXPECT_EQ(reader.Failure(), EReadFailure::Closed);
}

TEST(DataReaderTest, TheFirstFailureSticksWithItsReason)
{
    const std::array<std::uint8_t, 6> data = {0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0};
    MemoryDataReader reader(data.data(), 6);
    std::uint16_t half = 0;
    std::uint32_t word = 0;
    ASSERT_TRUE(reader.ReadU16(half));
    EXPECT_EQ(half, 0x1234); // big-endian
    EXPECT_FALSE(reader.Read(nullptr, 1));
    EXPECT_FALSE(reader.Failed()); // a missing destination is the caller's fault, not the stream's
    // Fail() returns false itself, so a caller can record the reason and return in one step. The
    // second call changes neither the kind nor the text.
    EXPECT_FALSE(reader.Fail(EReadFailure::Unsupported, "encoding 7"));
    EXPECT_FALSE(reader.Fail(EReadFailure::Malformed, "later"));
    EXPECT_EQ(reader.Failure(), EReadFailure::Unsupported);
    EXPECT_EQ(reader.Reason(), "encoding 7");
    // The bytes still there are no longer handed out, and the position shows where it stopped.
    EXPECT_FALSE(reader.ReadU32(word));
    EXPECT_TRUE(reader.Peek().empty());
    EXPECT_FALSE(reader.Skip(1));
    // Only ReadU16 moved the position; the refused calls left the four remaining bytes where they
    // were.
    EXPECT_EQ(reader.GetPosition(), 2u);
    // A null buffer with a length of 4 must fail the read and not be followed.
    MemoryDataReader empty(nullptr, 4);
    EXPECT_FALSE(empty.ReadU32(word));
}

TEST(DataReaderTest, PeekConsumeAndSkipWalkTheSameBytes)
{
    const std::array<std::uint8_t, 5> data = {1, 2, 3, 4, 5};
    MemoryDataReader reader(data.data(), 5);
    ASSERT_EQ(reader.Peek().size(), 5u);
    // Peek() alone does not move the position; Consume(2) does, so 3 is next. Skip(2) and one read
    // then use up the five bytes, and one more skip fails as Closed.
    reader.Consume(2);
    EXPECT_EQ(reader.Peek().front(), 3);
    EXPECT_TRUE(reader.Skip(2));
    std::uint8_t last = 0;
    EXPECT_TRUE(reader.ReadU8(last));
    EXPECT_EQ(last, 5);
    EXPECT_FALSE(reader.Skip(1));
    EXPECT_EQ(reader.Failure(), EReadFailure::Closed);
}

namespace
{
// A receive buffer on one end of a socket pair, without a connection manager.
class CPairReader : public SocketDataReader
{
public:
    using SocketDataReader::SocketDataReader;

protected:
    void OnRecv(long, int) override {}
};
} // namespace

// Reads never wait: nothing there is Waiting for the rest of the turn; a restore point keeps its bytes
// through a refill that has to grow the buffer, which grows only up to its bound.
TEST(DataReaderTest, ASocketReaderNeverWaitsAndGrowsOnlyToItsBound)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CPairReader reader(fds[0], 8, 32);
    std::uint8_t byte = 0;
    EXPECT_FALSE(reader.ReadU8(byte));
    EXPECT_TRUE(reader.Waiting());
    EXPECT_FALSE(reader.Failed());
    ASSERT_EQ(::write(fds[1], "abcdefghij", 10), 10);
    EXPECT_FALSE(reader.ReadU8(byte)) << "the turn that waited reads nothing more";

    char got[20] = {};
    reader.Resume();
    reader.SetRestorePoint();
    ASSERT_TRUE(reader.Read(got, 6));
    EXPECT_EQ(std::string(got, 6), "abcdef");
    EXPECT_FALSE(reader.Read(got, 20)); // 10 of the 26 bytes from the restore point are here
    EXPECT_TRUE(reader.Waiting());
    reader.GotoRestorePoint();

    ASSERT_EQ(::write(fds[1], "klmnopqrstuvwx", 14), 14);
    reader.Resume();
    ASSERT_TRUE(reader.Read(got, 20));
    EXPECT_EQ(std::string(got, 20), "abcdefghijklmnopqrst");
    EXPECT_GT(reader.GetCapacity(), 8u);
    EXPECT_LE(reader.GetCapacity(), 32u);

    EXPECT_FALSE(reader.Ensure(33)); // 4 bytes here, 33 asked for: above the bound
    EXPECT_EQ(reader.Failure(), EReadFailure::OverBound);
    EXPECT_LE(reader.GetCapacity(), 32u);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(DataReaderTest, ASocketReaderFailsClosedWhenThePeerHasClosed)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CPairReader reader(fds[0], 8, 32);
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    ::close(fds[1]);
    char got[3] = {};
    // The recv that brought the two bytes emptied the queue: the close is seen on the next turn.
    EXPECT_FALSE(reader.Read(got, 3));
    EXPECT_TRUE(reader.Waiting());
    reader.Resume();
    EXPECT_FALSE(reader.Read(got, 3));
    EXPECT_EQ(reader.Failure(), EReadFailure::Closed);
    EXPECT_FALSE(reader.Waiting());
    ::close(fds[0]);
}

// Each byte's arrival is the kernel's stamp of the refill that brought it, however late it is read;
// a byte still buffered from an older refill keeps that refill's.
TEST(DataReaderTest, ASocketReaderTellsWhenEachByteArrived)
{
    using Results::MonotonicNs;
    ORVA::Testing::CListener listener;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    int server = listener.Accept();
    ASSERT_GE(server, 0);
    CPairReader reader(client, 64, 64);
    // The kernel stamps packets from a moment after the machine's first socket asks for it.
    std::uint8_t byte = 0;
    for (int i = 0; i < 200 && !reader.LastArrivalStamped(); ++i)
    {
        ASSERT_TRUE(ORVA::Testing::WriteAll(server, std::string("W")));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reader.Resume();
        ASSERT_TRUE(reader.ReadU8(byte));
    }
    ASSERT_TRUE(reader.LastArrivalStamped());
    // Loopback delivers within microseconds: a few milliseconds of margin never flake.
    constexpr std::int64_t kMarginNs = 5'000'000;
    constexpr auto kLate = std::chrono::milliseconds(30);

    const std::int64_t firstSentNs = MonotonicNs();
    ASSERT_TRUE(ORVA::Testing::WriteAll(server, std::string("AB")));
    std::this_thread::sleep_for(kLate);
    reader.Resume();
    ASSERT_TRUE(reader.ReadU8(byte));
    const std::int64_t firstArrivedNs = reader.TakenArrivalNs();
    EXPECT_GE(firstArrivedNs, firstSentNs);
    EXPECT_LT(firstArrivedNs, firstSentNs + kMarginNs);
    EXPECT_TRUE(reader.LastArrivalStamped());
    EXPECT_GE(reader.LastReadNs() - reader.LastArrivalNs(),
              std::chrono::nanoseconds(kLate).count() - kMarginNs);

    const std::int64_t secondSentNs = MonotonicNs();
    ASSERT_TRUE(ORVA::Testing::WriteAll(server, std::string("CD")));
    std::this_thread::sleep_for(kLate);
    reader.Resume();
    ASSERT_TRUE(reader.Ensure(3)); // B, and C D from a second refill
    ASSERT_TRUE(reader.ReadU8(byte));
    EXPECT_EQ(byte, 'B');
    EXPECT_EQ(reader.TakenArrivalNs(), firstArrivedNs);
    char rest[2];
    ASSERT_TRUE(reader.Read(rest, 2));
    EXPECT_GE(reader.TakenArrivalNs(), secondSentNs);
    EXPECT_LT(reader.TakenArrivalNs(), secondSentNs + kMarginNs);
    ::close(client);
    ORVA::Testing::CloseFd(server);
}
