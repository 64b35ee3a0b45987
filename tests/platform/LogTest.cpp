#include "platform/Log.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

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
