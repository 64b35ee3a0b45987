#include "common/results/Thumbnail.h"
#include "common/results/PhoneRecorder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace Results;

namespace
{
constexpr std::int64_t kMs = 1'000'000;

std::uint16_t To565(int r, int g, int b)
{
    return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// A picture of B G R X words from a function of the pixel's place.
struct Picture32
{
    Picture32(int w, int h, std::uint32_t (*colour)(int x, int y)) : width(w), height(h), words(w * h)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                words[y * w + x] = colour(x, y);
    }
    PictureView View() const
    {
        return {reinterpret_cast<const std::uint8_t*>(words.data()), width, height, width * 4, 32};
    }
    int width, height;
    std::vector<std::uint32_t> words;
};

std::uint32_t Rgb(int r, int g, int b)
{
    return static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}

Thumbnail Read(const ThumbnailRegion& region)
{
    Thumbnail thumbnail;
    EXPECT_TRUE(ReadThumbnail(region, thumbnail));
    return thumbnail;
}
} // namespace

// Each pixel is its 2 x 2 block's mean; an odd side's last row and column stand alone.
TEST(ThumbnailTest, HalvesByTheMeanOfEachBlock)
{
    // Columns alternate black and white, rows alternate red and blue in the green-free channels.
    const Picture32 picture(5, 3, [](int x, int y) { return Rgb(y % 2 ? 0 : 200, x % 2 ? 255 : 0, 100); });
    std::vector<std::uint16_t> out(kThumbnailMaxPixels);
    int width = 0, height = 0;
    ASSERT_TRUE(ScaleToThumbnail(picture.View(), out.data(), width, height));
    ASSERT_EQ(width, 3);
    ASSERT_EQ(height, 2);
    // Full blocks: red (200 + 0) / 2 = 100, green (0 + 255) / 2 = 127.5; the last column is green 0.
    EXPECT_EQ(out[0], To565(100, 128, 100));
    EXPECT_EQ(out[1], To565(100, 128, 100));
    EXPECT_EQ(out[2], To565(100, 0, 100));
    // The last row (row 2, red 200) stands alone.
    EXPECT_EQ(out[3], To565(200, 128, 100));
    EXPECT_EQ(out[5], To565(200, 0, 100));
}

// The three device layouts of one picture scale to the same thumbnail.
TEST(ThumbnailTest, EveryDeviceLayoutGivesTheSameThumbnail)
{
    // Colours that 5-6-5 holds exactly (as it widens them back), so the 16-bit form is the same picture.
    auto widen = [](int v, int bits) { return (v << (8 - bits)) | (v >> (2 * bits - 8)); };
    auto colour = [&](int x, int y) {
        return std::array<int, 3>{widen(x * 3, 5), widen(y * 9, 6), widen(17, 5)};
    };
    constexpr int kW = 8, kH = 6;
    std::vector<std::uint8_t> bits32(kW * kH * 4), bits24(kW * kH * 3), bits16(kW * kH * 2);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
        {
            const auto [r, g, b] = colour(x, y);
            const int i = y * kW + x;
            bits32[4 * i] = bits24[3 * i] = static_cast<std::uint8_t>(b);
            bits32[4 * i + 1] = bits24[3 * i + 1] = static_cast<std::uint8_t>(g);
            bits32[4 * i + 2] = bits24[3 * i + 2] = static_cast<std::uint8_t>(r);
            const std::uint16_t w = To565(r, g, b);
            bits16[2 * i] = static_cast<std::uint8_t>(w & 0xFF);
            bits16[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        }
    std::vector<std::uint16_t> expected(kThumbnailMaxPixels), out(kThumbnailMaxPixels);
    int width = 0, height = 0;
    ASSERT_TRUE(ScaleToThumbnail({bits32.data(), kW, kH, kW * 4, 32}, expected.data(), width, height));
    for (const PictureView view :
         {PictureView{bits24.data(), kW, kH, kW * 3, 24}, PictureView{bits16.data(), kW, kH, kW * 2, 16}})
    {
        ASSERT_TRUE(ScaleToThumbnail(view, out.data(), width, height));
        for (int i = 0; i < width * height; ++i)
            EXPECT_EQ(out[i], expected[i]) << view.bitsPerPixel << " bits, pixel " << i;
    }
    EXPECT_FALSE(ScaleToThumbnail({bits32.data(), kW, kH, kW * 4, 8}, out.data(), width, height));
    EXPECT_FALSE(ScaleToThumbnail({bits32.data(), kW, kH, kW * 2, 32}, out.data(), width, height));
}

// Twice a second at most, and the last picture is always published in the end.
TEST(ThumbnailTest, PublishesAtMostTwiceASecondAndTheLastPictureWhenDue)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::CreatePrivate(1);
    ThumbnailRegion& region = area->Thumbnail(0);
    CThumbnailWriter writer(&region);
    Thumbnail none;
    EXPECT_FALSE(ReadThumbnail(region, none));

    const Picture32 red(240, 255, [](int, int) { return Rgb(255, 0, 0); });
    const Picture32 blue(240, 255, [](int, int) { return Rgb(0, 0, 255); });
    const std::int64_t t0 = 1000 * kMs;
    EXPECT_EQ(writer.PictureShown(red.View(), t0), 0);
    Thumbnail first = Read(region);
    EXPECT_EQ(first.published, 1u);
    EXPECT_EQ(first.width, 120);
    EXPECT_EQ(first.height, 128);
    EXPECT_EQ(first.sourceWidth, 240);
    EXPECT_EQ(first.sourceHeight, 255);
    EXPECT_EQ(first.pixels.front(), To565(255, 0, 0));

    // Sooner than half a second: kept, with the time until it is due.
    EXPECT_EQ(writer.PictureShown(blue.View(), t0 + 100 * kMs), 400 * kMs);
    EXPECT_EQ(Read(region).pixels.front(), To565(255, 0, 0));
    EXPECT_EQ(writer.PublishDue(t0 + 499 * kMs), 1 * kMs);
    EXPECT_EQ(writer.PublishDue(t0 + 500 * kMs), 0);
    const Thumbnail second = Read(region);
    EXPECT_EQ(second.published, 2u);
    EXPECT_EQ(second.pixels.back(), To565(0, 0, 255));
    EXPECT_FALSE(writer.HasPending());
    EXPECT_EQ(writer.PublishDue(t0 + 2000 * kMs), 0);
    EXPECT_EQ(Read(region).published, 2u);
}

// A reader racing the writer sees whole pictures only: every pixel of a read is of one picture.
TEST(ThumbnailTest, AReaderRacingTheWriterNeverSeesATornPicture)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::CreatePrivate(1);
    ThumbnailRegion& region = area->Thumbnail(0);
    const Picture32 white(320, 320, [](int, int) { return Rgb(255, 255, 255); });
    const Picture32 black(320, 320, [](int, int) { return Rgb(0, 0, 0); });
    std::atomic<bool> stop{false};
    std::thread phone(
        [&]
        {
            CThumbnailWriter writer(&region);
            std::int64_t now = kMs;
            for (int i = 0; i < 1000000 && !stop.load(); ++i, now += kThumbnailIntervalNs)
                writer.PictureShown(i % 2 ? white.View() : black.View(), now);
        });
    int whole = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    Thumbnail read;
    while (region.published.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < end; ++i)
    {
        if (!ReadThumbnail(region, read))
            continue;
        ASSERT_EQ(read.pixels.size(), 160u * 160u);
        const std::uint16_t firstPixel = read.pixels.front();
        for (std::uint16_t pixel : read.pixels)
            ASSERT_EQ(pixel, firstPixel) << "a torn picture after " << whole << " whole ones";
        ++whole;
    }
    stop = true;
    phone.join();
    EXPECT_GT(whole, 0);
}

// The tester's area has a region per phone after the slots; a phone in another process writes its
// own and the tester's mapping reads it, beside the neighbours that stay empty.
TEST(ThumbnailTest, AChildPhoneWritesItsRegionOfTheTestersArea)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(3);
    ASSERT_TRUE(area);
    const AreaHeader& header = area->Header();
    EXPECT_EQ(header.version, kAreaVersion);
    EXPECT_EQ(header.thumbnailOffset, kHeaderBytes + 3 * kSlotBytes);
    EXPECT_EQ(header.thumbnailBytes, kThumbnailRegionBytes);
    EXPECT_EQ(header.thumbnailMaxWidth, kThumbnailMaxWidth);
    const pid_t child = fork();
    if (child == 0)
    {
        CPhoneRecorder& phone = CPhoneRecorder::Get();
        phone.AttachTo(CResultsArea::Open(area->GetName()), 2);
        CThumbnailWriter writer(phone.Thumbnail());
        const Picture32 green(320, 240, [](int, int) { return Rgb(0, 255, 0); });
        writer.PictureShown(green.View(), MonotonicNs());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const Thumbnail thumbnail = Read(area->Thumbnail(1));
    EXPECT_EQ(thumbnail.width, 160);
    EXPECT_EQ(thumbnail.height, 120);
    EXPECT_EQ(thumbnail.pixels.at(160 * 120 - 1), To565(0, 255, 0));
    Thumbnail none;
    EXPECT_FALSE(ReadThumbnail(area->Thumbnail(0), none));
    EXPECT_FALSE(ReadThumbnail(area->Thumbnail(2), none));
    EXPECT_EQ(area->Slot(2).pid.load(), 0);
}

// Scaling only the changed areas again gives the thumbnail a whole scaling gives, odd sides and areas
// at odd places and at the edges included.
TEST(ThumbnailTest, ChangedAreasScaleToTheSameThumbnailAsTheWholePicture)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::CreatePrivate(2);
    CThumbnailWriter partial(&area->Thumbnail(0));
    CThumbnailWriter whole(&area->Thumbnail(1));
    Picture32 picture(41, 27, [](int x, int y) { return Rgb(x * 6, y * 9, (x * y) % 256); });
    std::int64_t now = 1000 * kMs;
    partial.PictureShown(picture.View(), now);
    const std::vector<std::vector<PictureArea>> rounds = {
        {{3, 5, 1, 1}},                   // one pixel at odd coordinates
        {{0, 0, 41, 1}, {40, 0, 1, 27}},  // the top row and the odd last column
        {{7, 26, 9, 1}, {11, 2, 30, 13}}, // the odd last row, and one reaching the right edge
        {{-4, -4, 60, 60}},               // beyond the picture: cut to it
    };
    int round = 1;
    for (const auto& changed : rounds)
    {
        for (const PictureArea& a : changed)
            for (int y = std::max(a.y, 0); y < std::min(a.y + a.height, picture.height); ++y)
                for (int x = std::max(a.x, 0); x < std::min(a.x + a.width, picture.width); ++x)
                    picture.words[y * picture.width + x] =
                        Rgb((x * 31 + round * 50) % 256, y * 3, round * 40);
        now += 1000 * kMs; // each one due at once
        partial.PictureChanged(picture.View(), changed, now);
        whole.PictureShown(picture.View(), now);
        const Thumbnail a = Read(area->Thumbnail(0)), b = Read(area->Thumbnail(1));
        EXPECT_EQ(a.width, 21);
        EXPECT_EQ(a.height, 14);
        EXPECT_EQ(a.pixels, b.pixels) << "round " << round;
        ++round;
    }
    // Other sides: scaled whole.
    const Picture32 larger(60, 40, [](int x, int) { return Rgb(x, 0, 0); });
    const PictureArea one{0, 0, 1, 1};
    partial.PictureChanged(larger.View(), std::span(&one, 1), now + 1000 * kMs);
    EXPECT_EQ(Read(area->Thumbnail(0)).width, 30);
}
