// The launch pace of a headless run: --launch-interval and --ramp as parsed, and when each launch is
// due under them.
#include "tester/TesterOptions.h"

#include "plugin/base/DeviceModels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tester;

namespace
{
using std::chrono::milliseconds;

// Puts the program name and --headless in front of the given arguments and runs the real parser on
// them. A rejected command line comes back as an empty optional, with the reason in `error`.
std::optional<TesterOptions> Parse(std::vector<std::string> arguments, std::string& error)
{
    arguments.insert(arguments.begin(), {"ORVATest", "--headless"});
    std::vector<char*> argv;
    // The pointers refer into the strings of `arguments`, so they are taken only after the insert
    // above, which may move those strings.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    return ParseTesterOptions(static_cast<int>(argv.size()), argv.data(), error);
}

// Launches are numbered from 0, and the times are milliseconds from the start of the pace, so 5 ms
// spacing gives 0, 5, 10.
std::vector<long long> FirstDue(const LaunchPace& pace, int count)
{
    std::vector<long long> due;
    for (int i = 0; i < count; ++i)
        due.push_back(pace.Due(i).count());
    return due;
}

TEST(TesterOptionsTest, LaunchIntervalSpacesEveryLaunch)
{
    std::string error;
    EXPECT_EQ(FirstDue(Parse({}, error)->pace, 3), (std::vector<long long>{0, 100, 200})); // as before
    EXPECT_EQ(FirstDue(Parse({"--launch-interval", "5"}, error)->pace, 3),
              (std::vector<long long>{0, 5, 10}));
    // The value may also follow an equals sign, and 0 is accepted: every launch is due at once.
    EXPECT_EQ(FirstDue(Parse({"--launch-interval=0"}, error)->pace, 3), (std::vector<long long>{0, 0, 0}));
}

// Each stage launches its rate for its time; launches past the last stage go on at its rate.
TEST(TesterOptionsTest, RampStagesFollowEachOther)
{
    struct Case
    {
        const char* ramp;
        // In the first case, 300 ms at 10/s holds launches 0, 100 and 200; the next stage starts
        // at 300 and fits five launches 20 ms apart; the last starts at 400 and goes on every 1000
        // ms.
        std::vector<long long> due;
    } cases[] = {
        {"10/s:300ms,50/s:100ms,1/s", {0, 100, 200, 300, 320, 340, 360, 380, 400, 1400, 2400}},
        {"2/s", {0, 500, 1000}},
        {"0.5/s:4s,1000/s:1ms,4/s", {0, 2000, 4000, 4001, 4251}},
        {"1/s:2m,60/s", {0, 1000, 2000}},
    };
    for (const Case& c : cases)
    {
        std::string error;
        const std::optional<TesterOptions> options = Parse({"--ramp", c.ramp}, error);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(options) << c.ramp << ": " << error;
        EXPECT_EQ(FirstDue(options->pace, static_cast<int>(c.due.size())), c.due) << c.ramp;
    }
}

TEST(TesterOptionsTest, WrongPacesAreClearErrors)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--launch-interval", "-1"}, "--launch-interval expects milliseconds from 0 to 60000, not \"-1\""},
        {{"--launch-interval", "60001"}, "--launch-interval expects milliseconds"},
        {{"--launch-interval", "5ms"}, "not \"5ms\""},
        {{"--ramp", "10:30s"}, "stage \"10:30s\" needs a rate"},
        {{"--ramp", "0/s:30s"}, "needs a rate above 0"},
        {{"--ramp", "20000/s"}, "at most 10000"},
        {{"--ramp", "10/s,20/s"}, "stage \"10/s\" needs a duration"},
        {{"--ramp", "10/s:30"}, "as :30s, :500ms or :2m"},
        {{"--ramp", "10/s:0s,5/s"}, "stage \"10/s:0s\" needs a duration"},
        {{"--ramp", "10/s:25h,5/s"}, "at most a day"},
        {{"--ramp", "10/s:30s,"}, "stage \"\" needs a rate"},
        {{"--ramp", ""}, "stage \"\" needs a rate"},
        {{"--ramp", "10/s", "--launch-interval", "5"}, "give one of them"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        EXPECT_FALSE(Parse(c.arguments, error)) << c.arguments.back();
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}
// The forms a command line has always taken: VALUE after a space or an '=', the last of a repeated
// option winning, --threshold kept every time, a switch on by itself or set by its value.
TEST(TesterOptionsTest, OptionFormsHoldAsBefore)
{
    std::string error;
    std::optional<TesterOptions> options =
        Parse({"--copies=3", "--copies", "5", "--threshold", "failures<1%", "--threshold=appconfig.p95<100ms",
               "--light-client", "--one-time-connection=false", "--type", "6450k"},
              error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->nCopies, 5);
    EXPECT_EQ(options->thresholds, (std::vector<std::string>{"failures<1%", "appconfig.p95<100ms"}));
    EXPECT_EQ(options->bLightClient, true);
    EXPECT_EQ(options->bOneTimeConnection, false);
    EXPECT_EQ(options->nType, 6450);
    EXPECT_TRUE(options->bAnyRunOption);
    EXPECT_FALSE(options->bConnect);

    options = Parse({"--help", "--copies", "2"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(options->bHelp);
}

// Every model of the table is offered in --help and in the error of a wrong --type.
TEST(TesterOptionsTest, TypesComeFromTheModelTable)
{
    std::string error;
    EXPECT_FALSE(Parse({"--type", "1234"}, error));
    const std::string usage = TesterUsage();
    for (const ORVA::DeviceModel& model : ORVA::kDeviceModels)
    {
        EXPECT_NE(error.find(std::to_string(model.nCode)), std::string::npos) << error;
        EXPECT_NE(usage.find(model.pszName), std::string::npos) << model.pszName;
    }
    // The groups of --help, in their order.
    std::size_t at = 0;
    for (const char* heading : {"--settings FILE", "Run options (with --headless", "Results (with --headless",
                                "Several testers released together", "Exit status:"})
    {
        at = usage.find(heading, at);
        EXPECT_NE(at, std::string::npos) << heading;
    }
}
} // namespace
