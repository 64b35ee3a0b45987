/*
 * Runs hand-built, truncated and random Hextile streams through HextileDecoder and, in most tests,
 * also through the plain ReferenceHextileDecode, whose pixels and verdict must be the same.
 * HextileWriter composes the fixed streams, and DecodeBoth decodes them twice and hands back the
 * frame, which PixelAt then probes at chosen points. The expected colours rest on state that
 * passes from tile to tile, so the order in which tiles are written matters. The last test checks
 * RawDecoder on its own with a table of sizes and short inputs.
 */
#include "HextileFixtures.h"
#include "tests/support/ReferenceHextileDecoder.h"

#include "plugin/base/Settings.h"
#include "plugin/rfb/HextileDecoder.h"
#include "plugin/rfb/RawDecoder.h"

#include <gtest/gtest.h>

#include <random>

using namespace ORVA;
using namespace ORVA::Testing;

namespace
{
// Two bytes a pixel with the high byte first, as Format16 declares: F8 00 sets the five red bits,
// 07 E0 the six green ones and 00 1F the five blue ones.
const Bytes kRed = {0xF8, 0x00}, kGreen = {0x07, 0xE0}, kBlue = {0x00, 0x1F}, kWhite = {0xFF, 0xFF};

class HextileDecoderTest : public ::testing::Test
{
protected:
    void SetUp() override { SetDeviceTypeCode(3815); }

    // Decodes with the fast decoder and the plain reference; both must agree and use every byte.
    Bytes DecodeBoth(const Bytes& data, std::uint16_t w, std::uint16_t h,
                     const RFBPixelFormat& f = Format16())
    {
        // Each decoder needs its own reader, because reading moves the position. The checks are
        // EXPECTs, so a failed decode still returns its frame; PixelAt then throws through at()
        // instead of reading past a short buffer.
        Bytes fast, plain;
        MemoryDataReader r1(data.data(), static_cast<std::uint32_t>(data.size()));
        MemoryDataReader r2(data.data(), static_cast<std::uint32_t>(data.size()));
        EXPECT_TRUE(HextileDecoder(f, 3815).Decode(r1, fast, w, h, 0, 0));
        EXPECT_TRUE(ReferenceHextileDecode(r2, plain, f, w, h));
        EXPECT_EQ(fast, plain);
        // A stream with a byte too many fails here, even if the picture came out right.
        EXPECT_EQ(r1.GetPosition(), data.size());
        return fast;
    }
    static Bytes PixelAt(const Bytes& frame, unsigned w, unsigned x, unsigned y)
    {
        // Rows follow each other without padding at two bytes a pixel, so this helper fits 16-bit
        // frames only. In a frame 20 wide, pixel (15, 19) starts at byte (19 * 20 + 15) * 2 = 790.
        const std::size_t o = (std::size_t{y} * w + x) * 2;
        return {frame.at(o), frame.at(o + 1)};
    }
};

TEST_F(HextileDecoderTest, TwentyByTwentyHasFourTilesInOrder)
{
    // Raw tiles of distinct colours, sized 16x16, 4x16, 16x4, 4x4: a wrong order or size misreads them.
    HextileWriter w;
    w.Raw(Repeat(kRed, 256)).Raw(Repeat(kGreen, 64)).Raw(Repeat(kBlue, 64)).Raw(Repeat(kWhite, 16));
    const Bytes frame = DecodeBoth(w.Get(), 20, 20);
    ASSERT_EQ(frame.size(), 20u * 20 * 2);
    // The probes lie on both sides of the tile borders at x = 16 and y = 16, where a tile placed
    // or sized wrongly shows first.
    EXPECT_EQ(PixelAt(frame, 20, 15, 15), kRed);
    EXPECT_EQ(PixelAt(frame, 20, 16, 0), kGreen);
    EXPECT_EQ(PixelAt(frame, 20, 19, 15), kGreen);
    EXPECT_EQ(PixelAt(frame, 20, 0, 16), kBlue);
    EXPECT_EQ(PixelAt(frame, 20, 15, 19), kBlue);
    EXPECT_EQ(PixelAt(frame, 20, 16, 16), kWhite);
    EXPECT_EQ(PixelAt(frame, 20, 19, 19), kWhite);
}

TEST_F(HextileDecoderTest, BackgroundIsCarriedAndStartsAtZero)
{
    // Tile(0) is a lone subencoding byte. The first tile has no background to inherit and must
    // come out as zero bytes; the third must inherit red from the second.
    HextileWriter w;
    w.Tile(0).Tile(kHextileBackgroundSpecified, kRed).Tile(0);
    const Bytes frame = DecodeBoth(w.Get(), 48, 16);
    EXPECT_EQ(PixelAt(frame, 48, 5, 5), (Bytes{0, 0}));
    EXPECT_EQ(PixelAt(frame, 48, 20, 5), kRed);
    EXPECT_EQ(PixelAt(frame, 48, 40, 5), kRed);
}

TEST_F(HextileDecoderTest, SubrectPositionAndSizeInSecondTile)
{
    // High nibble is x or width - 1, low nibble y or height - 1. 0x21 puts the subrectangle at (2,
    // 1) of its tile and 0x10 makes it 2 wide and 1 high. The second tile begins at x = 16, so
    // pixels 18 and 19 of row 1 turn red, and the others keep the blue carried over from the first
    // tile.
    HextileWriter w;
    w.Tile(kHextileBackgroundSpecified, kBlue)
        .Tile(kHextileForegroundSpecified | kHextileAnySubrects, {}, kRed, {{0x21, 0x10}});
    const Bytes frame = DecodeBoth(w.Get(), 20, 16);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 16; x < 20; ++x)
            EXPECT_EQ(PixelAt(frame, 20, x, y), (x >= 18 && y == 1) ? kRed : kBlue) << x << "," << y;
}

TEST_F(HextileDecoderTest, ColouredSubrectsDoNotChangeTheForeground)
{
    // The first tile sets a green foreground but draws its one-pixel subrectangle in its own red.
    // The second tile sends no colours at all: its subrectangle must be green, not the red drawn
    // last, on the inherited blue.
    HextileWriter w;
    w.Tile(kHextileBackgroundSpecified | kHextileForegroundSpecified | kHextileAnySubrects |
               kHextileSubrectsColoured,
           kBlue, kGreen, {{0x00, 0x00, kRed}})
        .Tile(kHextileAnySubrects, {}, {}, {{0x00, 0x00}});
    const Bytes frame = DecodeBoth(w.Get(), 32, 16);
    EXPECT_EQ(PixelAt(frame, 32, 0, 0), kRed);
    EXPECT_EQ(PixelAt(frame, 32, 16, 0), kGreen);
    EXPECT_EQ(PixelAt(frame, 32, 17, 0), kBlue);
}

TEST_F(HextileDecoderTest, SubrectsOutsideTheirTileAreClipped)
{
    // A 4 x 4 tile whose subrectangles start inside and run out, or start outside it entirely.
    HextileWriter w;
    // 0xFF asks for 16 x 16 pixels. From (2, 2) only 2 x 2 of them fit; (15, 0) and (0, 15) lie
    // right of and below the 4 x 4 tile and must draw nothing, neither in the next row nor past
    // the buffer.
    w.Tile(kHextileBackgroundSpecified | kHextileForegroundSpecified | kHextileAnySubrects, kBlue, kRed,
           {{0x22, 0xFF}, {0xF0, 0xFF}, {0x0F, 0xFF}});
    const Bytes frame = DecodeBoth(w.Get(), 4, 4);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 4; ++x)
            EXPECT_EQ(PixelAt(frame, 4, x, y), (x >= 2 && y >= 2) ? kRed : kBlue);
}

TEST_F(HextileDecoderTest, FullScreenGivesOneFrameOfPixels)
{
    HextileWriter w;
    w.Tile(kHextileBackgroundSpecified, kWhite);
    // 240 pixels make 15 columns and 255 make 16 rows, the last one 15 high. The first tile is
    // already written, so the loop starts at 1 and adds the other 239, which all inherit its
    // white.
    for (int i = 1; i < 15 * 16; ++i)
        w.Tile(0);
    const Bytes frame = DecodeBoth(w.Get(), 240, 255);
    EXPECT_EQ(frame.size(), 122400u);
    EXPECT_EQ(frame, Repeat(kWhite, 240 * 255));
}

TEST_F(HextileDecoderTest, PixelSizes)
{
    // 8, 24 and 32 bits decode alike; other depths are refused rather than decoded as nothing.
    for (std::uint8_t bits : {8, 24, 32})
    {
        const unsigned b = bits / 8u;
        HextileWriter w;
        // 0x11 with size 0x00 is the single pixel (1, 1), the fifth of nine, so its bytes begin at
        // 4 * b. Probing one byte of it is enough here, as DecodeBoth has compared the whole frame
        // with the reference.
        w.Tile(kHextileBackgroundSpecified | kHextileForegroundSpecified | kHextileAnySubrects,
               Bytes(b, 0x11), Bytes(b, 0x22), {{0x11, 0x00}});
        const Bytes frame = DecodeBoth(w.Get(), 3, 3, FormatBits(bits));
        ASSERT_EQ(frame.size(), 9u * b);
        EXPECT_EQ(frame[(1 * 3 + 1) * b], 0x22);
        EXPECT_EQ(frame[0], 0x11);
    }
    for (std::uint8_t bits : {0, 4, 12, 40})
    {
        // A lone zero subencoding completes a 1 x 1 frame without any pixel bytes, so the input
        // does not run out and the refusal has to come from the pixel size.
        const Bytes data = HextileWriter().Tile(0).Get();
        MemoryDataReader reader(data.data(), static_cast<std::uint32_t>(data.size()));
        Bytes out;
        EXPECT_FALSE(HextileDecoder(FormatBits(bits), 3815).Decode(reader, out, 1, 1, 0, 0)) << int(bits);
    }
}

TEST_F(HextileDecoderTest, DeviceTypeChoosesTheDecoding)
{
    const Bytes data = HextileWriter().Tile(kHextileBackgroundSpecified, kRed).Get();
    // The global code stays at 3815 from SetUp for all three decodes; just the constructor
    // argument changes. Types 3815 and 4700 must read the same tile alike, and 1234 must be
    // refused although its data is complete.
    for (int type : {3815, 4700})
    {
        MemoryDataReader reader(data.data(), static_cast<std::uint32_t>(data.size()));
        Bytes out;
        EXPECT_TRUE(HextileDecoder(Format16(), type).Decode(reader, out, 2, 2, 0, 0));
        EXPECT_EQ(out, Repeat(kRed, 4));
    }
    MemoryDataReader reader(data.data(), static_cast<std::uint32_t>(data.size()));
    Bytes out;
    EXPECT_FALSE(HextileDecoder(Format16(), 1234).Decode(reader, out, 2, 2, 0, 0));
}

TEST_F(HextileDecoderTest, TruncatedDataFailsAndLeavesTheOutput)
{
    // The tiles take 1 + 512, then 1 + 2 + 2 + 1 + 2 * 4 = 14, then 1 byte: 528 in all. A cut at
    // 527 lacks just the last tile's subencoding, so a decoder that stops checking once the pixels
    // are in would wrongly succeed.
    HextileWriter w;
    w.Raw(Repeat(kRed, 256))
        .Tile(kHextileBackgroundSpecified | kHextileForegroundSpecified | kHextileAnySubrects |
                  kHextileSubrectsColoured,
              kBlue, kGreen, {{0x00, 0x11, kRed}, {0x22, 0x11, kRed}})
        .Tile(0);
    const Bytes& data = w.Get();
    // Every cut of the stream fails, also right after a tile that needs no further bytes.
    for (std::size_t cut = 0; cut < data.size(); ++cut)
    {
        for (bool prefilled : {false, true})
        {
            // Starting both empty and with three old bytes shows that a failed decode neither
            // clears the output nor leaves half a frame in it.
            Bytes fast = prefilled ? Bytes{1, 2, 3} : Bytes{}, plain = fast;
            // The buffer stays whole and only the length told to the reader shrinks.
            MemoryDataReader r1(data.data(), static_cast<std::uint32_t>(cut));
            MemoryDataReader r2(data.data(), static_cast<std::uint32_t>(cut));
            EXPECT_FALSE(HextileDecoder(Format16(), 3815).Decode(r1, fast, 48, 16, 0, 0)) << cut;
            EXPECT_FALSE(ReferenceHextileDecode(r2, plain, Format16(), 48, 16)) << cut;
            EXPECT_EQ(fast, prefilled ? (Bytes{1, 2, 3}) : Bytes{});
            EXPECT_EQ(plain, fast);
        }
    }
}

TEST_F(HextileDecoderTest, RandomStreamsMatchThePlainDecoder)
{
    // The fixed seed and plain remainders, with no library distribution, give the same 300 streams
    // on each run, so a reported round number is enough to find a failure again.
    std::mt19937 rng(12345);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    for (int round = 0; round < 300; ++round)
    {
        const std::uint8_t bits = std::array<std::uint8_t, 4>{8, 16, 24, 32}[pick(4)];
        const unsigned b = bits / 8u;
        const auto width = static_cast<std::uint16_t>(1 + pick(70)),
                   height = static_cast<std::uint16_t>(1 + pick(50));
        auto colour = [&]
        {
            Bytes c(b);
            for (auto& x : c)
                x = static_cast<std::uint8_t>(rng());
            return c;
        };
        Bytes data;
        // Rounded up, since a partly filled tile is sent too: a width of 33 gives 48 / 16 = 3
        // columns.
        const unsigned tiles = ((width + 15) / 16) * ((height + 15) / 16);
        for (unsigned t = 0; t < tiles; ++t)
        {
            // Five flag bits in any mix. Raw is tested first below, so with it set the other flags
            // add no bytes.
            const auto subencoding = static_cast<std::uint8_t>(pick(32));
            data.push_back(subencoding);
            if (subencoding & kHextileRaw)
            {
                // Tile sizes are re-derived by the decoder; overshoot is harmless: the next tile
                // then reads garbage, which both decoders must treat alike.
                const Bytes pixels = Repeat(colour(), 256);
                data.insert(data.end(), pixels.begin(), pixels.begin() + pick(257) * b);
                continue;
            }
            if (subencoding & kHextileBackgroundSpecified)
                for (auto x : colour())
                    data.push_back(x);
            if (subencoding & kHextileForegroundSpecified)
                for (auto x : colour())
                    data.push_back(x);
            if (subencoding & kHextileAnySubrects)
            {
                // One tile in six may get up to 255 subrectangles, the most a count byte can hold;
                // the others get at most 7, which keeps the streams short.
                const unsigned count = pick(6) == 0 ? pick(256) : pick(8);
                data.push_back(static_cast<std::uint8_t>(count));
                for (unsigned i = 0; i < count; ++i)
                {
                    if (subencoding & kHextileSubrectsColoured)
                        for (auto x : colour())
                            data.push_back(x);
                    data.push_back(static_cast<std::uint8_t>(rng()));
                    data.push_back(static_cast<std::uint8_t>(rng()));
                }
            }
        }
        Bytes fast, plain;
        MemoryDataReader r1(data.data(), static_cast<std::uint32_t>(data.size()));
        MemoryDataReader r2(data.data(), static_cast<std::uint32_t>(data.size()));
        // A random stream may be too short or too long for its size, so success is not demanded,
        // only agreement; DecodeBoth would insist on both success and full use of the data.
        const bool okFast = HextileDecoder(FormatBits(bits), 3815).Decode(r1, fast, width, height, 0, 0);
        const bool okPlain = ReferenceHextileDecode(r2, plain, FormatBits(bits), width, height);
        ASSERT_EQ(okFast, okPlain) << "round " << round;
        ASSERT_EQ(fast, plain) << "round " << round;
        // Positions count only after success, since how far a decoder reads before it gives up is
        // its own affair.
        if (okFast)
        {
            ASSERT_EQ(r1.GetPosition(), r2.GetPosition()) << "round " << round;
        }
    }
}

TEST(RawDecoderTest, SizesAndFailures)
{
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case
    {
        std::uint8_t bits;
        std::uint16_t w, h;
        std::uint32_t available;
        bool ok;
        std::size_t size;
    } cases[] = {
        {16, 2, 2, 9, true, 8},   {8, 3, 3, 9, true, 9},   {32, 1, 2, 9, true, 8},
        {16, 0, 10, 9, false, 1}, // an empty rectangle fails at once, output untouched
        {0, 2, 2, 9, false, 1},   {16, 3, 2, 9, false, 0}, // a short read empties the output
    };
    for (const Case& c : cases)
    {
        MemoryDataReader reader(data.data(), c.available);
        // One byte is put in beforehand so that the table can tell an output left alone (size 1)
        // from one that was emptied (size 0). The 3 x 2 case needs 12 bytes and has 9.
        Bytes out = {0xAA};
        EXPECT_EQ(RawDecoder(FormatBits(c.bits)).Decode(reader, out, c.w, c.h, 7, 7), c.ok) << int(c.bits);
        EXPECT_EQ(out.size(), c.size);
        if (c.ok)
        {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        }
    }
}
} // namespace
