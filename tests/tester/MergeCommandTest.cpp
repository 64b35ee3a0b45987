// `ORVATest merge`: summaries of several testers add up to the summary of all their phones, and the
// exit code is the verdict a single run would give.
#include "tester/MergeCommand.h"
#include "common/results/RunSummary.h"
#include "common/results/outputs/JsonOutput.h"

#include "tests/support/Permissions.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Tester;

using namespace Results;

namespace
{
// The two fields are independent: state feeds the state counts, while a zero sample alone makes
// SummaryOf record a failure. A failed phone therefore needs both Failed and 0.
struct Phone
{
    PhoneState state;
    std::uint64_t appconfigUs; // 0: no sample (the phone failed there)
};

// Derives the run's times from connectAtMs, starting 5 s before it and ending 10 s after, and
// takes both copies and phonesStarted from the length of the list.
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
        // A phone adds either one sample or one failure, never both, so kSecondPhones yields two
        // samples and one HTTP 403 from three phones.
        if (phone.appconfigUs)
            summary.phases[Index(Phase::AppConfig)].Record(phone.appconfigUs);
        else
            summary.failures.push_back(
                {Phase::AppConfig, CauseKey{Cause::Http, 403}, 1, "HTTP/1.1 403 Forbidden"});
    }
    return summary;
}

// No phone fails here, so this tester alone exits with 0. Its samples run from 1.2 ms to 40 ms, so
// a p95 limit of 100 ms holds and one of 1 ms does not; three phones are Shown, just enough for
// phones.shown>=3.
const std::vector<Phone> kFirstPhones = {{PhoneState::Shown, 1200},
                                         {PhoneState::Shown, 2500},
                                         {PhoneState::Shown, 3100},
                                         {PhoneState::Idle, 40000}};
// The failed phone turns a merge with this list into exit code 1, and 77000 is the largest sample
// of both lists, so the merged maximum has to come from the second file.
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
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before a merge reads it.
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }
    // A file that cannot be opened reads as an empty string, so the caller's own checks report it.
    std::string Read(const std::string& name) const
    {
        std::ifstream in(Path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int Merge(std::vector<std::string> args) const
    {
        // The two leading words go in before any pointer is taken, because inserting moves the
        // strings that argv points into.
        args.insert(args.begin(), {"ORVATest", "merge"});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        return RunMerge(static_cast<int>(argv.size()), argv.data());
    }

    struct Ended
    {
        int exitCode = -1;  // -1: did not exit by itself
        std::string output; // standard output and error
    };
    // The real program through the shell, `before` in front of it (a ulimit, a trap); bounded in time,
    // so a merge that blocks fails the test instead of hanging it.
    static Ended RunProgram(const std::string& arguments, const std::string& before = "")
    {
        const std::string command = "sh -c '" + before + " exec timeout -s KILL 60 " + ORVA_BIN_DIR +
                                    "/ORVATest merge " + arguments + "' 2>&1";
        Ended ended;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return ended;
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            ended.output.append(buffer, n);
        const int status = pclose(pipe);
        if (WIFEXITED(status))
            ended.exitCode = WEXITSTATUS(status);
        return ended;
    }

    std::filesystem::path m_dir;
};

// The first tester's summary with `change` made to its JSON.
template <typename Change> std::string CraftedSummary(Change change)
{
    QJsonObject json = SummaryToJson(SummaryOf("crafted", 1'797'615'600'000, kFirstPhones));
    change(json);
    return QJsonDocument(json).toJson().toStdString();
}

// The appconfig histogram of a summary given buckets of its own: `entries` of [low, high, n].
void SetAppconfigBuckets(QJsonObject& json, const QJsonArray& buckets, std::uint64_t count)
{
    QJsonObject phases = json["phases"].toObject();
    QJsonObject appconfig = phases["appconfig"].toObject();
    QJsonObject histogram = appconfig["histogram"].toObject();
    histogram["buckets"] = buckets;
    histogram["count"] = static_cast<qint64>(count);
    appconfig["histogram"] = histogram;
    phases["appconfig"] = appconfig;
    json["phases"] = phases;
}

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

// Updates a second run over the time some tester ran: the union of the runs' intervals, not the
// earliest start to the latest end; the intervals stay with the merged summary for a further merge.
TEST_F(MergeCommandTest, UpdatesASecondRunOverTheUnionOfTheRunsIntervals)
{
    constexpr std::int64_t kAt = 1'797'615'600'000; // each run: Connect to 10 s later
    const struct
    {
        const char* name;
        std::int64_t secondStartsAfterMs;
        double perSecond;
    } cases[] = {
        {"one after another", 20'000, 300.0 / 20},
        {"overlapping", 5'000, 300.0 / 15},
        {"together", 0, 300.0 / 10},
    };
    for (const auto& c : cases)
    {
        CRunSummary first = SummaryOf("first", kAt, kFirstPhones);
        CRunSummary second = SummaryOf("second", kAt + c.secondStartsAfterMs, kSecondPhones);
        CRunSummary third = SummaryOf("third", kAt, kSecondPhones); // within the first's interval
        first.run.id = "run-1";
        second.run.id = "run-2";
        third.run.id = "run-3";
        first.updates = 100;
        second.updates = 150;
        third.updates = 50;
        Write("first.json", SummaryToJsonText(first));
        Write("second.json", SummaryToJsonText(second));
        Write("third.json", SummaryToJsonText(third));
        ASSERT_EQ(Merge({Path("first.json"), Path("second.json"), "--summary", Path("two.json")}), 1)
            << c.name;
        // Merged again with a third run: the two's intervals are still known.
        ASSERT_EQ(Merge({Path("two.json"), Path("third.json"), "--summary", Path("all.json")}), 1) << c.name;
        std::string error;
        const std::optional<CRunSummary> merged = SummaryFromJsonText(Read("all.json"), error);
        ASSERT_TRUE(merged) << error;
        EXPECT_EQ(merged->updates, 300u) << c.name;
        EXPECT_DOUBLE_EQ(merged->updatesPerSecond, c.perSecond) << c.name;
        EXPECT_EQ(merged->run.id, "run-1,run-2,run-3") << c.name;
    }
}

// A run given twice, alone or inside a merged summary, would count its phones twice.
TEST_F(MergeCommandTest, TheSameRunTwiceIsRefused)
{
    CRunSummary first = SummaryOf("first", 1'797'615'600'000, kFirstPhones);
    CRunSummary second = SummaryOf("second", 1'797'615'600'004, kSecondPhones);
    first.run.id = "6f1c";
    second.run.id = "a93e";
    Write("first.json", SummaryToJsonText(first));
    Write("copy.json", SummaryToJsonText(first));
    Write("second.json", SummaryToJsonText(second));
    ASSERT_EQ(Merge({Path("first.json"), Path("second.json"), "--summary", Path("both.json")}), 1);
    const std::pair<std::string, std::string> twice[] = {{"first.json", "copy.json"},
                                                         {"both.json", "second.json"}};
    for (const auto& [a, b] : twice)
    {
        const Ended ended = RunProgram(Path(a) + " " + Path(b) + " --summary " + Path("never.json"));
        EXPECT_EQ(ended.exitCode, 2) << ended.output;
        EXPECT_NE(ended.output.find(Path(b) + ": the run " + (b == "copy.json" ? "6f1c" : "a93e") +
                                    " is in the merge already"),
                  std::string::npos)
            << ended.output;
        EXPECT_FALSE(std::filesystem::exists(Path("never.json"))) << "nothing is written";
    }
}

// Users of two testers: their steps add up by name (a step one tester never met is kept as it is),
// their checks and iterations are summed.
TEST_F(MergeCommandTest, StepsMergeByNameAndChecksAndIterationsAreSummed)
{
    const auto step = [](const char* name, std::uint64_t us, std::uint64_t failed)
    {
        StepSummary summary{name, {}, failed};
        summary.histogram.Record(us);
        return summary;
    };
    CRunSummary first = SummaryOf("first", 1'797'615'600'000, kFirstPhones);
    first.AddStep(step("search", 40'000, 1));
    first.AddStep(step("open", 120'000, 0));
    first.AddCheck({"six items", 9, 1});
    first.iterations = 10;
    first.iterationsFailed = 1;
    CRunSummary second = SummaryOf("second", 1'797'615'600'004, kFirstPhones);
    second.AddStep(step("search", 200'000, 2));
    second.AddStep(step("dial", 200'000, 0));
    second.AddCheck({"six items", 5, 0});
    second.AddCheck({"dialled", 3, 3});
    second.iterations = 6;
    FailureCount timeout{Phase::Release, CauseKey{Cause::ScreenTimeout, 0}, 2, "no list"};
    timeout.scriptPhase = "step:search";
    second.AddFailure(timeout);
    Write("first.json", SummaryToJsonText(first));
    Write("second.json", SummaryToJsonText(second));

    ASSERT_EQ(
        Merge({Path("first.json"), Path("second.json"), "--summary", Path("all.json"), "--csv", Path("run")}),
        0);
    std::string error;
    std::optional<CRunSummary> merged = SummaryFromJsonText(Read("all.json"), error);
    ASSERT_TRUE(merged) << error;
    struct StepCase
    {
        const char* name;
        std::uint64_t count;
        std::uint64_t maxUs;
        std::uint64_t failed;
    };
    const StepCase steps[] = {{"dial", 1, 200'000, 0}, {"open", 1, 120'000, 0}, {"search", 2, 200'000, 3}};
    ASSERT_EQ(merged->steps.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i)
    {
        EXPECT_EQ(merged->steps[i].name, steps[i].name);
        EXPECT_EQ(merged->steps[i].histogram.Count(), steps[i].count) << steps[i].name;
        EXPECT_EQ(merged->steps[i].histogram.MaxUs(), steps[i].maxUs) << steps[i].name;
        EXPECT_EQ(merged->steps[i].failed, steps[i].failed) << steps[i].name;
    }
    EXPECT_EQ(merged->checks, (std::vector<CheckSummary>{{"dialled", 3, 3}, {"six items", 14, 1}}));
    EXPECT_EQ(merged->iterations, 16u);
    EXPECT_EQ(merged->iterationsFailed, 1u);
    ASSERT_EQ(merged->failures.size(), 1u);
    EXPECT_EQ(PhaseNameOf(merged->failures[0]), "step:search");
    EXPECT_NE(Read("run_steps.csv").find("\nstep:search,2,3,"), std::string::npos) << Read("run_steps.csv");
    EXPECT_NE(Read("run_checks.csv").find("\nsix items,14,1\n"), std::string::npos) << Read("run_checks.csv");
}

TEST_F(MergeCommandTest, ExitsAsARunDoes)
{
    // A tester whose barrier timed out: its phones never ran, so neither did the run.
    CRunSummary stranded = SummaryOf("stranded", 0, kFirstPhones);
    stranded.exitCode = 10;
    Write("stranded.json", SummaryToJsonText(stranded));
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
        {{Path("first.json"), Path("stranded.json"), "--threshold", "appconfig.p95<1ms"}, 10},
        {{}, 2},
        {{Path("missing.json")}, 2},
        {{Path("first.json"), Path("broken.json")}, 2},
        {{Path("not-a-summary.json")}, 2},
        {{Path("first.json"), "--threshold", "step:search.p95<1s"}, 99}, // a step no tester ran
        {{Path("first.json"), "--threshold", "checks>99"}, 2},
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
    // 1'000'007 - 1'000'002 = 5. If the zero of the third tester counted as a time, the spread
    // would be 1'000'007.
    EXPECT_EQ(ConnectSpreadMs(testers), 5);
    // To the microsecond where a summary has it; one without counts its milliseconds.
    testers[0].run.connectAtUs = 1'000'007'250;
    testers[3].run.connectAtUs = 1'000'004'100;
    // The second tester has milliseconds alone, taken as 1'000'002'000 us: 1'000'007'250 -
    // 1'000'002'000 = 5'250.
    EXPECT_EQ(ConnectSpreadUs(testers), 5'250);
    // A single connected tester has nothing to be compared with, which is reported as -1 and not
    // as a spread of 0.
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
// Files no tester wrote: each refused with exit 2 and a reason that names it, quickly and in little
// memory, and nothing written.
TEST_F(MergeCommandTest, HostileFilesAreRefusedWithoutBlockingOrWrapping)
{
    ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0600), 0);
    std::filesystem::create_directories(Path("folder.json"));
    // A bucket of 1000 us repeated so that the counts add up to 5 modulo 2^64.
    constexpr std::uint64_t kLargestExact = std::uint64_t{1} << 53;
    const QJsonArray bucket1000 = {static_cast<qint64>(BucketLow(BucketOf(1000))),
                                   static_cast<qint64>(BucketHigh(BucketOf(1000)))};
    Write("wrapping.json", CraftedSummary(
                               [&](QJsonObject& json)
                               {
                                   QJsonArray buckets;
                                   for (int i = 0; i < 2048; ++i)
                                       buckets.append(QJsonArray{bucket1000[0], bucket1000[1],
                                                                 static_cast<qint64>(kLargestExact)});
                                   buckets.append(QJsonArray{bucket1000[0], bucket1000[1], 5});
                                   SetAppconfigBuckets(json, buckets, 5);
                               }));
    // Fewer than the scheme's buckets, but one twice: counts added twice would skew percentiles.
    Write("repeated-bucket.json", CraftedSummary(
                                      [&](QJsonObject& json)
                                      {
                                          QJsonArray buckets;
                                          for (int i = 0; i < 2; ++i)
                                              buckets.append(QJsonArray{bucket1000[0], bucket1000[1], 1});
                                          SetAppconfigBuckets(json, buckets, 2);
                                      }));
    Write("most-phones.json", CraftedSummary(
                                  [](QJsonObject& json)
                                  {
                                      QJsonObject phones = json["phones"].toObject();
                                      phones["started"] = 2147483647;
                                      json["phones"] = phones;
                                  }));
    Write("more-phones-than-an-int.json", CraftedSummary(
                                              [](QJsonObject& json)
                                              {
                                                  QJsonObject phones = json["phones"].toObject();
                                                  phones["started"] = 2147483648.0;
                                                  json["phones"] = phones;
                                              }));
    // Larger than any summary: refused from its size, without reading it (a sparse file).
    {
        std::ofstream(Path("huge.json")) << "{";
    }
    std::filesystem::resize_file(Path("huge.json"), 36 * 1024 * 1024);

    const struct
    {
        std::string files;
        std::string error;
    } cases[] = {
        {Path("fifo.json"), "fifo.json: not a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {Path("folder.json"), "folder.json: a folder, not a summary file"},
        {Path("huge.json"), "huge.json: 37748736 bytes is too large for a summary"},
        {Path("wrapping.json"), "2049 buckets, more than the scheme's 1728"},
        {Path("repeated-bucket.json"), "buckets[1]: not after the bucket before it"},
        {Path("more-phones-than-an-int.json"), "phones.started: more than 2147483647"},
        // Added to the first tester's phones.
        {Path("most-phones.json"), "most-phones.json: adding it up overflows the number of phones"},
    };
    for (const auto& c : cases)
    {
        const Ended ended = RunProgram(Path("first.json") + " " + c.files + " --summary " + Path("out.json"));
        EXPECT_EQ(ended.exitCode, 2) << c.files << ": " << ended.output;
        EXPECT_NE(ended.output.find(c.error), std::string::npos) << c.files << ": " << ended.output;
        EXPECT_FALSE(std::filesystem::exists(Path("out.json"))) << c.files;
    }
    // One file at the largest phone count is a summary still.
    EXPECT_EQ(RunProgram(Path("most-phones.json")).exitCode, 1);
}

// A file that cannot be written keeps the older one, is named with why, and the merge exits 3.
TEST_F(MergeCommandTest, AnOutputThatCannotBeWrittenKeepsTheOlderFileAndExits3)
{
    std::filesystem::create_directories(Path("read-only"));
    Write("read-only/all.json", "older");
    Write("older.json", "older");
    ASSERT_EQ(::chmod(Path("read-only").c_str(), 0500), 0);
    const struct
    {
        std::string outputs;
        std::string before; // in the shell, before the program
        std::string error;
        std::string kept; // the older file that must stay as it was
    } cases[] = {
        {"--summary " + Path("read-only/all.json"), "",
         Path("read-only/all.json") + ": cannot write (creating a file in " + Path("read-only") +
             "): Permission denied",
         "read-only/all.json"},
        {"--csv " + Path("read-only/run"), "", Path("read-only/run_testers.csv") + ": cannot write", ""},
        {"--report " + Path("read-only/all.html"), "", Path("read-only/all.html") + ": cannot write", ""},
        {"--summary /dev/full", "", "/dev/full: cannot write (writing): No space left on device", ""},
        // A file-size limit: the write fails part-way (EFBIG), which the program reports.
        {"--summary " + Path("older.json"), "ulimit -f 1;",
         Path("older.json") + ": cannot write (writing): File too large", "older.json"},
    };
    for (const auto& c : cases)
    {
        if (c.outputs.find("read-only") != std::string::npos && !ORVA::Testing::FolderModesHold())
            continue;
        const Ended ended = RunProgram(Path("first.json") + " " + c.outputs, c.before);
        EXPECT_EQ(ended.exitCode, 3) << c.outputs << ": " << ended.output;
        EXPECT_NE(ended.output.find(c.error), std::string::npos) << c.outputs << ": " << ended.output;
        if (!c.kept.empty())
            EXPECT_EQ(Read(c.kept), "older") << c.outputs;
    }
    // Nothing half-written is left beside the files.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    ::chmod(Path("read-only").c_str(), 0700);
}
} // namespace
