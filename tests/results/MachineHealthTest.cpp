/*
 * Checks how readings of the load machine become one-second samples, a run summary and then
 * thresholds, warnings and charts. The first tests give text in the /proc format to the parsers;
 * the sampler test rewrites such files between calls, because a CPU share comes from the
 * difference of two readings. Later tests make samples by hand, add them to a CMachineHealth in
 * time order and follow its summary into CRunSummary and the outputs. The last one fills a
 * CRunHistory with a day of seconds and checks that it stays small and keeps its peak.
 */
#include "common/results/MachineHealth.h"
#include "common/results/RunHistory.h"
#include "common/results/Thresholds.h"
#include "common/results/outputs/HtmlReport.h"
#include "common/results/outputs/JsonOutput.h"
#include "common/results/outputs/PrometheusOutput.h"
#include "common/results/outputs/TableOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Results;

namespace
{
// user nice system idle iowait irq softirq steal guest guest_nice
constexpr const char* kStat = "cpu  100 10 50 800 40 5 5 30 7 3\n"
                              "cpu0 80 10 40 300 20 5 5 30 7 3\n"
                              "cpu1 20 0 10 500 20 0 0 0 0 0\n"
                              "intr 12345 0 0\n"
                              "ctxt 999\n";
constexpr const char* kMeminfo = "MemTotal:       16314608 kB\n"
                                 "MemFree:         1034508 kB\n"
                                 "MemAvailable:    8157304 kB\n";

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next reader sees the whole text. Opening it empties an older file, which lets a test rewrite the
// same path.
void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

MachineSample Second(double cpu, double loopLagMs = 0)
{
    MachineSample sample;
    sample.cpuKnown = true;
    sample.cpuPercent = cpu;
    sample.busiestCorePercent = cpu;
    sample.loopLagP99Ms = loopLagMs;
    sample.memoryAvailableMb = 1000;
    return sample;
}
} // namespace

// The whole machine comes first, then the cores. For the first line busy is 100+10+50+5+5+30 =
// 200, and idle 800 with iowait 40 brings the total to 1040; adding the two guest fields would
// give 210 and 1050.
TEST(MachineHealthTest, ProcStatLinesGiveBusyAndTotalWithStealBusyAndGuestNotTwice)
{
    // busy = user nice system irq softirq steal; idle and iowait are not; guest is in user already.
    EXPECT_EQ(ParseProcStat(kStat), (std::vector<CpuTimes>{{200, 1040}, {170, 490}, {30, 550}}));
    // Text without a usable whole-machine line gives an empty list. In the fourth case cpufreq is
    // skipped although it starts with cpu, and the last line counts even without a newline: 1+2+3
    // busy of 10, then 1 of 2.
    const struct
    {
        const char* text;
        std::vector<CpuTimes> cpus;
    } cases[] = {
        {"", {}},
        {"intr 1 2 3\n", {}},
        {"cpu0 1 1 1 1\n", {}},                                            // cores without the whole
        {"cpu 1 2 3 4\ncpufreq 9 9 9 9\ncpu3 1 0 0 1", {{6, 10}, {1, 2}}}, // old kernels: 4 fields
        {"cpu 0 0 0 0 0 0 0 0\n", {{0, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseProcStat(c.text), c.cpus) << c.text;
}

// The share is the busy time passed over the total time passed: from 100/1000 to 150/1100 is 50 of
// 100, so 50 %. An empty result means the two readings do not fit together, which callers must
// keep apart from a real 0 %.
TEST(MachineHealthTest, BusyShareBetweenTwoReadingsAndNoneWhenCountersGoBack)
{
    const struct
    {
        CpuTimes before, after;
        std::optional<double> percent;
    } cases[] = {
        {{100, 1000}, {150, 1100}, 50.0},         {{100, 1000}, {200, 1100}, 100.0},
        {{100, 1000}, {100, 1100}, 0.0},          {{100, 1000}, {100, 1000}, std::nullopt}, // no time passed
        {{100, 1000}, {90, 1100}, std::nullopt},                                            // busy went back
        {{100, 1000}, {150, 900}, std::nullopt},  // total went back (a CPU offline and back)
        {{100, 1000}, {300, 1100}, std::nullopt}, // more busy than passed: not one counter's reading
    };
    for (const auto& c : cases)
        EXPECT_EQ(BusyPercent(c.before, c.after), c.percent) << c.before.busy << "/" << c.before.total;
}

TEST(MachineHealthTest, MemoryAvailableAndLoadAverageFromTheirFiles)
{
    // A missing figure turns into -1, so a failed parse shows as a failed comparison. The file
    // counts in kB, the result in MB of 1024 kB.
    EXPECT_DOUBLE_EQ(ParseMemAvailableMb(kMeminfo).value_or(-1), 8157304 / 1024.0);
    EXPECT_EQ(ParseMemAvailableMb("MemTotal: 100 kB\nMemFree: 50 kB\n"), std::nullopt); // kernels before 3.14
    EXPECT_EQ(ParseMemAvailableMb("MemAvailable: lots\n"), std::nullopt);
    EXPECT_DOUBLE_EQ(ParseLoadAverage("40.25 12.00 3.10 5/900 12345\n").value_or(-1), 40.25);
    EXPECT_EQ(ParseLoadAverage(""), std::nullopt);
    EXPECT_EQ(ParseLoadAverage("-1 0 0"), std::nullopt);
}

TEST(MachineHealthTest, SamplerReadsAFolderLaidOutLikeProc)
{
    const std::filesystem::path proc = std::filesystem::path(testing::TempDir()) / "machine-proc";
    std::filesystem::create_directories(proc);
    WriteFile(proc / "stat", kStat);
    WriteFile(proc / "meminfo", kMeminfo);
    WriteFile(proc / "loadavg", "2.50 1.00 0.50 1/100 42\n");
    CMachineSampler sampler(proc.string());
    // The two arguments come back unchanged as tickLateMs and loopLagP99Ms. Load and memory come
    // from the files and are good from the first reading on.
    const MachineSample first = sampler.Sample(3, 1.5);
    EXPECT_FALSE(first.cpuKnown) << "a share needs two readings";
    EXPECT_DOUBLE_EQ(first.load, 2.5);
    EXPECT_DOUBLE_EQ(first.tickLateMs, 3);
    EXPECT_DOUBLE_EQ(first.loopLagP99Ms, 1.5);
    EXPECT_NEAR(first.memoryAvailableMb, 7966.1, 0.1);

    // A second later: all cores 50 % busy; cpu0 fully busy (its steal counts), cpu1 idle.
    WriteFile(proc / "stat", "cpu  300 10 50 1000 40 5 5 30 7 3\n"
                             "cpu0 180 10 40 300 20 5 5 130 7 3\n"
                             "cpu1 20 0 10 700 20 0 0 0 0 0\n");
    // Compared with the reading of the call before, so the file has to change in between. The
    // whole machine went from 200/1040 to 400/1440, 200 busy of 400; cpu0 went from 170/490 to
    // 370/690, 200 of 200, half of it steal.
    const MachineSample second = sampler.Sample(0, 0);
    ASSERT_TRUE(second.cpuKnown);
    EXPECT_DOUBLE_EQ(second.cpuPercent, 50);
    EXPECT_DOUBLE_EQ(second.busiestCorePercent, 100);

    // The counters went back (a new boot's file, say): that second's CPU is unknown, not negative.
    WriteFile(proc / "stat", kStat);
    EXPECT_FALSE(sampler.Sample(0, 0).cpuKnown);
}

// High CPU or high loop lag makes a second saturated, and only five or more such seconds in a row
// enter the figures. In the case with two spells, 5 s at 91 and 6 s at 92 give 11 s and a maximum
// of 92; the 97 belongs to a run of two. That last spell is still open when the samples end and
// counts all the same.
TEST(MachineHealthTest, SaturationCountsSpellsOfFiveSecondsOrMore)
{
    const struct
    {
        const char* what;
        std::vector<MachineSample> seconds;
        double saturated;
        double cpuMax, lagMax; // the worst of the counted spells
    } cases[] = {
        {"quiet", std::vector<MachineSample>(10, Second(50, 2)), 0, 0, 0},
        {"four busy seconds are not enough",
         {Second(95), Second(95), Second(95), Second(95), Second(10), Second(95)},
         0,
         0,
         0},
        {"five at exactly 90 % are",
         {Second(10), Second(90), Second(90), Second(90), Second(90), Second(90), Second(10)},
         5,
         90,
         0},
        {"CPU and loop lag take turns in one spell",
         {Second(99), Second(99), Second(20, 25), Second(20, 40), Second(99), Second(99), Second(20)},
         6,
         99,
         40},
        {"two spells add up, a short one between is left out",
         {Second(91), Second(91), Second(91), Second(91), Second(91), Second(0), Second(97), Second(97),
          Second(0), Second(92), Second(92), Second(92), Second(92), Second(92), Second(92)},
         11,
         92,
         0},
        {"loop lag just under 20 ms is not saturation", std::vector<MachineSample>(8, Second(0, 19.9)), 0, 0,
         0},
    };
    for (const auto& c : cases)
    {
        // A spell carries over from one Add to the next, so each case needs its own object; a
        // shared one would join the end of a case to the start of the following one.
        CMachineHealth health;
        for (const MachineSample& second : c.seconds)
            health.Add(second);
        const MachineSummary& summary = health.Summary();
        EXPECT_EQ(summary.samples, c.seconds.size()) << c.what;
        EXPECT_DOUBLE_EQ(summary.saturatedSeconds, c.saturated) << c.what;
        EXPECT_DOUBLE_EQ(summary.saturatedCpuMax, c.cpuMax) << c.what;
        EXPECT_DOUBLE_EQ(summary.saturatedLoopLagMaxMs, c.lagMax) << c.what;
        EXPECT_EQ(summary.Warning().empty(), c.saturated == 0) << c.what;
    }
}

TEST(MachineHealthTest, SummaryKeepsMeansAndExtremesAndSkipsUnknownCpu)
{
    CMachineHealth health;
    // Only the CPU share of this second is unknown; its load, memory and late tick still count.
    // The mean is (20+60)/2 = 40, where taking the unknown 0 as a reading would give 26.7.
    MachineSample unknown = Second(0);
    unknown.cpuKnown = false;
    unknown.load = 7;
    unknown.memoryAvailableMb = 300;
    unknown.tickLateMs = 120;
    health.Add(unknown);
    health.Add(Second(20));
    health.Add(Second(60));
    const MachineSummary& m = health.Summary();
    EXPECT_DOUBLE_EQ(m.cpuMean, 40);
    EXPECT_DOUBLE_EQ(m.cpuMax, 60);
    EXPECT_DOUBLE_EQ(m.loadMax, 7);
    EXPECT_DOUBLE_EQ(m.memoryAvailableMinMb, 300);
    EXPECT_DOUBLE_EQ(m.tickLateMaxMs, 120);
}

TEST(MachineHealthTest, WindowOfACumulativeHistogramGivesThatSecondsPercentile)
{
    // Both histograms count from the start of the run, so the window is their difference: 99
    // values of 100 us and one of 30 ms. Its median is 100 us, while the median of `now` alone
    // would be near 50 ms.
    CHistogram before;
    before.Record(50'000, 1000); // the run's first seconds: 50 ms
    CHistogram now = before;
    now.Record(100, 99);
    now.Record(30'000);
    EXPECT_DOUBLE_EQ(WindowPercentileUs(now, before, 0.5), 100);
    EXPECT_NEAR(WindowPercentileUs(now, before, 1.0), 30'000, 30'000 / 128.0);
    EXPECT_EQ(WindowPercentileUs(before, before, 0.99), 0) << "nothing in the window";
}

TEST(MachineHealthTest, JsonRoundTripAndMergeOfTheMachine)
{
    CRunSummary summary;
    summary.machine = {3600, 55.5, 97.25, 100, 41.5, 812.5, 230, 12, 97.25, 35.5};
    std::string error;
    const std::optional<CRunSummary> read = SummaryFromJsonText(SummaryToJsonText(summary), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->machine, summary.machine);

    // A summary written before the machine was measured reads as not measured, and merges as nothing.
    const std::optional<CRunSummary> old = SummaryFromJsonText(SummaryToJsonText(CRunSummary()), error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->machine.samples, 0u);
    // Merging into a summary with no samples must take the other's figures as they are, without
    // its empty ones pulling down the mean or the lowest memory.
    CRunSummary merged = *old;
    ASSERT_TRUE(merged.Merge(summary, error)) << error;
    EXPECT_EQ(merged.machine, summary.machine);
    CRunSummary other;
    // The mean is weighted by samples: (3600 * 55.5 + 1200 * 15.5) / 4800 = 45.5. Samples and
    // saturated seconds add up, memory keeps the lower value and the remaining figures the higher.
    other.machine = {1200, 15.5, 50, 60, 4, 100, 900, 6, 50, 25};
    ASSERT_TRUE(merged.Merge(other, error)) << error;
    EXPECT_EQ(merged.machine, (MachineSummary{4800, 45.5, 97.25, 100, 41.5, 100, 900, 18, 97.25, 35.5}));

    // A machine object missing a figure is an error that names it.
    std::string text = SummaryToJsonText(summary);
    // 18 is the length of the key with its quotes, so only the name changes and the text stays
    // well-formed JSON.
    text.replace(text.find("\"tick_late_max_ms\""), 18, "\"tick_late\"");
    EXPECT_FALSE(SummaryFromJsonText(text, error));
    EXPECT_NE(error.find("machine.tick_late_max_ms"), std::string::npos) << error;
}

TEST(MachineHealthTest, ThresholdsOnTheMachineAndTheLagPhases)
{
    CRunSummary summary;
    summary.phonesStarted = 10;
    summary.machine.samples = 60;
    summary.machine.cpuMax = 93;
    summary.machine.tickLateMaxMs = 40;
    summary.phases[Index(Phase::LoopLag)].Record(8'000, 100);
    summary.phases[Index(Phase::ReadLag)].Record(6'000, 100);
    // Limits are brought to the unit of the figure: 0.05s is 50 ms, above the 40 measured. Phases
    // are recorded in microseconds and compared in milliseconds, so 8'000 becomes 8.0.
    const struct
    {
        const char* expr;
        bool ok;
        double value;
    } cases[] = {
        {"machine.cpu.max<90%", false, 93},
        {"machine.cpu.max<95", true, 93},
        {"machine.tick_late_max_ms<0.05s", true, 40},
        {"machine.saturated_seconds==0", true, 0},
        {"loop_lag.p99<10ms", true, 8.0},
        {"read_lag.p99<5ms", false, 6.0},
    };
    for (const auto& c : cases)
    {
        std::string error;
        const std::optional<Threshold> threshold = ParseThreshold(c.expr, error);
        ASSERT_TRUE(threshold) << c.expr << ": " << error;
        const ThresholdResult result = Evaluate(*threshold, summary);
        EXPECT_EQ(result.ok, c.ok) << c.expr;
        EXPECT_NEAR(result.value, c.value, c.value / 64) << c.expr;
    }
    std::string error;
    const std::optional<Threshold> cpu = ParseThreshold("machine.cpu.max<90%", error);
    // With no samples there is no CPU reading to compare, so the threshold fails, and `measured`
    // tells this apart from a limit that was really exceeded.
    const ThresholdResult unmeasured = Evaluate(*cpu, CRunSummary());
    EXPECT_FALSE(unmeasured.ok) << "a machine nobody measured cannot be shown to hold";
    EXPECT_FALSE(unmeasured.measured);
    // An expression has to name a figure and use a unit that suits it: the first lacks the figure,
    // load is not a percentage and CPU is not a time.
    for (const char* bad : {"machine.cpu<90%", "machine.load.max<4%", "machine.cpu.max<90ms"})
        EXPECT_FALSE(ParseThreshold(bad, error)) << bad;
    ParseThreshold("machine.disk.max<1", error);
    EXPECT_NE(error.find("cpu.max"), std::string::npos) << "names the figures there are: " << error;
}

TEST(MachineHealthTest, ASaturatedMachineIsReportedOnceInEveryOutput)
{
    CRunSummary summary;
    summary.phonesStarted = 1;
    CMachineHealth health;
    // Two seconds at 30 and ten at 96 make one spell of 10 s and a mean of (60+960)/12 = 85 %. The
    // 33 ms of lag falls inside that spell, so the warning has to quote it.
    for (int t = 0; t < 12; ++t)
        health.Add(Second(t < 2 ? 30 : 96, t == 5 ? 33 : 1));
    summary.machine = health.Summary();
    ASSERT_DOUBLE_EQ(summary.machine.saturatedSeconds, 10);

    const std::string table = SummaryTable(summary);
    const std::size_t warning =
        table.find("WARNING: the load machine was saturated for 10 s (CPU up to 96 %, loop "
                   "lag p99 up to 33.0 ms)");
    EXPECT_NE(warning, std::string::npos) << table;
    EXPECT_EQ(table.find("WARNING", warning + 1), std::string::npos) << "one warning";
    EXPECT_NE(table.find("CPU 85 % mean, 96 % max"), std::string::npos) << table;

    const std::string prometheus = PrometheusText(summary);
    EXPECT_NE(prometheus.find("orva_machine_cpu_busy_ratio{stat=\"max\"} 0.9600"), std::string::npos);
    EXPECT_NE(prometheus.find("orva_machine_saturated_seconds 10\n"), std::string::npos) << prometheus;

    CRunHistory history;
    for (int t = 0; t < 12; ++t)
    {
        HistoryPoint point;
        point.elapsedSeconds = t;
        point.machine = Second(t < 2 ? 30 : 96, t == 5 ? 33 : 1);
        history.Add(point);
    }
    const std::string html = CHtmlReport("unused.html", history).Render(summary);
    const std::size_t verdict = html.find("id=\"verdict\"");
    const std::size_t beside = html.find("id=\"machine-warning\"");
    ASSERT_NE(beside, std::string::npos);
    EXPECT_LT(verdict, beside);
    EXPECT_LT(beside, html.find("<h2>Settings</h2>")) << "beside the verdict, above everything else";
    for (const char* chart :
         {"id=\"chart-machine-cpu\" data-points=\"24\"", "id=\"chart-loop-lag\" data-points=\"24\""})
        EXPECT_NE(html.find(chart), std::string::npos) << chart;
    // The history still holds the busy seconds here, yet an empty summary brings no warning: the
    // summary alone decides.
    EXPECT_EQ(CHtmlReport("unused.html", history).Render(CRunSummary()).find("machine-warning"),
              std::string::npos);
}

TEST(MachineHealthTest, ADayOfHistoryStaysSmallAndStillCoversTheWholeRun)
{
    constexpr int kDay = 24 * 3600;
    CRunHistory history;
    HistoryPoint point;
    point.failuresByCause = {{"connect_refused", 3}, {"http_403", 5}};
    point.steps = {{"search", {}}, {"dial", {}}};
    for (int t = 0; t <= kDay; ++t)
    {
        point.elapsedSeconds = t;
        // One second of the day the CPU was pegged: the coarse points must not lose it.
        point.machine = Second(t == 40'001 ? 100 : 10);
        history.Add(point);
    }
    const std::vector<HistoryPoint>& points = history.Points();
    EXPECT_LE(points.size(),
              CRunHistory::kRecentPoints + CRunHistory::kRetireBatch + CRunHistory::kOlderPointsMax);
    std::size_t bytes = 0;
    for (const HistoryPoint& p : points)
        bytes += sizeof(HistoryPoint) + (p.failuresByCause.size() + p.steps.size()) * 96;
    EXPECT_LT(bytes, 10u << 20);

    // From the start to the end, in order, the last window a second apart and no wide gap before it.
    EXPECT_EQ(points.front().elapsedSeconds, 0);
    EXPECT_EQ(points.back().elapsedSeconds, kDay);
    // Index of the oldest of the kRecentPoints newest points. A gap belongs to the pair i - 1 and
    // i, so the one-second rule starts at the index after this one; the gap leading into it may be
    // wider.
    const std::size_t recent = points.size() - CRunHistory::kRecentPoints;
    double widest = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
    {
        const double gap = points[i].elapsedSeconds - points[i - 1].elapsedSeconds;
        EXPECT_GT(gap, 0);
        if (i > recent)
            EXPECT_EQ(gap, 1) << i;
        widest = std::max(widest, gap);
    }
    EXPECT_LE(widest, static_cast<double>(history.OlderStride()));
    // Limits how coarse the older points may get: no wider than half of kOlderPointsMax points
    // would need to span the day.
    EXPECT_LE(history.OlderStride(), static_cast<std::size_t>(kDay / (CRunHistory::kOlderPointsMax / 2)) + 1);
    double cpuMax = 0;
    for (const HistoryPoint& p : points)
        cpuMax = std::max(cpuMax, p.machine->cpuPercent);
    EXPECT_EQ(cpuMax, 100) << "the pegged second's point was left out, its figure kept";
}
