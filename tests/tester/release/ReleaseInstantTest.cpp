// The agreed release instant: every form a user may type, and the wait that never returns early.
#include "tester/release/ReleaseInstant.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Release;

namespace
{
// 2026-12-18T17:40:00Z
constexpr EpochMicros kBase = 1797615600LL * 1'000'000;

struct ValidCase
{
    const char* text;
    EpochMicros expected;
};

void PrintTo(const ValidCase& c, std::ostream* os)
{
    *os << c.text;
}

class ReleaseInstantValidTest : public testing::TestWithParam<ValidCase>
{
};

TEST_P(ReleaseInstantValidTest, Parses)
{
    std::string error;
    std::optional<EpochMicros> instant = ParseReleaseInstant(GetParam().text, error);
    ASSERT_TRUE(instant) << error;
    EXPECT_EQ(*instant, GetParam().expected) << FormatInstant(*instant);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReleaseInstantValidTest,
    testing::Values(ValidCase{"1797615600250", kBase + 250'000}, ValidCase{"2026-12-18T17:40:00Z", kBase},
                    ValidCase{"2026-12-18T17:40:00.250Z", kBase + 250'000},
                    ValidCase{"2026-12-18T17:40:00.5z", kBase + 500'000},
                    ValidCase{"2026-12-18T18:40:00+01:00", kBase},
                    ValidCase{"2026-12-18T12:10:00-0530", kBase},
                    // date --iso-8601=ns: a comma and nanoseconds, read to the microsecond.
                    ValidCase{"2026-12-18T17:40:00,123456789+00:00", kBase + 123'456},
                    ValidCase{"2026-12-18 17:40:00Z", kBase},
                    // Across a day and a leap day.
                    ValidCase{"2028-02-29T23:30:00-01:00", 1835483400LL * 1'000'000}));

TEST(ReleaseInstantTest, RefusesWhatIsNotAnInstantWithAClearError)
{
    struct Case
    {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"", "needs a time"},
        {"soon", "not YYYY-MM-DD"},
        {"2026-12-18T17:40:00", "needs a zone"},
        {"2026-12-18", "needs a time"},
        {"2026-13-01T00:00:00Z", "no such date"},
        {"2027-02-29T00:00:00Z", "no such date"},
        {"2026-12-18T24:00:00Z", "no such time"},
        {"2026-12-18T17:40:00.Z", "1 to 9 digits"},
        {"2026-12-18T17:40:00+25:00", "zone offset"},
        {"2026-12-18T17:40:00Z junk", "unexpected"},
        {"1797615600", "epoch seconds"},
        {"-1797615600250", "not YYYY-MM-DD"},
        {"99999999999999999999", "not a time"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        EXPECT_FALSE(ParseReleaseInstant(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
}

TEST(ReleaseInstantTest, AnInstantMustLieAheadWithinADay)
{
    std::string error;
    EXPECT_TRUE(CheckInstantAhead(kBase + 1000, kBase, error));
    EXPECT_FALSE(CheckInstantAhead(kBase, kBase, error));
    EXPECT_NE(error.find("has passed"), std::string::npos) << error;
    EXPECT_FALSE(CheckInstantAhead(kBase + 25LL * 3600 * 1'000'000, kBase, error));
    EXPECT_NE(error.find("more than a day"), std::string::npos) << error;
    EXPECT_EQ(FormatInstant(kBase + 250'000), "2026-12-18T17:40:00.250Z");
}

TEST(ReleaseInstantTest, WaitReturnsAtTheInstantNeverBefore)
{
    for (int delayMs : {0, 3, 30})
    {
        EpochMicros instant = WallClockNow() + delayMs * 1000;
        InstantWait wait = WaitUntilInstant(instant);
        EpochMicros after = WallClockNow();
        EXPECT_TRUE(wait.reached);
        EXPECT_EQ(wait.instant, instant);
        EXPECT_GE(wait.returnedAt, instant) << delayMs;
        EXPECT_GE(wait.SkewMicros(), 0);
        EXPECT_LE(wait.returnedAt, after);
    }
}

TEST(ReleaseInstantTest, PassedInstantReturnsAtOnceWithItsLateness)
{
    EpochMicros instant = WallClockNow() - 2'000'000;
    InstantWait wait = WaitUntilInstant(instant);
    EXPECT_TRUE(wait.reached);
    EXPECT_GE(wait.SkewMicros(), 2'000'000);
}

TEST(ReleaseInstantTest, StopEndsTheWaitUnreached)
{
    std::atomic<bool> stop = false;
    EpochMicros instant = WallClockNow() + 600LL * 1'000'000;
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stop = true;
        });
    InstantWait wait = WaitUntilInstant(instant, &stop);
    stopper.join();
    EXPECT_FALSE(wait.reached);
    EXPECT_LT(wait.returnedAt, instant);
}
} // namespace
