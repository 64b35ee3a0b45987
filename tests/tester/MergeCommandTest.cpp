// `ORVATest merge`: summaries of several testers add up to the summary of all their phones, and the
// exit code is the verdict a single run would give.
#include "tester/MergeCommand.h"
#include "common/results/RunSummary.h"
#include "common/results/outputs/JsonOutput.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Results;

namespace
{
struct Phone
{
    PhoneState state;
    std::uint64_t appconfigUs; // 0: no sample (the phone failed there)
};

CRunSummary SummaryOf(const std::string& name, std::int64_t connectAtMs, const std::vector<Phone>& phones)
{
    CRunSummary summary;
    summary.run.name = name;
    summary.run.copies = static_cast<int>(phones.size());
    summary.run.startedAtMs = connectAtMs - 5000;
    summary.run.connectAtMs = connectAtMs;
    summary.run.endedAtMs = connectAtMs + 10000;
    summary.phonesStarted = static_cast<int>(phones.size());
    for (const Phone& phone : phones)
    {
        ++summary.states[Index(phone.state)];
        if (phone.appconfigUs)
            summary.phases[Index(Phase::AppConfig)].Record(phone.appconfigUs);
        else
            summary.failures.push_back(
                {Phase::AppConfig, CauseKey{Cause::Http, 403}, 1, "HTTP/1.1 403 Forbidden"});
    }
    return summary;
}

const std::vector<Phone> kFirstPhones = {{PhoneState::Shown, 1200},
                                         {PhoneState::Shown, 2500},
                                         {PhoneState::Shown, 3100},
                                         {PhoneState::Idle, 40000}};
const std::vector<Phone> kSecondPhones = {
    {PhoneState::Shown, 900}, {PhoneState::Failed, 0}, {PhoneState::Shown, 77000}};

class MergeCommandTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("orva-merge-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        Write("first.json", SummaryToJsonText(SummaryOf("first", 1'797'615'600'000, kFirstPhones)));
        Write("second.json", SummaryToJsonText(SummaryOf("second", 1'797'615'600'004, kSecondPhones)));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(Path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int Merge(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"ORVATest", "merge"});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        return RunMerge(static_cast<int>(argv.size()), argv.data());
    }

    std::filesystem::path m_dir;
};

TEST_F(MergeCommandTest, MergedSummaryEqualsTheSummaryOfAllPhones)
{
    ASSERT_EQ(
        Merge({Path("first.json"), Path("second.json"), "--summary", Path("all.json"), "--csv", Path("run")}),
        1); // one phone of the second tester failed
    std::string error;
    std::optional<CRunSummary> merged = SummaryFromJsonText(Read("all.json"), error);
    ASSERT_TRUE(merged) << error;

    std::vector<Phone> everyPhone = kFirstPhones;
    everyPhone.insert(everyPhone.end(), kSecondPhones.begin(), kSecondPhones.end());
    CRunSummary whole = SummaryOf("whole", 0, everyPhone);
    EXPECT_EQ(merged->phonesStarted, 7);
    EXPECT_EQ(merged->states, whole.states);
    EXPECT_EQ(merged->phases[Index(Phase::AppConfig)], whole.phases[Index(Phase::AppConfig)]);
    EXPECT_EQ(merged->FailureTotal(), 1u);
    for (double q : {0.5, 0.95, 0.99})
        EXPECT_DOUBLE_EQ(merged->phases[Index(Phase::AppConfig)].PercentileUs(q),
                         whole.phases[Index(Phase::AppConfig)].PercentileUs(q));
    EXPECT_EQ(merged->phases[Index(Phase::AppConfig)].MaxUs(), 77000u);
    EXPECT_EQ(merged->run.connectAtMs, 1'797'615'600'000);
    EXPECT_EQ(merged->exitCode, 1);

    std::string csv = Read("run_testers.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
    EXPECT_NE(csv.find("\nfirst,4,4,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nsecond,3,3,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nall,7,7,"), std::string::npos) << csv;
}

TEST_F(MergeCommandTest, ExitsAsARunDoes)
{
    Write("broken.json", "{\"run\": ");
    Write("not-a-summary.json", "[1, 2, 3]");
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{Path("first.json")}, 0},
        {{Path("first.json"), "--threshold", "appconfig.p95<100ms", "--threshold", "phones.shown>=3"}, 0},
        {{Path("first.json"), Path("second.json")}, 1},
        {{Path("first.json"), "--threshold", "appconfig.p95<1ms"}, 99},
        {{Path("first.json"), Path("second.json"), "--threshold", "failures.appconfig.http_403==0"}, 99},
        {{}, 2},
        {{Path("missing.json")}, 2},
        {{Path("first.json"), Path("broken.json")}, 2},
        {{Path("not-a-summary.json")}, 2},
        {{Path("first.json"), "--threshold", "appconfig.p95<<1ms"}, 2},
        {{Path("first.json"), "--threshold"}, 2},
        {{Path("first.json"), "--bogus"}, 2},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--summary", Path("out.json")});
        std::string line;
        for (const std::string& a : c.args)
            line += std::filesystem::path(a).filename().string() + " ";
        EXPECT_EQ(Merge(args), c.exitCode) << line;
        // Bad input writes nothing.
        EXPECT_EQ(std::filesystem::exists(Path("out.json")), c.exitCode != 2) << line;
        std::filesystem::remove(Path("out.json"));
    }
}

TEST(MergeConnectSpreadTest, LatestMinusEarliestOfTheTestersThatConnected)
{
    std::vector<CRunSummary> testers(4);
    testers[0].run.connectAtMs = 1'000'007;
    testers[1].run.connectAtMs = 1'000'002;
    testers[2].run.connectAtMs = 0; // never set Connect
    testers[3].run.connectAtMs = 1'000'004;
    EXPECT_EQ(ConnectSpreadMs(testers), 5);
    // To the microsecond where a summary has it; one without counts its milliseconds.
    testers[0].run.connectAtUs = 1'000'007'250;
    testers[3].run.connectAtUs = 1'000'004'100;
    EXPECT_EQ(ConnectSpreadUs(testers), 5'250);
    testers.resize(1);
    EXPECT_EQ(ConnectSpreadMs(testers), -1);
    EXPECT_EQ(ConnectSpreadUs(testers), -1);
}

// The real program: `merge` is taken before the tester's own options and needs no display.
TEST_F(MergeCommandTest, OrvaTestRunsMergeAsItsFirstArgument)
{
    std::string command = std::string(ORVA_BIN_DIR) + "/ORVATest merge '" + Path("first.json") + "' '" +
                          Path("second.json") + "' --report '" + Path("merged.html") + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("tester first: 4 phones"), std::string::npos) << output;
    EXPECT_NE(output.find("Connect spread across 2 testers: 4.000 ms"), std::string::npos) << output;
    EXPECT_NE(output.find("appconfig"), std::string::npos) << output;
    // The report of the merged run: every tester in its settings, the phones of both in its tables.
    const std::string report = Read("merged.html");
    EXPECT_NE(output.find("Report written to " + Path("merged.html")), std::string::npos) << output;
    EXPECT_NE(report.find("first: 4 phones, Connect at 1797615600000"), std::string::npos);
    EXPECT_NE(report.find("second: 3 phones, Connect at 1797615600004"), std::string::npos);
    EXPECT_NE(report.find("id=\"verdict\""), std::string::npos);
}
} // namespace
