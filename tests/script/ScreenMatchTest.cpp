#include "common/script/ScreenMatch.h"

#include <gtest/gtest.h>

using namespace ORVA::Script;

TEST(ScreenMatch, ToleranceIsACountOrAShare)
{
    EXPECT_EQ(Tolerance::Parse("12")->pixels, 12);
    EXPECT_DOUBLE_EQ(Tolerance::Parse("1.5%")->share, 0.015);
    EXPECT_EQ(Tolerance::Parse("1.5%")->AllowedFor(1000), 15);
    for (const char* wrong : {"", "-1", "1.5", "x", "101%", "%", "3 "})
        EXPECT_FALSE(Tolerance::Parse(wrong)) << wrong;
}

TEST(ScreenMatch, ARegionMatchesWithinItsTolerance)
{
    QImage screen(40, 30, QImage::Format_RGB32);
    screen.fill(Qt::white);
    QImage reference(10, 10, QImage::Format_RGB32);
    reference.fill(Qt::white);
    reference.setPixel(0, 0, qRgb(0, 0, 0));
    // The screen's 16-bit form of the same colours matches too.
    const QImage screen16 = screen.convertToFormat(QImage::Format_RGB16);

    EXPECT_EQ(CountDifferingPixels(screen, reference, 5, 5), 1);
    EXPECT_EQ(CountDifferingPixels(screen16, reference, 5, 5), 1);
    EXPECT_FALSE(ScreenMatches(screen, reference, 5, 5, Tolerance{}));
    EXPECT_TRUE(ScreenMatches(screen, reference, 5, 5, Tolerance{1, 0.0}));
    EXPECT_TRUE(ScreenMatches(screen, reference, 5, 5, *Tolerance::Parse("1%")));
    screen.setPixel(5, 5, qRgb(0, 0, 0));
    EXPECT_TRUE(ScreenMatches(screen16, reference, 5, 5, Tolerance{}) ==
                false); // screen16 kept the old pixel
    EXPECT_TRUE(ScreenMatches(screen, reference, 5, 5, Tolerance{}));
    // A region that does not lie wholly on the screen never matches.
    EXPECT_FALSE(CountDifferingPixels(screen, reference, 31, 0));
    EXPECT_FALSE(CountDifferingPixels(screen, reference, -1, 0));
    EXPECT_FALSE(ScreenMatches(QImage(), reference, 0, 0, Tolerance{}));
}
