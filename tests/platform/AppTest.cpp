/*
 * Checks the helpers that work on the whole process: choice of the Qt platform plugin, executable
 * folder, stored headless choice and snapshot path, tick counts, sleep and random numbers. Their
 * state outlives a single test, so the environment variables are put back by a guard and the
 * stored values are cleared at the end of their test.
 */
#include "platform/App.h"
#include "platform/Clock.h"

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <filesystem>

namespace
{
// Restores one environment variable when it goes.
class CEnvGuard
{
public:
    explicit CEnvGuard(const char* name)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name))
    {
    }
    ~CEnvGuard()
    {
        // qgetenv() gives an empty array both for an unset and for an empty variable, so the
        // separate flag decides between setting it again and removing it.
        if (m_had)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_value;
};

TEST(AppTest, SelectQtPlatformPicksOffscreenWithoutDisplayOrWhenForced)
{
    CEnvGuard qpa("QT_QPA_PLATFORM"), display("DISPLAY"), wayland("WAYLAND_DISPLAY");
    qunsetenv("QT_QPA_PLATFORM");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    platform::SelectQtPlatform(false);
    EXPECT_EQ(qgetenv("QT_QPA_PLATFORM"), "offscreen");
    EXPECT_TRUE(platform::IsHeadless());

    qunsetenv("QT_QPA_PLATFORM");
    qputenv("DISPLAY", ":99");
    platform::SelectQtPlatform(false);
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_QPA_PLATFORM"));
    EXPECT_FALSE(platform::IsHeadless());

    // DISPLAY is still :99 here, so offscreen can only come from the force argument.
    platform::SelectQtPlatform(true);
    EXPECT_EQ(qgetenv("QT_QPA_PLATFORM"), "offscreen");
    EXPECT_TRUE(platform::IsHeadless());
}

TEST(AppTest, ExecutableDirIsTheTestsFolder)
{
    const std::string dir = platform::GetExecutableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical(ORVA_TEST_DIR));
}

TEST(AppTest, HeadlessChoiceAndSnapshotPathAreKept)
{
    platform::SetHeadlessChoice(3);
    EXPECT_EQ(platform::GetHeadlessChoice(), 3);
    platform::SetHeadlessChoice(std::nullopt);
    EXPECT_FALSE(platform::GetHeadlessChoice().has_value());
    platform::SetSnapshotPath("/tmp/x.png");
    EXPECT_EQ(platform::GetSnapshotPath(), "/tmp/x.png");
    platform::SetSnapshotPath({});
}

TEST(ClockTest, MonotonicTicksAndSleepWaitsAtLeastItsTime)
{
    const std::uint64_t start = GetTickCount64();
    Sleep(20);
    const std::uint64_t end = GetTickCount64();
    EXPECT_GE(end - start, 20u);
    // The 32-bit tick is the low half of the same clock.
    const DWORD low = GetTickCount();
    // Unsigned subtraction stays right when the low half wraps between the two reads: 0x00000005 -
    // 0xFFFFFFFF gives 6.
    EXPECT_LT(static_cast<DWORD>(low - static_cast<DWORD>(end)), 60000u);
}

TEST(ClockTest, RandomIsTheClassicSequence)
{
    CRandom random(1);
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int value : expected)
        EXPECT_EQ(random.Next(), value);
    SeedRandom(1);
    EXPECT_EQ(NextRandom(), 41);
    // The largest seed must still give values of 15 bits, 0 to 32767.
    CRandom wide(0xFFFFFFFFu);
    for (int i = 0; i < 1000; ++i)
    {
        const int v = wide.Next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}
} // namespace
