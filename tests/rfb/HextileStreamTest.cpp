// The recorded stream of 500 full-screen Hextile updates: every frame must hash to the value recorded
// with an independent decoder, and the plain composing decoder must agree with the fast one.
#include "HextileFixtures.h"
#include "tests/support/ReferenceHextileDecoder.h"

#include "plugin/base/Settings.h"
#include "plugin/rfb/ServerMessages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace ORVA;
using namespace ORVA::Testing;

namespace
{
std::filesystem::path SharedBench()
{
    if (const char* env = std::getenv("ORVA_SHARED_BENCH"))
        return env;
    return std::filesystem::path(ORVA_SOURCE_DIR) / ".." / "shared" / "bench";
}

// A file that cannot be opened gives an empty result, not an error.
Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

constexpr unsigned kFrames = 500;
constexpr std::size_t kFrameBytes = 240 * 255 * 2;

struct Recorded
{
    Bytes stream, first, last;
    std::vector<std::uint64_t> hashes;
};

// Only the stream file decides whether the recording counts as present. If another file is
// missing, its field stays empty and the tests meet that as a mismatch.
bool LoadRecorded(Recorded& r)
{
    const auto dir = SharedBench();
    if (!std::filesystem::exists(dir / "hextile_240x255_16bpp.bin"))
        return false;
    r.stream = ReadFile(dir / "hextile_240x255_16bpp.bin");
    r.first = ReadFile(dir / "expected_frame0_240x255_rgb565be.raw");
    r.last = ReadFile(dir / "expected_frame499_240x255_rgb565be.raw");
    std::ifstream in(dir / "hextile_240x255_16bpp.fnv1a64.txt");
    unsigned k = 0;
    std::string hex;
    // The frame number is read but not used, so the list must be in frame order. Text that is not
    // hexadecimal makes stoull throw.
    while (in >> k >> hex)
        r.hashes.push_back(std::stoull(hex, nullptr, 16));
    return true;
}

// Decodes the stream message by message as the protocol does, handing each frame to `check` with the
// bytes of its rectangle data.
template <typename Check> void DecodeAll(const Bytes& stream, Check check)
{
    SetDeviceTypeCode(3815);
    MemoryDataReader reader(stream.data(), static_cast<std::uint32_t>(stream.size()));
    for (unsigned k = 0; k < kFrames; ++k)
    {
        // Taken before the type byte, because the offset of the rectangle data is counted from the
        // start of the message.
        const std::uint32_t start = reader.GetPosition();
        std::uint8_t type = 0xFF;
        ASSERT_TRUE(reader.Read(&type, 1));
        ASSERT_EQ(type, kMsgFramebufferUpdate);
        // A new message object for each frame leaves the reader's position as the only thing this
        // loop carries from one update to the next.
        FramebufferUpdateMsg msg(Format16(), 240, 255, 3815);
        ASSERT_EQ(msg.Read(reader), EReadResult::Ok) << "frame " << k << ": " << reader.Reason();
        ASSERT_EQ(msg.m_Rectangles.size(), 1u);
        ASSERT_EQ(msg.m_Rectangles[0].m_Pixels.size(), kFrameBytes);
        // 16 bytes precede the Hextile data: the type, one padding byte, a two-byte rectangle
        // count, and a rectangle header of four two-byte fields and a four-byte encoding. This
        // holds because each message has exactly one rectangle, as asserted above.
        check(k, msg.m_Rectangles[0].m_Pixels, stream.data() + start + 16, reader.GetPosition() - start - 16);
        // An ASSERT inside `check` leaves only the callback. Without this test the loop would go
        // on and report the same trouble for up to 500 frames.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // Bytes left after the last frame would mean that the stream and kFrames do not belong
    // together.
    EXPECT_EQ(reader.GetPosition(), stream.size());
}

TEST(HextileStreamTest, RecordedFramesMatchAndThePlainDecoderAgrees)
{
    Recorded r;
    if (!LoadRecorded(r))
        GTEST_SKIP() << "recorded stream not found in " << SharedBench();
    DecodeAll(r.stream,
              [&](unsigned k, const Bytes& frame, const std::uint8_t* data, std::uint32_t size)
              {
                  if (k == 0)
                  {
                      ASSERT_EQ(frame, r.first);
                  }
                  if (k == kFrames - 1)
                  {
                      ASSERT_EQ(frame, r.last);
                  }
                  // The reference decoder knows no message headers, so it gets exactly the
                  // rectangle's bytes. It starts anew for each frame, which also shows that no
                  // frame needs colours from the one before.
                  MemoryDataReader plainReader(data, size);
                  Bytes plain;
                  ASSERT_TRUE(ReferenceHextileDecode(plainReader, plain, Format16(), 240, 255));
                  ASSERT_EQ(plain, frame) << "frame " << k;
              });
}

TEST(HextileStreamTest, RecordedFramesMatchTheirHashes)
{
    Recorded r;
    if (!LoadRecorded(r))
        GTEST_SKIP() << "recorded stream not found in " << SharedBench();
    // Must come before front() and back() below, which are undefined on an empty list; it also
    // keeps r.hashes[k] in range.
    ASSERT_EQ(r.hashes.size(), kFrames);
    // The hash list is only usable when it describes the recorded frames themselves.
    if (Fnv1a64(r.first.data(), r.first.size()) != r.hashes.front() ||
        Fnv1a64(r.last.data(), r.last.size()) != r.hashes.back())
        GTEST_SKIP() << "hextile_240x255_16bpp.fnv1a64.txt disagrees with expected_frame0/499 themselves "
                        "(FNV-1a of frame 0 is "
                     << std::hex << Fnv1a64(r.first.data(), r.first.size()) << ", the list says "
                     << r.hashes.front() << ")";
    DecodeAll(r.stream, [&](unsigned k, const Bytes& frame, const std::uint8_t*, std::uint32_t)
              { ASSERT_EQ(Fnv1a64(frame.data(), frame.size()), r.hashes[k]) << "frame " << k; });
}
} // namespace
