// Every output file is written whole or not at all: a write that fails part-way (a file-size limit, a
// full device) or cannot start (a read-only folder) keeps the older file, says which file and why, and
// leaves nothing half-written beside it. And the one verdict, in its order.
#include "common/results/ExitCode.h"
#include "common/results/RunHistory.h"
#include "common/results/outputs/CsvOutput.h"
#include "common/results/outputs/HtmlReport.h"
#include "common/results/outputs/JsonOutput.h"
#include "tests/results/ReportTestSupport.h"

#include "tests/support/Permissions.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace Results;

namespace
{
constexpr const char* kOlder = "older, good\n";
// Far below what any output writes, above nothing: every write gets part-way, then EFBIG.
constexpr rlim_t kFileSizeLimit = 200;

CRunSummary SomeSummary()
{
    CRunSummary summary;
    summary.run.name = "tester";
    summary.phonesStarted = 3;
    summary.states[Index(PhoneState::Shown)] = 3;
    for (std::uint64_t us : {1200, 2500, 40000})
        summary.phases[Index(Phase::AppConfig)].Record(us);
    return summary;
}

std::vector<PhoneRow> SomeRows()
{
    std::vector<PhoneRow> rows(3);
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        rows[i].host.index = static_cast<int>(i) + 1;
        rows[i].host.logFile = "/tmp/orva-host-" + std::to_string(i + 1) + ".log";
        rows[i].milestoneMs.fill(-1);
    }
    return rows;
}

class OutputFilesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::path(testing::TempDir()) /
                ("orva-outputs-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override
    {
        ::chmod(m_dir.c_str(), 0700);
        std::filesystem::remove_all(m_dir);
    }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    // Names in the folder that start with a dot: the temporary files of the writer.
    std::vector<std::string> LeftOver() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
        {
            if (entry.path().filename().string().front() == '.')
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Runs `write` in a child process whose files may grow to `limit` bytes, with SIGXFSZ ignored
    // so that the write fails with EFBIG instead of ending it; returns what `write` returned.
    static std::string InChildWithFileSizeLimit(rlim_t limit, const std::function<std::string()>& write)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return "no pipe";
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::close(fds[0]);
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit rl{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            const std::string result = write();
            const ssize_t written = ::write(fds[1], result.data(), result.size());
            ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
        }
        ::close(fds[1]);
        std::string result;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            result.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "the child did not end well";
    }

    std::filesystem::path m_dir;
};

struct OutputCase
{
    const char* name;
    std::function<std::unique_ptr<IOutput>(const std::string& path)> make;
};

const CRunHistory kNoHistory;
const std::vector<CRunSummary> kTesters = {SomeSummary(), SomeSummary()};

const OutputCase kOutputs[] = {
    {"summary.json", [](const std::string& path) { return std::make_unique<CJsonOutput>(path); }},
    {"run_phones.csv",
     [](const std::string& path) { return std::make_unique<CPhonesCsvOutput>(path, SomeRows()); }},
    {"run_testers.csv",
     [](const std::string& path) { return std::make_unique<CTestersCsvOutput>(path, kTesters); }},
    {"report.html", [](const std::string& path) { return std::make_unique<CHtmlReport>(path, kNoHistory); }},
    {"run_history.csv",
     [](const std::string& path)
     {
         auto history = std::make_unique<CHistoryCsv>(path);
         if (history->Open())
         {
             for (int second = 1; second <= 5; ++second)
                 history->AddRow(second, SomeSummary(), 10.0);
         }
         return history;
     }},
};

TEST_F(OutputFilesTest, EveryOutputKeepsTheOlderFileAndNamesItWhenItCannotBeWritten)
{
    for (const OutputCase& output : kOutputs)
    {
        SCOPED_TRACE(output.name);
        const std::string path = Path(output.name);
        std::ofstream(path) << kOlder;

        // Part-way: the limit cuts the write.
        const std::string cut = InChildWithFileSizeLimit(
            kFileSizeLimit, [&] { return output.make(path)->Write(SomeSummary()).error; });
        EXPECT_EQ(cut, path + ": cannot write (writing): File too large");
        EXPECT_EQ(ReadFile(path), kOlder);
        EXPECT_EQ(LeftOver(), std::vector<std::string>());

        // Not at all: the folder is read-only.
        if (ORVA::Testing::FolderModesHold())
        {
            ASSERT_EQ(::chmod(m_dir.c_str(), 0500), 0);
            const std::string refused = output.make(path)->Write(SomeSummary()).error;
            EXPECT_EQ(refused,
                      path + ": cannot write (creating a file in " + m_dir.string() + "): Permission denied");
            ASSERT_EQ(::chmod(m_dir.c_str(), 0700), 0);
            EXPECT_EQ(ReadFile(path), kOlder);
        }

        // And written, it replaces the older file whole, keeping its mode.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        EXPECT_EQ(output.make(path)->Write(SomeSummary()).error, "");
        EXPECT_NE(ReadFile(path), kOlder);
        struct stat info
        {
        };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(LeftOver(), std::vector<std::string>());
    }
}

// A device has nothing to replace: it is written as it is, with the same checks.
TEST_F(OutputFilesTest, AFullDeviceIsAFailedWrite)
{
    EXPECT_EQ(CJsonOutput("/dev/full").Write(SomeSummary()).error,
              "/dev/full: cannot write (writing): No space left on device");
    EXPECT_EQ(CJsonOutput("/dev/null").Write(SomeSummary()).error, "");
    EXPECT_EQ(WriteFileAtomically(m_dir.string(), "x"),
              m_dir.string() + ": cannot write (opening it): Is a directory");
}

// The disk fills while the run lasts: the rows written so far are whole (the one that failed is cut
// off again), later rows are refused, and the end of the run reports the file and keeps the older one.
TEST_F(OutputFilesTest, AHistoryThatFillsTheDiskDuringTheRunNeverCutsARowNorReplacesTheOlderFile)
{
    const std::string path = Path("run_history.csv");
    std::ofstream(path) << kOlder;
    const std::string result =
        InChildWithFileSizeLimit(4096,
                                 [&]
                                 {
                                     CHistoryCsv history(path);
                                     if (!history.Open())
                                         return "cannot open: " + history.Error();
                                     for (int second = 1; second <= 100; ++second)
                                         history.AddRow(second, SomeSummary(), 10.0);
                                     // What the temporary file holds now, before the end of the run.
                                     std::string temporary;
                                     for (const auto& entry : std::filesystem::directory_iterator(m_dir))
                                     {
                                         if (entry.path().filename().string().front() == '.')
                                             temporary = ReadFile(entry.path().string());
                                     }
                                     return temporary + "\x1f" + history.Write(SomeSummary()).error;
                                 });
    const std::size_t split = result.find('\x1f');
    ASSERT_NE(split, std::string::npos) << result;
    const std::string rows = result.substr(0, split);
    const std::vector<std::vector<std::string>> csv = ParseCsv(rows);
    ASSERT_GT(csv.size(), 2u) << rows;
    EXPECT_LT(csv.size(), 101u) << "the limit stopped the rows";
    EXPECT_EQ(rows.back(), '\n');
    for (const std::vector<std::string>& row : csv)
        EXPECT_EQ(row.size(), csv.front().size()) << "a cut row";
    EXPECT_EQ(result.substr(split + 1), path + ": cannot write (writing): File too large");
    EXPECT_EQ(ReadFile(path), kOlder);
    EXPECT_EQ(LeftOver(), std::vector<std::string>());
}

// A run that stops before its end (a port taken, bad settings) never wrote a history: the older file
// stays and nothing is left beside it.
TEST_F(OutputFilesTest, AHistoryNeverPutInPlaceLeavesTheOlderFile)
{
    const std::string path = Path("run_history.csv");
    std::ofstream(path) << kOlder;
    {
        CHistoryCsv history(path);
        ASSERT_TRUE(history.Open()) << history.Error();
        history.AddRow(1, SomeSummary(), 10.0);
    }
    EXPECT_EQ(ReadFile(path), kOlder);
    EXPECT_EQ(LeftOver(), std::vector<std::string>());
}

TEST(VerdictTest, StopsBadInputFilesThresholdsAndPhonesInThatOrder)
{
    const struct
    {
        Outcome outcome;
        ExitCode code;
    } cases[] = {
        {{}, ExitCode::AsAsked},
        {{.phonesMissing = true}, ExitCode::PhonesMissing},
        {{.thresholdFailed = true, .phonesMissing = true}, ExitCode::ThresholdFailed},
        {{.outputFailed = true, .thresholdFailed = true, .phonesMissing = true}, ExitCode::OutputFailed},
        {{.badInput = true, .outputFailed = true}, ExitCode::BadInput},
        {{.couldNotRun = ExitCode::BarrierTimedOut, .outputFailed = true, .phonesMissing = true},
         ExitCode::BarrierTimedOut},
        {{.badInput = true, .couldNotRun = ExitCode::RedisUnreachable}, ExitCode::BadInput},
        {{.stopSignal = SIGTERM, .badInput = true, .outputFailed = true}, ExitCode::Terminated},
        {{.stopSignal = SIGINT, .outputFailed = true, .thresholdFailed = true}, ExitCode::Interrupted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Verdict(c.outcome), c.code) << ToInt(c.code);
    EXPECT_EQ(ToInt(ExitCode::OutputFailed), 3);
    EXPECT_EQ(ToInt(ExitCode::ThresholdFailed), 99);
    EXPECT_EQ(ToInt(ExitCode::Terminated), 143);
    // Only a run that happened has a verdict; a scheduler fails a job on everything else.
    for (int code : {0, 1, 99})
        EXPECT_TRUE(IsVerdict(code)) << code;
    for (ExitCode code :
         {ExitCode::BadInput, ExitCode::OutputFailed, ExitCode::NotStarted, ExitCode::BarrierTimedOut,
          ExitCode::RedisUnreachable, ExitCode::RedisLoginRefused, ExitCode::RunNameInUse,
          ExitCode::BarrierFailed, ExitCode::Interrupted, ExitCode::Terminated})
        EXPECT_FALSE(IsVerdict(ToInt(code))) << ToInt(code);
}
} // namespace
