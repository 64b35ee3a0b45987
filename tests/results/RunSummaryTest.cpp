/*
 * Scripted phones are recorded into a results area in the test's own process, added up by
 * CRunSummary::FromArea, and the figures are compared with sums worked out by hand from the
 * scripts. From there the same summary goes on through merging, JSON text and back, the terminal
 * table, the CSV files and the HTML report, and PhoneRows gives the per-phone view of the same
 * area. The fixed scripts and run times at the top feed many of the expected values below, so
 * changing one script changes counts, percentiles and rates in several tests. The order within a
 * test matters too: phones are recorded first, host exits are given as a list when the area is
 * read, and history points are added in rising time.
 */
#include "common/results/RunSummary.h"
#include "common/results/PhoneRecorder.h"
#include "common/results/RunHistory.h"
#include "common/results/outputs/CsvOutput.h"
#include "common/results/outputs/HtmlReport.h"
#include "common/results/outputs/JsonOutput.h"
#include "common/results/outputs/TableOutput.h"
#include "tests/results/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <set>

using namespace Results;

namespace
{
// Milestones are marked in nanoseconds while rows give milliseconds, so a mark at origin + 5 * kMs
// is read back as 5.
constexpr std::int64_t kMs = 1'000'000; // ns

// A fixed run, so that two summaries made from it can be equal in every field. It lasts 10 s from
// connecting to its end (1'700'000'001'000 to 1'700'000'011'000 ms), which is the span the update
// rate divides by. The last value is the connect time in microseconds, 42 µs after the release,
// matching the skew of 42.
RunInfo SomeRun(int copies)
{
    return RunInfo{"loadbox",
                   copies,
                   1'700'000'000'000,
                   1'700'000'001'000,
                   1'700'000'011'000,
                   "127.0.0.1:5000",
                   4700,
                   "barrier",
                   1'700'000'001'000,
                   42,
                   1'700'000'001'000'042};
}

// `root` with the value at `path` replaced (or removed, for Undefined).
QJsonObject WithValue(QJsonObject root, const std::vector<QString>& path, const QJsonValue& value)
{
    // The path must hold at least one key, since front() of an empty vector is undefined. The
    // object comes in by value, so the caller's document stays as it was and can serve the next
    // case.
    const QString& key = path.front();
    // Each step peels one key off the path and stores the changed child back, because toObject()
    // gives a copy. A level that does not exist reads as an empty object and is so created:
    // {"phases", "step:search", "failed"} with -1 makes a step that holds nothing but "failed".
    if (path.size() > 1)
        root[key] = WithValue(root[key].toObject(), {path.begin() + 1, path.end()}, value);
    else if (value.isUndefined())
        root.remove(key);
    else
        root[key] = value;
    return root;
}

// Returns a set, so a comparison ignores the order of the fields but fails both for a missing
// field and for an extra one.
std::set<std::string> KeysOf(const QJsonObject& object)
{
    std::set<std::string> keys;
    for (const QString& key : object.keys())
        keys.insert(key.toStdString());
    return keys;
}

// Five phones of different fortunes, for adding up whole or split in two.
const std::vector<PhoneScript> kFivePhones = {
    {{{Phase::AppConfig, 10'000}, {Phase::ConnectToScreen, 250'000}, {Phase::Update, 900}},
     {},
     PhoneState::Shown},
    {{{Phase::AppConfig, 20'000}, {Phase::Update, 1'100}, {Phase::Update, 40}}, {}, PhoneState::Shown},
    {{}, {{Phase::AppConfig, CauseKey{Cause::Http, 403}, "HTTP/1.0 403 Forbidden"}}, PhoneState::Failed},
    {{{Phase::AppConfig, 30'000}},
     {{Phase::ScreenConnect, CauseKey{Cause::ScreenTimeout, 0}, "no ServerInit within 5 s"}},
     PhoneState::Failed},
    {{},
     {{Phase::AppConfig, CauseKey{Cause::Http, 403}, "HTTP/1.0 403 Forbidden (again)"}},
     PhoneState::Failed},
};

// A shown phone whose user recorded these.
PhoneScript User(std::vector<std::pair<std::string, std::uint64_t>> steps,
                 std::vector<std::tuple<std::string, CauseKey, std::string>> stepFailures,
                 std::vector<std::pair<std::string, bool>> checks, std::uint64_t iterations,
                 std::uint64_t iterationsFailed = 0)
{
    // The phase samples and phase failures are left empty, so what such a phone adds comes from
    // its steps, checks and iterations, unless a caller fills in more afterwards.
    PhoneScript user;
    user.state = PhoneState::Shown;
    user.stepsUs = std::move(steps);
    user.stepFailures = std::move(stepFailures);
    user.checks = std::move(checks);
    user.iterations = iterations;
    user.iterationsFailed = iterationsFailed;
    return user;
}

// The sums the tests expect from these users: search succeeds 4 times (120, 150, 90 and 110 ms),
// open twice (40 and 60 ms) and dial once. Open fails on phones 2 and 4, dial on phone 4. The
// iterations are 3 + 4 + 1 + 2 + 1 = 11, of which 1 + 2 = 3 failed.
std::vector<PhoneScript> FiveUsers()
{
    const CauseKey timeout{Cause::ScreenTimeout, 0};
    std::vector<PhoneScript> users;
    // This phone meets search before open and the next one open before search. Adding up by a
    // step's position in its phone, instead of by its name, would mix their times.
    users.push_back(User({{"search", 120'000}, {"open", 40'000}}, {}, {{"list shows 6 items", true}}, 3));
    // A phase sample beside the steps, so phases and steps are both filled in on the same phone.
    users.back().samplesUs = {{Phase::KeyToScreen, 5'000}};
    users.push_back(User({{"open", 60'000}, {"search", 150'000}, {"search", 90'000}},
                         {{"open", timeout, "no entry screen within 2 s"}},
                         {{"list shows 6 items", false}, {"entry has a number", true}}, 4, 1));
    users.push_back(User({{"dial", 8'000}}, {}, {{"list shows 6 items", true}}, 1));
    // Both steps appear on this phone through failures alone, with no timed success. Open's text
    // differs from phone 2's, which shows whose example is kept when the two are grouped.
    users.push_back(User({},
                         {{"open", timeout, "no entry screen within 2 s (again)"},
                          {"dial", CauseKey{Cause::CommandTimeout, 0}, "no dial request"}},
                         {}, 2, 2));
    users.push_back(User({{"search", 110'000}}, {}, {{"entry has a number", true}}, 1));
    return users;
}
// Five phones with a user script: steps met in different orders, a step that fails, checks that
// pass and fail, iterations that fail.
const std::vector<PhoneScript> kFiveUsers = FiveUsers();

// The helper returns a value, so it cannot use ASSERT_TRUE, which needs a void function. It notes
// the failure with EXPECT_TRUE, skips the recording when there is no area and returns an empty
// summary, so the calling test fails on its figures instead of crashing.
CRunSummary SummaryOfFivePhones()
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(5);
    EXPECT_TRUE(area);
    for (int phone = 1; area && phone <= 5; ++phone)
        RecordPhone(*area, phone, kFivePhones[static_cast<std::size_t>(phone - 1)]);
    return area ? CRunSummary::FromArea(*area, {}, SomeRun(5)) : CRunSummary();
}
} // namespace

TEST(RunSummaryTest, FromAreaAddsUpThePhonesAndReportsAHostThatExitedByItself)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(4);
    ASSERT_TRUE(area);
    // The connect time is put into the area's header here and cleared from the run below, so the
    // summary has one place left to take it from.
    area->Header().connectWallMs.store(1'700'000'000'500);
    RecordPhone(*area, 1, kFivePhones[0]);
    RecordPhone(*area, 2, kFivePhones[2]);
    // The text of this failure differs from the first one's, yet phase and cause are the same. The
    // two must therefore fall into one group with count 2 and one phone.
    RecordPhone(*area, 2, kFivePhones[4]); // the same phone fails the same way again
    // Host 3 died before its phone attached; slot 4 was never launched nor attached.
    std::vector<HostInfo> hosts(3);
    // The host has no exit code (-1) but signal 9, and its last output carries an escape byte. The
    // first two entries stay at their defaults, as those phones recorded for themselves.
    hosts[2] = HostInfo{3, 777, "orva-3.log", true, -1, 9, "connect: No route\x1b[31m to host"};

    RunInfo run = SomeRun(3);
    // Zero here stands for a connect time not known to the caller. A nonzero value would hide
    // whether the area's own time is used.
    run.connectAtMs = 0;
    const CRunSummary summary = CRunSummary::FromArea(*area, hosts, run);

    EXPECT_EQ(summary.phonesStarted, 3);
    EXPECT_EQ(summary.states[Index(PhoneState::Shown)], 1u);
    // These are phone 2, which recorded its failure, and host 3, which recorded nothing and counts
    // as failed because its process ended.
    EXPECT_EQ(summary.states[Index(PhoneState::Failed)], 2u);
    EXPECT_EQ(summary.run.connectAtMs, 1'700'000'000'500) << "Connect's time comes from the area";
    const CHistogram& appconfig = summary.phases[Index(Phase::AppConfig)];
    EXPECT_EQ(appconfig.Count(), 1u);
    EXPECT_EQ(appconfig.MinUs(), 10'000u);
    EXPECT_EQ(summary.updates, 1u);
    // The rate is taken from connecting to the end: 1'700'000'011'000 - 1'700'000'000'500 ms is
    // 10.5 s, with one update in it. Using the time in SomeRun would give 1 / 10 instead.
    EXPECT_DOUBLE_EQ(summary.updatesPerSecond, 1.0 / 10.5);

    ASSERT_EQ(summary.failures.size(), 2u);
    // The groups are not ordered by count: the single host exit stands before the two refusals.
    // The indices used below rest on this order.
    EXPECT_EQ(summary.failures[0].phase, Phase::Release);
    // The code within the cause is 0 although the host ended by signal 9; the signal is told in
    // the example text alone.
    EXPECT_EQ(summary.failures[0].cause, (CauseKey{Cause::HostExit, 0}));
    EXPECT_EQ(summary.failures[0].example,
              "host 3 (pid 777) ended by signal 9 (Killed): connect: No route [31m to host")
        << "the host is named and no terminal escape survives";
    EXPECT_EQ(summary.failures[1].phase, Phase::AppConfig);
    EXPECT_EQ(summary.failures[1].cause, (CauseKey{Cause::Http, 403}));
    EXPECT_EQ(summary.failures[1].count, 2u);
    EXPECT_EQ(summary.failures[1].example, "HTTP/1.0 403 Forbidden") << "the first example is kept";
    EXPECT_EQ(summary.FailureTotal(), 3u);
    // Attempts and phones count apart: phone 2 failed twice, host 3 once.
    EXPECT_EQ(summary.failures[0].phones, 1u);
    EXPECT_EQ(summary.failures[1].phones, 1u) << "one phone, however often it failed so";
    // The first phone also has a connect-to-screen and an update sample, and neither counts as an
    // attempt: 1 success + 2 refusals + 1 host exit is 4.
    EXPECT_EQ(summary.Attempts(), 4u) << "appconfig's one success and the three failures";
    // The host exit belongs to Release, so it is left out here: 1 success + 2 refusals.
    EXPECT_EQ(summary.AttemptsOf(Phase::AppConfig), 3u);
    EXPECT_EQ(summary.PhonesFailed(), 2u);
}

TEST(RunSummaryTest, PhoneRowsGiveMilestonesFromTheOriginAndTheLastFailureAndTheCsvQuotesFields)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(3);
    ASSERT_TRUE(area);
    // Milestones are measured against this monotonic origin, not wall-clock time, so the expected
    // milliseconds are exact whatever the moment the test runs.
    const std::int64_t origin = MonotonicNs();
    CPhoneRecorder& phone = RecordPhone(*area, 1, kFivePhones[3]);
    phone.Mark(Milestone::Started, origin + 5 * kMs);
    phone.Mark(Milestone::ListReceived, origin + 40 * kMs);
    phone.Mark(Milestone::ListReceived, origin + 90 * kMs); // only the first counts
    RecordPhone(*area, 2, kFivePhones[0]);
    // A pid of 0 means the tester has none, so the slot's is used; the phones are recorded in this
    // process, hence getpid() below. The second log name holds a comma and quotes to try the CSV
    // quoting, and the third host exits with code 3 without a phone recorded in its slot.
    std::vector<HostInfo> hosts = {HostInfo{1, 0, "logs/orva-1.log", false, -1, 0, ""},
                                   HostInfo{2, 0, "logs/a,\"b\".log", false, -1, 0, ""},
                                   HostInfo{3, 4242, "logs/orva-3.log", true, 3, 0, "bad settings"}};

    const std::vector<PhoneRow> rows = CRunSummary::PhoneRows(*area, hosts, origin);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].host.pid, getpid()) << "the pid comes from the slot when the tester has none";
    EXPECT_EQ(rows[0].milestoneMs[Index(Milestone::Started)], 5);
    EXPECT_EQ(rows[0].milestoneMs[Index(Milestone::ListReceived)], 40);
    // A milestone the phone did not reach is -1 in the row, and an empty field in the CSV, so it
    // cannot be taken for one reached at 0 ms.
    EXPECT_EQ(rows[0].milestoneMs[Index(Milestone::FirstPicture)], -1);
    ASSERT_TRUE(rows[0].lastFailure);
    EXPECT_EQ(rows[0].lastFailure->cause.cause, Cause::ScreenTimeout);
    EXPECT_FALSE(rows[1].lastFailure);
    // Nothing was recorded for phone 3, so both its state and its last failure are worked out from
    // the host's exit.
    EXPECT_EQ(rows[2].state, PhoneState::Failed);
    ASSERT_TRUE(rows[2].lastFailure);
    EXPECT_EQ(rows[2].lastFailure->cause.cause, Cause::HostExit);

    const std::string path = testing::TempDir() + "/run_phones.csv";
    // The rows handed to the constructor carry what is written, so an empty summary is enough for
    // Write.
    ASSERT_TRUE(CPhonesCsvOutput(path, rows).Write(CRunSummary()).Ok());
    const std::vector<std::vector<std::string>> csv = ParseCsv(ReadFile(path));
    ASSERT_EQ(csv.size(), 4u);
    const std::vector<std::string>& header = csv[0];
    for (const char* column : {"index", "pid", "state", "started_ms", "list_received_ms", "first_picture_ms",
                               "failure_phase", "failure_cause", "log_file"})
        EXPECT_NE(std::find(header.begin(), header.end(), column), header.end()) << column;
    // Looks a field up by column name, so moving a column does not break the test. The name must
    // be in the header, as the loop above checks for the names used here. Row 0 is the header,
    // which makes row 1 phone 1.
    auto field = [&](int row, const char* column)
    {
        return csv[static_cast<std::size_t>(row)]
                  [std::find(header.begin(), header.end(), column) - header.begin()];
    };
    // A comma in the log name that was not quoted would split its row into more fields than the
    // header has.
    for (std::size_t row = 1; row < csv.size(); ++row)
        EXPECT_EQ(csv[row].size(), header.size()) << "row " << row;
    EXPECT_EQ(field(1, "state"), "failed");
    EXPECT_EQ(field(1, "list_received_ms"), "40");
    EXPECT_EQ(field(1, "first_picture_ms"), "");
    EXPECT_EQ(field(1, "failure_phase"), "screen_connect");
    EXPECT_EQ(field(1, "failure_cause"), "screen_timeout");
    EXPECT_EQ(field(2, "log_file"), "logs/a,\"b\".log");
    EXPECT_EQ(field(3, "pid"), "4242");
    EXPECT_EQ(field(3, "failure_cause"), "host_exit");
}

// Phones through an outage: the milestones keep their first and latest times, the reconnections are
// counted, and what a phone lacks at the end is told apart from the failure it recovered from.
TEST(RunSummaryTest, ReconnectionsKeepTheLatestAndTheCountAndTheEndSaysWhatIsMissing)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(2);
    ASSERT_TRUE(area);
    // The origin a second back, so the failures (stamped now) fall at about 1000 ms.
    const std::int64_t now = MonotonicNs();
    const std::int64_t origin = now - 1000 * kMs;
    // An empty script adds no samples or failures, so all that the rows show comes from the marks
    // and calls that follow.
    const PhoneScript quiet{};
    // Phone 1 showed its screen, lost the server, was refused once and connected again without a screen.
    CPhoneRecorder& phone = RecordPhone(*area, 1, quiet);
    phone.Mark(Milestone::ControlConnected, origin + 10 * kMs);
    phone.Mark(Milestone::Update, origin + 30 * kMs);
    // Fail takes no time of its own and is stamped with the present moment, which is why the check
    // below allows a range, 1000 to 1100 ms, while the marks are compared exactly.
    phone.Fail(Phase::ControlConnect, Cause::ConnectRefused, "Connection refused");
    // These marks lie ahead of the clock on purpose: now + 100 ms is 1100 ms after the origin.
    // They thus come after the failure stamped just before, as long as the recording takes less
    // than 100 ms.
    phone.Reconnecting(now + 100 * kMs);
    phone.Reconnecting(now + 200 * kMs);
    // The second connection mark leaves the first time, 10 ms, in place and moves the latest to
    // 1000 + 250 = 1250 ms.
    phone.Mark(Milestone::ControlConnected, now + 250 * kMs);
    phone.SetState(PhoneState::Idle);
    // Phone 2 is still waiting for its next attempt.
    CPhoneRecorder& waiting = RecordPhone(*area, 2, quiet);
    waiting.Mark(Milestone::ControlConnected, origin + 10 * kMs);
    waiting.Mark(Milestone::ListReceived, origin + 20 * kMs);
    waiting.Fail(Phase::ControlConnect, Cause::Lost, "control connection lost");
    waiting.Reconnecting(now + 100 * kMs);
    waiting.SetState(PhoneState::Reconnecting);
    const std::vector<HostInfo> hosts = {HostInfo{1, 0, "one.log", false, -1, 0, ""},
                                         HostInfo{2, 0, "two.log", false, -1, 0, ""}};

    const std::vector<PhoneRow> rows = CRunSummary::PhoneRows(*area, hosts, origin);
    ASSERT_EQ(rows.size(), 2u);
    const PhoneRow& back = rows[0];
    EXPECT_EQ(back.reconnections, 2u);
    EXPECT_EQ(back.milestoneMs[Index(Milestone::Reconnection)], 1100);
    EXPECT_EQ(back.LatestMs(Milestone::Reconnection), 1200);
    EXPECT_EQ(back.milestoneMs[Index(Milestone::ControlConnected)], 10);
    EXPECT_EQ(back.LatestMs(Milestone::ControlConnected), 1250);
    // The lower bound holds because the failure was recorded after `now` was read, and `now` is
    // 1000 ms from the origin.
    EXPECT_GE(back.lastFailureMs, 1000);
    EXPECT_LT(back.lastFailureMs, 1100);
    // Phone 1 connected again at 1250 ms, after its failure at about 1000 ms. Phone 2's one
    // connection, at 10 ms, came before its failure, so that failure still stands.
    EXPECT_TRUE(back.RecoveredFromLastFailure());
    EXPECT_EQ(rows[1].state, PhoneState::Reconnecting);
    EXPECT_FALSE(rows[1].RecoveredFromLastFailure());

    struct Case
    {
        // A reference, not a copy, so the rows must outlive the loop over the cases.
        const PhoneRow& row;
        bool screenAsked;
        const char* missing;
    };
    // The first two cases use the same row and differ in whether a screen was asked for. Asked,
    // the phone had shown one earlier and lacks it since reconnecting; not asked, it is measured
    // by the application list, which it did not receive. The third pins the singular "1 time".
    for (const Case& c : {Case{back, true, "its screen was not reopened after reconnecting (2 times)"},
                          Case{back, false, "no application list received (reconnected 2 times)"},
                          Case{rows[1], true, "no screen shown: still reconnecting (reconnected 1 time)"}})
        EXPECT_EQ(MissingAtEnd(c.row, c.screenAsked), c.missing);
    // The copy keeps the old marks, the screen's among them, and drops just the count. That is
    // enough for the plain text, so the wording about reconnecting hangs on the count.
    PhoneRow never = back;
    never.reconnections = 0;
    EXPECT_EQ(MissingAtEnd(never, true), "no screen shown");

    const std::vector<std::vector<std::string>> csv = ParseCsv(PhonesCsvText(rows));
    ASSERT_EQ(csv.size(), 3u);
    // Gives a column's position, to be used on the rows of this CSV. An unknown name would give a
    // position past the last field, so the name must be one the header has.
    const auto column = [&](const char* name)
    { return std::find(csv[0].begin(), csv[0].end(), name) - csv[0].begin(); };
    EXPECT_EQ(csv[1][column("state")], "idle");
    EXPECT_EQ(csv[1][column("reconnections")], "2");
    EXPECT_EQ(csv[1][column("reconnection_ms")], "1100") << "the first, as for every milestone";
    EXPECT_EQ(csv[1][column("last_reconnection_ms")], "1200");
    EXPECT_EQ(csv[2][column("state")], "reconnecting");
}

// The run's history closes a window at each 10 s mark, from the cumulative histograms of two marks:
// a phase that slows down late shows it in its window while its p95 so far barely moves.
TEST(RunSummaryTest, HistoryWindowsHoldEachTenSecondsOwnPercentiles)
{
    CRunHistory history;
    CRunSummary soFar;
    CHistogram& appconfig = soFar.phases[Index(Phase::AppConfig)];
    // A refresh about every second, a little late: 40 fast samples a second for 20 s, then slow ones.
    for (int t = 1; t <= 27; ++t)
    {
        // The second argument is how many times to record the value: 20 × 40 = 800 samples of 4
        // ms, then 7 × 2 = 14 of 90 ms. The histogram is not reset between seconds, so a window
        // has to be the difference of two states of it.
        appconfig.Record(t <= 20 ? 4'000 : 90'000, t <= 20 ? 40 : 2);
        history.Add(t + 0.03, soFar, 0);
    }
    // The run stops between two marks, so the last, shorter window must be closed by hand or its
    // 14 slow samples would show in no window.
    history.CloseWindow(27.5, soFar);
    const std::vector<WindowPoint>& windows = history.Windows();
    ASSERT_EQ(windows.size(), 3u);
    struct Expected
    {
        double start, end;
        std::uint64_t count;
        double p95Ms;
    };
    // A window starts at the 10 s mark but ends at the refresh that closed it, so the 30 ms delay
    // shows in the ends (10.03, 20.03) and does not build up in the starts. The counts are 400 -
    // 0, 800 - 400 and 814 - 800.
    const std::vector<Expected> expected = {{0, 10.03, 400, 4}, {10, 20.03, 400, 4}, {20, 27.5, 14, 90}};
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(windows[i].startSeconds, expected[i].start);
        EXPECT_DOUBLE_EQ(windows[i].endSeconds, expected[i].end);
        const PhasePercentiles& w = windows[i].phases[Index(Phase::AppConfig)];
        EXPECT_EQ(w.count, expected[i].count);
        // Percentiles are read from buckets, not from the samples themselves, so each may be off
        // by 1/64 of its value: 62.5 µs at 4 ms, about 1.4 ms at 90 ms.
        EXPECT_NEAR(w.p95Ms, expected[i].p95Ms, expected[i].p95Ms / 64);
        EXPECT_EQ(windows[i].phases[Index(Phase::Update)].count, 0u);
    }
    // 95 % of 814 samples is about 773, which still falls among the 800 fast ones.
    EXPECT_NEAR(history.Points().back().phases[Index(Phase::AppConfig)].p95Ms, 4, 4.0 / 64)
        << "so far, the slow end hides in 800 fast samples";
    // Nothing since the last window: closing again adds none.
    history.CloseWindow(28, soFar);
    EXPECT_EQ(history.Windows().size(), 3u);

    // The report draws the windows of every phase that has samples in them, and no others.
    const std::string html = CHtmlReport("", history).Render(soFar);
    EXPECT_NE(html.find("id=\"chart-appconfig-window\""), std::string::npos);
    EXPECT_NE(html.find("appconfig: p50, p95 and p99 of each 10 s window"), std::string::npos);
    EXPECT_EQ(html.find("id=\"chart-update-window\""), std::string::npos);
}

// Two testers' summaries merged, through their JSON files, equal one summary of all their phones.
TEST(RunSummaryTest, SummariesOfTwoPartsMergedEqualTheSummaryOfAllPhonesAlsoThroughJson)
{
    // Run once with plain phones and once with users, since steps, checks and iterations are added
    // up on top of the phases and failures.
    for (const bool users : {false, true})
    {
        SCOPED_TRACE(users ? "phones with users" : "phones without");
        const std::vector<PhoneScript>& phones = users ? kFiveUsers : kFivePhones;
        // The areas of phones with users are created with a script region per phone, where steps,
        // checks and iterations are recorded; phones without users get none.
        const ScriptRegions scripts = users ? ScriptRegions::PerPhone : ScriptRegions::None;
        std::unique_ptr<CResultsArea> whole = CResultsArea::Create(5, scripts);
        std::unique_ptr<CResultsArea> first = CResultsArea::Create(2, scripts);
        std::unique_ptr<CResultsArea> second = CResultsArea::Create(3, scripts);
        ASSERT_TRUE(whole && first && second);
        for (int phone = 1; phone <= 5; ++phone)
        {
            RecordPhone(*whole, phone, phones[static_cast<std::size_t>(phone - 1)]);
            // Each phone goes into the whole area and into one of the parts. The second part
            // numbers its phones from 1 again, so phones 3, 4 and 5 take its slots 1, 2 and 3.
            RecordPhone(phone <= 2 ? *first : *second, phone <= 2 ? phone : phone - 2,
                        phones[static_cast<std::size_t>(phone - 1)]);
        }
        // The parts are given 2 and 3 copies, which must add up to the 5 here. The times and other
        // fields of the run are the same in all three, so they do not get in the way of the
        // comparison.
        const CRunSummary all = CRunSummary::FromArea(*whole, {}, SomeRun(5));
        CRunSummary merged = CRunSummary::FromArea(*first, {}, SomeRun(2));
        std::string error;
        ASSERT_TRUE(merged.Merge(CRunSummary::FromArea(*second, {}, SomeRun(3)), error)) << error;
        EXPECT_EQ(merged, all);
        // The appconfig samples are split over the parts, 10 and 20 ms in the first and 30 ms in
        // the second. The p95 of all three cannot be had from the two parts' p95 values; the
        // merged histogram has to give it.
        EXPECT_EQ(merged.phases[Index(Phase::AppConfig)].PercentileUs(0.95),
                  all.phases[Index(Phase::AppConfig)].PercentileUs(0.95));

        std::optional<CRunSummary> fromFiles =
            SummaryFromJsonText(SummaryToJsonText(CRunSummary::FromArea(*first, {}, SomeRun(2))), error);
        std::optional<CRunSummary> secondFile =
            SummaryFromJsonText(SummaryToJsonText(CRunSummary::FromArea(*second, {}, SomeRun(3))), error);
        ASSERT_TRUE(fromFiles && secondFile) << error;
        ASSERT_TRUE(fromFiles->Merge(*secondFile, error)) << error;
        // Comparing the text as well covers the order in which failures and other lists are
        // written, not just the values.
        EXPECT_EQ(SummaryToJsonText(*fromFiles), SummaryToJsonText(all));
        EXPECT_EQ(*fromFiles, all);
    }
}

// The steps, checks and iterations of phones with users, added up by name, and their failures by
// step and cause.
TEST(RunSummaryTest, UsersStepsChecksAndIterationsAddUpByName)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(5, ScriptRegions::PerPhone);
    ASSERT_TRUE(area);
    for (int phone = 1; phone <= 5; ++phone)
        RecordPhone(*area, phone, kFiveUsers[static_cast<std::size_t>(phone - 1)]);
    const CRunSummary summary = CRunSummary::FromArea(*area, {}, SomeRun(5));

    struct StepCase
    {
        const char* name;
        std::uint64_t count;
        std::uint64_t maxUs;
        std::uint64_t failed;
    };
    // The name, the timed successes, the longest one and the failures of each step. A failure adds
    // no time, so dial has one sample of 8 ms and one failure, from two different phones.
    const StepCase steps[] = {{"dial", 1, 8'000, 1}, {"open", 2, 60'000, 2}, {"search", 4, 150'000, 0}};
    // Stops the test on a different number of steps, as the loop below indexes the summary by the
    // expected list.
    ASSERT_EQ(summary.steps.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i)
    {
        SCOPED_TRACE(steps[i].name);
        EXPECT_EQ(summary.steps[i].name, steps[i].name) << "in the order of their names";
        EXPECT_EQ(summary.steps[i].histogram.Count(), steps[i].count);
        EXPECT_EQ(summary.steps[i].histogram.MaxUs(), steps[i].maxUs);
        EXPECT_EQ(summary.steps[i].failed, steps[i].failed);
    }
    ASSERT_EQ(summary.checks.size(), 2u);
    EXPECT_EQ(summary.checks[0], (CheckSummary{"entry has a number", 2, 0}));
    // Passed on phones 1 and 3, failed on phone 2.
    EXPECT_EQ(summary.checks[1], (CheckSummary{"list shows 6 items", 2, 1}));
    EXPECT_EQ(summary.iterations, 11u);
    EXPECT_EQ(summary.iterationsFailed, 3u);

    struct FailureCase
    {
        std::string phase;
        Cause cause;
        std::uint64_t count;
    };
    // Failed iterations turn up as failures too, under "iteration" with the cause ScriptError: one
    // from phone 2 and two from phone 4. The steps follow in the order of their names.
    const FailureCase failures[] = {{"iteration", Cause::ScriptError, 3},
                                    {"step:dial", Cause::CommandTimeout, 1},
                                    {"step:open", Cause::ScreenTimeout, 2}};
    ASSERT_EQ(summary.failures.size(), std::size(failures));
    for (std::size_t i = 0; i < std::size(failures); ++i)
    {
        EXPECT_EQ(PhaseNameOf(summary.failures[i]), failures[i].phase);
        EXPECT_EQ(summary.failures[i].cause.cause, failures[i].cause) << failures[i].phase;
        EXPECT_EQ(summary.failures[i].count, failures[i].count) << failures[i].phase;
    }
    EXPECT_EQ(summary.failures[2].example, "no entry screen within 2 s") << "the first example";
    EXPECT_EQ(summary.phonesCorrupted, 0);
    // 3 failed iterations, 1 dial and 2 open. A step's failure and the failure of the iteration
    // are counted apart.
    EXPECT_EQ(summary.FailureTotal(), 6u);
    // A phone's last failure, in the phones CSV, names its step (phone 5's only step is search).
    CPhoneRecorder::Get().FailScript(kFirstStepPhaseCode, CauseKey{Cause::ScreenTimeout, 0}, "no list");
    // Without any hosts there is still a row for each of the area's five slots.
    const std::vector<PhoneRow> rows = CRunSummary::PhoneRows(*area, {}, 0);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_FALSE(rows[0].lastFailure);
    ASSERT_TRUE(rows[1].lastFailure && rows[4].lastFailure);
    // Phone 2 failed at open and also failed an iteration. The iteration is the later of the two,
    // so it is what the row keeps.
    EXPECT_EQ(PhaseNameOf(*rows[1].lastFailure), "iteration");
    EXPECT_EQ(PhaseNameOf(*rows[4].lastFailure), "step:search");
    EXPECT_NE(PhonesCsvText(rows).find(",step:search,screen_timeout,"), std::string::npos)
        << PhonesCsvText(rows);

    // A check that would overflow in a merge is refused whole.
    CRunSummary huge;
    // The summary already has 2 passes of this check, so adding UINT64_MAX would wrap round to 1.
    huge.checks = {{"list shows 6 items", UINT64_MAX, 0}};
    CRunSummary merged = summary;
    std::string error;
    EXPECT_FALSE(merged.Merge(huge, error));
    EXPECT_EQ(error, "adding it up overflows the check \"list shows 6 items\"");
    // The refused merge must leave its target as it was, without some figures added and others
    // not. A caller may therefore go on using the summary after an error.
    EXPECT_EQ(merged, summary);
}

TEST(RunSummaryTest, JsonHasTheDocumentedFieldsEveryPhaseAndReadsBackEqual)
{
    CRunSummary summary = SummaryOfFivePhones();
    // The last flag tells whether anything was measured. Without it the value 0 of the second
    // threshold would look like a real measurement, so the JSON writes null in its place.
    summary.thresholds = {{"appconfig.p95<100ms", true, 30.1, true},
                          {"key_to_screen.p95<1s", false, 0, false}};
    summary.exitCode = 99;

    const QJsonObject json = SummaryToJson(summary);
    // The whole set of keys is compared here and in the checks below, so a field added to the
    // output must be added to the test as well.
    EXPECT_EQ(KeysOf(json),
              (std::set<std::string>{"run", "phones", "phases", "failures", "attempts", "updates", "checks",
                                     "iterations", "iterations_failed", "thresholds", "exit_code"}));
    EXPECT_EQ(KeysOf(json["run"].toObject()),
              (std::set<std::string>{"name", "copies", "started_at_ms", "connect_at_ms", "ended_at_ms",
                                     "server", "type", "release_by", "release_at_ms", "release_skew_us",
                                     "connect_at_us", "id"}));
    EXPECT_EQ(KeysOf(json["phones"].toObject()),
              (std::set<std::string>{"started", "states", "failed", "failed_rate"}));
    // 3 appconfig successes + 3 failures: failed attempts of all attempts; 3 of 5 phones failed.
    EXPECT_EQ(json["attempts"].toObject(), (QJsonObject{{"count", 6}, {"failed", 3}, {"failed_rate", 0.5}}));
    EXPECT_EQ(json["phones"]["failed"].toInt(), 3);
    EXPECT_DOUBLE_EQ(json["phones"]["failed_rate"].toDouble(), 0.6);
    // Every state is listed, those with no phone in them too, so a reader need not handle a
    // missing one.
    EXPECT_EQ(json["phones"]["states"].toObject().size(), static_cast<qsizetype>(kStateCount));
    EXPECT_EQ(KeysOf(json["updates"].toObject()), (std::set<std::string>{"count", "per_second"}));
    const QJsonObject phases = json["phases"].toObject();
    ASSERT_EQ(phases.size(), static_cast<qsizetype>(kPhaseCount)) << "every phase appears, empty ones too";
    EXPECT_EQ(KeysOf(phases["key_to_screen"].toObject()),
              (std::set<std::string>{"count", "min_ms", "p50_ms", "p90_ms", "p95_ms", "p99_ms", "max_ms",
                                     "mean_ms", "histogram"}));
    EXPECT_EQ(phases["appconfig"]["count"].toInt(), 3);
    EXPECT_DOUBLE_EQ(phases["appconfig"]["max_ms"].toDouble(), 30.0);
    EXPECT_EQ(KeysOf(json["failures"][0].toObject()),
              (std::set<std::string>{"phase", "cause", "count", "phones", "example"}));
    // Cause and code are joined into one name, Http with 403 becoming "http_403", and reading
    // splits them again.
    EXPECT_EQ(json["failures"][0]["cause"].toString(), "http_403");
    EXPECT_EQ(KeysOf(json["thresholds"][0].toObject()), (std::set<std::string>{"expr", "ok", "value"}));
    EXPECT_TRUE(json["thresholds"][1]["value"].isNull()) << "a threshold nothing measured has no value";

    std::string error;
    // Equality here covers the thresholds and the exit code too, among them the unmeasured
    // threshold that was written as null.
    const std::optional<CRunSummary> read = SummaryFromJsonText(SummaryToJsonText(summary), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, summary);

    // A summary written before testers were released together reads as released by nothing.
    QJsonObject older = json;
    // toObject() gives a copy, so the fields are removed from that copy and it has to be put back
    // into the document afterwards.
    QJsonObject run = older["run"].toObject();
    for (const char* key : {"release_by", "release_at_ms", "release_skew_us", "connect_at_us"})
        run.remove(key);
    older["run"] = run;
    const std::optional<CRunSummary> readOlder =
        SummaryFromJsonText(QJsonDocument(older).toJson().toStdString(), error);
    ASSERT_TRUE(readOlder) << error;
    EXPECT_EQ(readOlder->run.releaseBy, "");
    EXPECT_EQ(readOlder->run.releaseSkewUs, 0);
    // The connect time in microseconds is not worked out from the one in milliseconds when it is
    // missing: it reads as 0 while connectAtMs keeps its value.
    EXPECT_EQ(readOlder->run.connectAtUs, 0);
    EXPECT_EQ(readOlder->run.connectAtMs, summary.run.connectAtMs);
}

TEST(RunSummaryTest, FromJsonTextNamesWhatIsWrong)
{
    CRunSummary summary;
    // One sample gives the cases below a single bucket and a count of 1 to contradict. The bucket
    // edges are fixed by the scheme, so a bucket from 1490 to 1504 is refused although 1500 lies
    // in it.
    summary.phases[Index(Phase::Update)].Record(1500); // bucket [1488, 1504)
    const QJsonObject good = SummaryToJson(summary);
    auto text = [](const QJsonObject& json) { return QJsonDocument(json).toJson().toStdString(); };
    // Most cases change one thing in a document that reads well, so the error can come from that
    // change alone. Where two things are wrong the order of the checks shows: the step with
    // "failed" at -1 and no histogram is refused for the histogram. With no iterations at all, a
    // single failed one is already too many.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"run\": ", "not JSON"},
        {"[1, 2]", "not an object"},
        {text(WithValue(good, {"phases"}, QJsonValue::Undefined)), "summary.phases: missing"},
        {text(WithValue(good, {"phases", "upgrade"}, good["phases"]["update"])), "unknown phase \"upgrade\""},
        {text(WithValue(good, {"phones", "states", "gone"}, 0)), "unknown state \"gone\""},
        {text(WithValue(good, {"phases", "update", "histogram", "scheme"}, "hdr")), "another scheme"},
        {text(WithValue(good, {"phases", "update", "histogram", "buckets"},
                        QJsonArray{QJsonArray{1490, 1504, 1}})),
         "not a bucket of this scheme"},
        {text(WithValue(good, {"phases", "update", "histogram", "count"}, 2)), "hold 1 samples, not 2"},
        {text(WithValue(good, {"run", "copies"}, -3)), "run.copies: not a whole number"},
        {text(WithValue(good, {"failures"},
                        QJsonArray{QJsonObject{
                            {"phase", "appconfig"}, {"cause", "http_x"}, {"count", 1}, {"example", ""}}})),
         "unknown cause \"http_x\""},
        {text(WithValue(good, {"phases", "step:"}, good["phases"]["update"])), "unknown phase \"step:\""},
        {text(WithValue(good, {"phases", "step:search", "failed"}, -1)),
         "phases.step:search.histogram: missing"},
        {text(WithValue(good, {"phases", "step:search"},
                        WithValue(good["phases"]["update"].toObject(), {"failed"}, 1.5))),
         "phases.step:search.failed: not a whole number"},
        {text(WithValue(good, {"checks", "six items"}, 3)), "checks.six items: not an object"},
        {text(WithValue(good, {"checks", "six items"}, QJsonObject{{"pass", 3}})),
         "checks.six items.fail: not a whole"},
        {text(WithValue(good, {"iterations_failed"}, 1)), "iterations_failed: more than the iterations"},
        {text(WithValue(good, {"failures"},
                        QJsonArray{QJsonObject{
                            {"phase", "steps:x"}, {"cause", "lost"}, {"count", 1}, {"example", ""}}})),
         "unknown phase \"steps:x\""},
    };
    for (const auto& bad : cases)
    {
        std::string error;
        EXPECT_FALSE(SummaryFromJsonText(bad.text, error)) << bad.error;
        // The expected text need only be a part of the message, so the wording around it may
        // change while the place or name it points to must stay.
        EXPECT_NE(error.find(bad.error), std::string::npos)
            << "expected \"" << bad.error << "\", got: " << error;
    }
    std::string error;
    // The unchanged document must read well, or the cases above could be failing for a reason they
    // share.
    EXPECT_TRUE(SummaryFromJsonText(text(good), error)) << error;
}

TEST(RunSummaryTest, ASummaryFileCannotPutTerminalEscapesIntoTheTable)
{
    CRunSummary summary;
    // Control characters are put into three texts that reach the table by different ways: the
    // server's name, a failure's example and a threshold's expression. JSON can carry them, so
    // going through a file does not by itself remove them.
    summary.run.server = "evil\x1b]0;title\x07";
    summary.failures = {{Phase::AppConfig, {Cause::BadResponse, 0}, 1, "header \x1b[2J\r\nFAKE"}};
    summary.thresholds = {{"failures==0\x1b[1A", false, 1, true}};
    std::string error;
    const std::optional<CRunSummary> read = SummaryFromJsonText(SummaryToJsonText(summary), error);
    ASSERT_TRUE(read) << error;
    const std::string table = SummaryTable(*read);
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.find('\r'), std::string::npos);
    // Each control character becomes one space and the text around it stays. The escape follows a
    // space, which makes two before "[2J", and the carriage return and line feed make the two
    // before "FAKE", keeping the example on one line.
    EXPECT_NE(table.find("header  [2J  FAKE"), std::string::npos) << table;
}

TEST(RunSummaryTest, TableShowsPhasesFailuresStatesAndThresholds)
{
    CRunSummary summary = SummaryOfFivePhones();
    // The thresholds are filled in by hand as already judged, so this tests how they are printed
    // and not how they are decided.
    summary.thresholds = {{"appconfig.p95<100ms", true, 30.0, true},
                          {"failures<1%", false, 60.0, true},
                          {"key_to_screen.max<2s", false, 0, false}};
    const std::string table = SummaryTable(summary);
    // Finds the table's lines by how they start and splits them into words, so column widths may
    // change freely. A prefix ending in a space matches a whole first word. A phase that also
    // failed has two such lines, its times at [0] and its failure at [1].
    auto rows = [&table](const std::string& prefix)
    {
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : LinesStartingWith(table, prefix))
            rows.push_back(Tokens(line));
        return rows;
    };
    using Row = std::vector<std::string>;
    // Phase rows first: count, min, p50, p90, p95, p99, max of 10, 20 and 30 ms (p50 is 20 ms's bucket).
    ASSERT_EQ(rows("appconfig ").size(), 2u) << table;
    EXPECT_EQ(rows("appconfig ")[0],
              (Row{"appconfig", "3", "10.0ms", "20.1ms", "30.0ms", "30.0ms", "30.0ms", "30.0ms"}));
    // Durations change unit with their size, and with it the number of decimals: 900µs, 1.10ms,
    // 30.0ms and, from 100 ms up, 110ms.
    EXPECT_EQ(rows("update ")[0],
              (Row{"update", "3", "40µs", "900µs", "1.10ms", "1.10ms", "1.10ms", "1.10ms"}));
    // A phase without samples shows dashes, since 0 would read as a very fast one.
    EXPECT_EQ(rows("key_to_screen ")[0], (Row{"key_to_screen", "0", "-", "-", "-", "-", "-", "-"}));
    // Failures: the attempts, then the phones that failed so.
    EXPECT_EQ(rows("appconfig ")[1],
              (Row{"appconfig", "http_403", "2", "2", "HTTP/1.0", "403", "Forbidden"}));
    EXPECT_EQ(rows("screen_connect ")[1],
              (Row{"screen_connect", "screen_timeout", "1", "1", "no", "ServerInit", "within", "5", "s"}));
    // The two shares have different bases: 3 failures of 3 + 3 attempts, and 3 failed phones of
    // the 5 started.
    EXPECT_NE(table.find("failures: 3 of 6 attempts (50.0 %), 3 of 5 phones (60.0 %)"), std::string::npos)
        << table;
    EXPECT_NE(table.find("phones: 5 started, 2 shown, 3 failed"), std::string::npos) << table;
    EXPECT_EQ(rows("✓"), (std::vector<Row>{{"✓", "appconfig.p95<100ms", "30.0ms"}}));
    EXPECT_EQ(rows("✗"), (std::vector<Row>{{"✗", "failures<1%", "60.00%"},
                                           {"✗", "key_to_screen.max<2s", "no", "samples"}}));
}

TEST(RunSummaryTest, HistoryCsvHasOneRowPerCallAndAColumnForEachFigure)
{
    const std::string path = testing::TempDir() + "/run_history.csv";
    CHistoryCsv history(path);
    ASSERT_TRUE(history.Open()) << history.Error();
    CRunSummary soFar;
    soFar.states[Index(PhoneState::Waiting)] = 7;
    // No machine sample is passed for this row, which must leave its machine columns empty.
    history.AddRow(1.0, soFar, 0);
    soFar.states[Index(PhoneState::Waiting)] = 0;
    soFar.states[Index(PhoneState::Shown)] = 7;
    soFar.phases[Index(Phase::AppConfig)].Record(12'000);
    soFar.failures.push_back({Phase::AppConfig, {Cause::Http, 500}, 2, "HTTP/1.1 500", {}, 2});
    soFar.phonesStarted = 8;
    soFar.states[Index(PhoneState::Failed)] = 1;
    MachineSample machine;
    machine.cpuKnown = true;
    machine.cpuPercent = 42.25;
    machine.busiestCorePercent = 99;
    machine.load = 3.5;
    machine.memoryAvailableMb = 2048;
    machine.tickLateMs = 12;
    machine.loopLagP99Ms = 1.5;
    history.AddRow(2.0, soFar, 35.5, machine);
    // Write adds no row of its own: the file holds the header and the two rows added above.
    ASSERT_TRUE(history.Write(soFar).Ok());

    const std::vector<std::vector<std::string>> csv = ParseCsv(ReadFile(path));
    ASSERT_EQ(csv.size(), 3u);
    const std::vector<std::string>& header = csv[0];
    // Unlike a plain lookup, a missing column is reported and gives an empty text. The report is
    // needed because several checks below expect an empty field and would pass on a column that is
    // not there.
    auto field = [&](int row, const std::string& column)
    {
        const auto at = std::find(header.begin(), header.end(), column);
        EXPECT_NE(at, header.end()) << column;
        return at == header.end() ? std::string() : csv[static_cast<std::size_t>(row)][at - header.begin()];
    };
    // In turn: the elapsed time, one column per state, the failures and the update rate, three
    // percentiles per phase, six figures of the machine, and four for attempts and failed phones.
    // A new column has to be counted here.
    EXPECT_EQ(header.size(), 1 + kStateCount + 2 + 3 * kPhaseCount + 6 + 4);
    EXPECT_EQ(csv[1].size(), header.size());
    EXPECT_EQ(field(1, "waiting"), "7");
    EXPECT_EQ(field(1, "appconfig_p95_ms"), "") << "no samples yet: empty, not 0";
    EXPECT_EQ(field(2, "elapsed_s"), "2.0");
    EXPECT_EQ(field(2, "shown"), "7");
    EXPECT_EQ(field(2, "failures"), "2");
    EXPECT_EQ(field(2, "updates_per_s"), "35.5");
    EXPECT_EQ(field(2, "appconfig_p95_ms"), "12.000"); // kept within min and max
    EXPECT_EQ(field(1, "cpu_percent"), "") << "the machine not sampled: empty";
    // 42.25 lies exactly between 42.2 and 42.3, and the tie goes to the even digit.
    EXPECT_EQ(field(2, "cpu_percent"), "42.2");
    EXPECT_EQ(field(2, "busiest_core_percent"), "99.0");
    EXPECT_EQ(field(2, "load"), "3.50");
    EXPECT_EQ(field(2, "memory_available_mb"), "2048");
    EXPECT_EQ(field(2, "tick_late_ms"), "12.0");
    EXPECT_EQ(field(2, "loop_lag_second_p99_ms"), "1.500");
    // 2 failed of 3 attempts (one success); 1 of 8 phones failed; nothing to share of before.
    const std::pair<const char*, std::array<const char*, 2>> shares[] = {
        {"attempts", {"0", "3"}},
        {"attempts_failed_pct", {"", "66.67"}},
        {"phones_failed", {"0", "1"}},
        {"phones_failed_pct", {"", "12.50"}}};
    // The values are listed by row, the first for the row before anything was recorded. A count is
    // "0" there while a percentage is empty, as there is nothing to divide by.
    for (const auto& [column, values] : shares)
        for (int row = 1; row <= 2; ++row)
            EXPECT_EQ(field(row, column), values[static_cast<std::size_t>(row - 1)])
                << column << " row " << row;
}

TEST(RunSummaryTest, WriteFileAtomicallyReplacesTheFileWholeAndFailsClearlyWhereItCannotWrite)
{
    const std::string path = testing::TempDir() + "/summary-write.json";
    // An empty result means success; otherwise the text says what failed. The first content is the
    // longer one, so any of it left behind by the second write would show.
    ASSERT_EQ(WriteFileAtomically(path, "first version, longer"), "");
    ASSERT_EQ(WriteFileAtomically(path, "second"), "");
    EXPECT_EQ(ReadFile(path), "second");
    // A missing folder is not created on the way but reported as a failure.
    EXPECT_NE(WriteFileAtomically(testing::TempDir() + "/no-such-folder/summary.json", "x"), "");
    std::filesystem::remove(path);
}

// The users' steps are phases wherever the phases are shown, their checks a table of their own.
TEST(RunSummaryTest, UsersStepsAndChecksAppearInTheTableTheCsvFilesAndTheReport)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(5, ScriptRegions::PerPhone);
    ASSERT_TRUE(area);
    for (int phone = 1; phone <= 5; ++phone)
        RecordPhone(*area, phone, kFiveUsers[static_cast<std::size_t>(phone - 1)]);
    CRunSummary summary = CRunSummary::FromArea(*area, {}, SomeRun(5));
    // The steps are ordered by name, so index 0 is dial.
    summary.steps[0].name = "dial <now>"; // a name the report must escape

    const std::string table = SummaryTable(summary);
    struct Line
    {
        const char* prefix;
        std::vector<std::string> tokens;
    };
    // The search samples in order are 90, 110, 120 and 150 ms, so p50 is the second, 110ms, and
    // p90 and above the last. With two samples, 40 and 60 ms, p50 is the lower one. A step that
    // failed has a second line among the failures, with its attempts and phones.
    const Line lines[] = {
        {"step:search", {"step:search", "4", "90.0ms", "110ms", "150ms", "150ms", "150ms", "150ms"}},
        {"step:open", {"step:open", "2", "40.0ms", "40.0ms", "60.0ms", "60.0ms", "60.0ms", "60.0ms"}},
        {"step:open", {"step:open", "screen_timeout", "2", "2", "no", "entry", "screen", "within", "2", "s"}},
        {"list shows", {"list", "shows", "6", "items", "2", "1"}},
        {"iterations:", {"iterations:", "11,", "3", "failed"}},
    };
    for (const Line& line : lines)
    {
        const std::vector<std::string> found = LinesStartingWith(table, line.prefix);
        bool matched = false;
        // Several lines can start alike, such as the times and the failures of step:open, so one
        // of them matching is enough.
        for (const std::string& text : found)
            matched = matched || Tokens(text) == line.tokens;
        EXPECT_TRUE(matched) << line.prefix << " in\n" << table;
    }

    const std::vector<std::vector<std::string>> steps = ParseCsv(StepsCsvText(summary));
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], (std::vector<std::string>{"phase", "count", "failed", "min_ms", "p50_ms", "p90_ms",
                                                  "p95_ms", "p99_ms", "max_ms", "mean_ms"}));
    EXPECT_EQ(steps[2][0], "step:open");
    EXPECT_EQ(steps[2][1], "2");
    EXPECT_EQ(steps[2][2], "2");
    // Column 8 is max_ms; the row is step:open, second by name after dial.
    EXPECT_EQ(steps[2][8], "60.000");
    EXPECT_EQ(ParseCsv(ChecksCsvText(summary)),
              (std::vector<std::vector<std::string>>{{"check", "passed", "failed"},
                                                     {"entry has a number", "2", "0"},
                                                     {"list shows 6 items", "2", "1"}}));

    CRunHistory history;
    CRunSummary earlier = summary;
    // Index 2 is search. The first two history points lack it and the third has it, so the report
    // must draw a step that is missing from the earlier points.
    earlier.steps.erase(earlier.steps.begin() + 2); // search is met only later
    for (int t = 0; t < 3; ++t)
        history.Add(t, t < 2 ? earlier : summary, 1);
    const std::string html = CHtmlReport("unused.html", history).Render(summary);
    // The charts of steps are numbered from 1 instead of carrying the step's name in their id, so
    // a name with characters such as "<" does not reach the id.
    for (const char* part : {"<td>step:dial &lt;now&gt;</td>", "<td>step:search</td>", "id=\"checks\"",
                             "<td>list shows 6 items</td><td class=\"n\">2</td><td class=\"n\">1</td>",
                             "Iterations: 11 (3 failed)", "id=\"chart-step-1\"", "id=\"chart-step-3\"",
                             "step:search: p50, p95 and p99 so far"})
        EXPECT_NE(html.find(part), std::string::npos) << part;
    EXPECT_EQ(html.find("dial <now>"), std::string::npos) << "escaped everywhere";
}
