/*
 * Pins down the exact text LogLine writes by sending stderr to a temporary file through
 * CStderrCapture and comparing what Text() reads back. The program name and phone index are state
 * shared by the whole process, so each test sets the name it expects before logging. Text() also
 * restores stderr, so it is called after the last line a test wants to see.
 */
#include "platform/Log.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
TEST(LogTest, OneLineWithProgramAndPid)
{
    SetLogProgramName("tester");
    platformtest::CStderrCapture capture;
    LogLine("value %d and %s", 42, "text");
    LogLine("broken\nline");
    const std::string expected = "tester[" + std::to_string(::getpid()) + "]: ";
    EXPECT_EQ(capture.Text(), expected + "value 42 and text\n" + expected + "broken line\n");
}

// A phone's host: the wall-clock time to the millisecond, then the index (left out for 0).
TEST(LogTest, APhonesLinesStartWithTheTimeAndItsIndex)
{
    SetLogProgramName("orva");
    const std::string pid = std::to_string(::getpid());
    const struct
    {
        int index;
        std::string after;
    } cases[] = {{7, " phone 7 orva[" + pid + "]: text\n"}, {0, " orva[" + pid + "]: text\n"}};
    for (const auto& c : cases)
    {
        SetLogPhone(c.index);
        platformtest::CStderrCapture capture;
        LogLine("text");
        const std::string line = capture.Text();
        // Switched off before the first ASSERT, which would leave the test early and keep the time
        // prefix on for later tests.
        SetLogPhone(-1);
        // The stamp is 10 characters of date, a space and 12 of time, 23 in all; substr below
        // relies on that length.
        ASSERT_GT(line.size(), 23u) << line;
        EXPECT_TRUE(
            std::regex_match(line.substr(0, 23), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
            << line;
        EXPECT_EQ(line.substr(23), c.after);
    }
}

TEST(LogTest, LinesOfTwoThreadsNeverInterleaveAndLongLinesAreCut)
{
    SetLogProgramName("t");
    platformtest::CStderrCapture capture;
    const std::string a(300, 'a'), b(300, 'b');
    auto writer = [](const std::string& body)
    {
        for (int i = 0; i < 300; ++i)
            LogLine("%s", body.c_str());
    };
    std::thread t1(writer, a), t2(writer, b);
    t1.join();
    t2.join();
    LogLine("%s", std::string(10000, 'c').c_str());
    std::istringstream lines(capture.Text());
    std::string line;
    const std::string prefix = "t[" + std::to_string(::getpid()) + "]: ";
    int count = 0;
    while (std::getline(lines, line))
    {
        ++count;
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const std::string body = line.substr(prefix.size());
        if (count <= 600)
            ASSERT_TRUE(body == a || body == b) << line;
        else
            EXPECT_LT(line.size(), 4096u);
    }
    EXPECT_EQ(count, 601);
}
} // namespace
