/*
 * Checks that threshold expressions written as text are parsed and then judged against the summary
 * of a run. ParseThreshold turns the text into an optional Threshold or fills an error string, and
 * Evaluate measures that threshold on a CRunSummary and returns the verdict, the measured value,
 * whether anything was measured, and why not. Phase, cause and state names are checked while
 * parsing, but step and check names are free text, so an unknown one parses and fails in Evaluate
 * instead. Each test is a table of cases run through one loop, and TenPhones builds a fresh
 * summary per call, so tests share no state.
 */
#include "common/results/Thresholds.h"

#include <gtest/gtest.h>

using namespace Results;

namespace
{
// Ten phones: appconfig took 10, 20 ... 80 ms for eight of them, two were refused with 403, one
// of which later lost its control connection too.
CRunSummary TenPhones()
{
    CRunSummary summary;
    summary.phonesStarted = 10;
    summary.states[Index(PhoneState::Shown)] = 8;
    summary.states[Index(PhoneState::Failed)] = 2;
    // Samples are recorded in microseconds while results come back in milliseconds: the last one,
    // 80 * 1000 = 80000, is measured as 80.
    for (std::uint64_t ms = 10; ms <= 80; ms += 10)
        summary.phases[Index(Phase::AppConfig)].Record(ms * 1000);
    // These counts are failed attempts, not phones, so they add up to 3 although two phones are in
    // the Failed state. With the 8 samples as successes, the run has 8 + 3 = 11 attempts and
    // appconfig alone has 8 + 2 = 10.
    summary.failures = {{Phase::ControlConnect, {Cause::Lost, 0}, 1, "closed"},
                        {Phase::AppConfig, {Cause::Http, 403}, 2, "HTTP/1.0 403 Forbidden"}};
    return summary;
}
} // namespace

TEST(ThresholdsTest, ValidExpressionsAreEvaluatedAgainstTheSummary)
{
    // Percentiles go by rank: p95 of 8 samples is rank 7.6, rounded up to the eighth, 80 ms. p50
    // is the fourth, 40 ms, but comes back as its bucket's midpoint, so an equality on the median
    // has to name 40.192 and not 40.
    const struct
    {
        const char* expr;
        bool ok;
        // The measured value, not the bound: milliseconds for times whatever unit the expression
        // uses, percent when the bound carries %, a plain count otherwise. So phones.shown
        // measures 8 against 8 but 80 against 90%.
        double value;
    } cases[] = {
        {"appconfig.max<=80ms", true, 80},
        {"appconfig.max<80ms", false, 80},
        {"appconfig.min>=0.01s", true, 10},
        {"appconfig.max < 79999us", false, 80},
        {"appconfig.p95<1", false, 80},          // milliseconds when no unit is given
        {"appconfig.p(50)<=40.3", true, 40.192}, // 40 ms's bucket midpoint
        {"appconfig.med==40.192", true, 40.192},
        {"appconfig.avg==45", true, 45},
        {"appconfig.mean!=45", false, 45},
        {"appconfig.count==8", true, 8},
        {"key_to_screen.count==0", true, 0},
        {"failures<1%", false, 300.0 / 11}, // 3 failed attempts of 11 (8 successes), not of the phones
        {"failures<=3", true, 3},
        {"failures.appconfig.http_403==0", false, 2},
        {"failures.appconfig.http_500==0", true, 0},
        {"failures.appconfig<25%", true, 20}, // 2 of appconfig's 10 attempts
        {"failures.lost<10%", true, 100.0 / 11},
        {"failures.lost>0", true, 1},
        {"phones.shown>=8", true, 8},
        {"phones.shown>=90%", false, 80},
        {"phones.started==10", true, 10},
        {"phones.idle==0", true, 0},
        {"phones.failed<25%", true, 20},
    };
    const CRunSummary summary = TenPhones();
    for (const auto& c : cases)
    {
        std::string error;
        const std::optional<Threshold> threshold = ParseThreshold(c.expr, error);
        // Must be ASSERT, since the next step dereferences the optional. It also ends the loop, so
        // later cases do not run after one that fails to parse.
        ASSERT_TRUE(threshold) << c.expr << ": " << error;
        const ThresholdResult result = Evaluate(*threshold, summary);
        // The result carries the expression as it was typed, spaces around the operator included.
        EXPECT_EQ(result.expr, c.expr);
        EXPECT_EQ(result.ok, c.ok) << c.expr << " measured " << result.value;
        // Shares such as 300.0 / 11 have no exact binary form, hence a tolerance and not equality.
        EXPECT_NEAR(result.value, c.value, 1e-9) << c.expr;
        // A count of zero is still a measurement: key_to_screen.count==0 holds although that phase
        // has no samples.
        EXPECT_TRUE(result.measured) << c.expr;
    }
}

// What nothing measured cannot be shown to hold: a phase without samples, phones of a run without
// phones, a share of no attempts.
TEST(ThresholdsTest, WhatNothingMeasuredFailsUnmeasured)
{
    const CRunSummary none;
    const struct
    {
        const char* expr;
        // Rows that call TenPhones() bind this reference to a temporary, which lives as long as
        // cases because the aggregate is initialised with braces. Giving the struct a constructor
        // that takes the reference would leave it dangling.
        const CRunSummary& summary;
        const char* why;
    } cases[] = {
        {"key_to_screen.p95<10s", TenPhones(), ""},
        {"phones.failed<1%", none, "no phones"},
        {"phones.failed==0", none, "no phones"},
        {"phones.started>=0", none, "no phones"},
        {"failures<1%", none, "no attempts"},
        {"failures.screen_connect<1%", TenPhones(), "no attempts"},
    };
    for (const auto& c : cases)
    {
        std::string error;
        const std::optional<Threshold> threshold = ParseThreshold(c.expr, error);
        ASSERT_TRUE(threshold) << c.expr << ": " << error;
        const ThresholdResult result = Evaluate(*threshold, c.summary);
        // This includes bounds that a plain zero would meet, such as phones.failed==0 and
        // phones.started>=0.
        EXPECT_FALSE(result.ok) << c.expr;
        EXPECT_FALSE(result.measured) << c.expr;
        EXPECT_EQ(result.why, c.why) << c.expr;
    }
    // A count of failures needs no attempts: none failed.
    std::string error;
    EXPECT_TRUE(Evaluate(*ParseThreshold("failures==0", error), none).ok);
}

TEST(ThresholdsTest, InvalidExpressionsSayWhatIsWrong)
{
    const struct
    {
        const char* expr;
        // A fragment the message must contain, not the whole of it. The name lists are cut after
        // their first entries, so names added further on do not break a case. failures.nothing
        // appears twice to check both the phase list and the cause list.
        const char* error;
    } cases[] = {
        {"appconfig.p95", "no comparison"},
        {"appconfig.p95=<100", "no comparison"},
        {"appconfg.p95<100ms", "unknown phase \"appconfg\" (phases: release, control_connect, appconfig,"},
        {"appconfig<100ms", "no statistic"},
        {"appconfig.p999<100ms",
         "unknown statistic \"p999\" (count, min, max, mean or avg, med, pN or p(N))"},
        {"appconfig.p(0)<100ms", "unknown statistic"},
        {"appconfig.p95<100min", "unknown time unit \"min\""},
        {"appconfig.p95<", "no number"},
        {"appconfig.p95<fast", "no number"},
        {"appconfig.p95<5%", "unknown time unit \"%\""},
        {"appconfig.count<5ms", "a count takes no unit"},
        {"failures<1ms", "only %"},
        {"failures.appconfig.http_abc==0", "unknown cause \"http_abc\" (causes: connect_refused,"},
        {"failures.nothing==0", "unknown phase or cause \"nothing\" (phases: release,"},
        {"failures.nothing==0", "; causes: connect_refused, connect_timeout, unreachable, http_STATUS,"},
        {"phones.happy>1", "unknown phone state \"happy\" (started, or a state: starting, waiting,"},
    };
    for (const auto& c : cases)
    {
        // Declared inside the loop so that a message left by an earlier case cannot satisfy this
        // one.
        std::string error;
        EXPECT_FALSE(ParseThreshold(c.expr, error)) << c.expr;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.expr << ": " << error;
        // The message quotes just the offending part, "p999" for instance, not the expression
        // around it.
        EXPECT_EQ(error.find(c.expr), std::string::npos)
            << "the caller names the expression, once: " << error;
    }
}

// The users' thresholds: a step is a phase by its name, checks a share of passes, iterations a count.
TEST(ThresholdsTest, StepsChecksAndIterationsAreEvaluatedByName)
{
    CRunSummary summary = TenPhones();
    StepSummary search{"search", {}, 1};
    for (std::uint64_t ms = 100; ms <= 400; ms += 100)
        search.histogram.Record(ms * 1000);
    summary.AddStep(search);
    // The statistic follows the last dot: step:v1.2 open.count is the step "v1.2 open" and the
    // statistic count. Splitting at the first dot would look for a step "v1".
    summary.AddStep({"v1.2 open", {}, 0}); // a name with dots, a step that only ever failed
    // 999 passed and 1 failed, so this check alone is at 99.9%. With the single pass of "dialled",
    // all checks together are at 1000 of 1001, about 99.9001%, which lies between the 99% and
    // 99.95% bounds below.
    summary.AddCheck({"six items", 999, 1});
    // Known by name but without a pass or a failure, it has no share to compare and is reported
    // like a check that does not exist.
    summary.AddCheck({"has number", 0, 0});
    summary.AddCheck({"dialled", 1, 0});
    summary.iterations = 1200;
    FailureCount release{Phase::Release, {Cause::ScreenTimeout, 0}, 4, "no list"};
    // The tag ties the failure to the step: failures.release then measures 0, while
    // failures.screen_timeout still counts all 4.
    release.scriptPhase = "step:search";
    summary.AddFailure(release);

    const struct
    {
        const char* expr;
        bool ok;
        double value;
        bool measured;
        const char* why;
    } cases[] = {
        {"step:search.p95<500ms", true, 400, true, ""}, // the last of 4 samples: the max exactly
        {"step:search.p95<0.3s", false, 400, true, ""},
        {"step:search.p70<500ms", true, 301.056, true, ""}, // 300 ms's bucket midpoint
        {"step:search.max<=400", true, 400, true, ""},
        {"step:search.count>=4", true, 4, true, ""},
        {"step:search.avg == 250", true, 250, true, ""},
        {"step:v1.2 open.count==0", true, 0, true, ""},
        {"step:v1.2 open.p95<1s", false, 0, false, ""},
        {"step:serach.p95<500ms", false, 0, false, "the step \"serach\" never ran"},
        {"checks>99%", true, 100.0 * 1000 / 1001, true, ""},
        {"checks>=99.95%", false, 100.0 * 1000 / 1001, true, ""},
        {"checks.six items>=99.9%", true, 99.9, true, ""},
        {"checks.dialled==100%", true, 100, true, ""},
        {"checks.has number>0%", false, 0, false, "the check \"has number\" never ran"},
        {"checks.gone>0%", false, 0, false, "the check \"gone\" never ran"},
        {"iterations>=1000", true, 1200, true, ""},
        {"iterations<1000", false, 1200, true, ""},
        {"failures.release==0", true, 0, true, ""}, // a step's failure is not the phone's release
        {"failures.screen_timeout==4", true, 4, true, ""},
    };
    for (const auto& c : cases)
    {
        std::string error;
        const std::optional<Threshold> threshold = ParseThreshold(c.expr, error);
        ASSERT_TRUE(threshold) << c.expr << ": " << error;
        const ThresholdResult result = Evaluate(*threshold, summary);
        EXPECT_EQ(result.ok, c.ok) << c.expr << " measured " << result.value;
        EXPECT_EQ(result.measured, c.measured) << c.expr;
        // The value in unmeasured rows is filler that nothing compares.
        if (c.measured)
            EXPECT_NEAR(result.value, c.value, 1e-9) << c.expr;
        EXPECT_EQ(result.why, c.why) << c.expr;
    }
    std::string error;
    // TenPhones has no checks at all, so the overall share has nothing to divide by and the reason
    // names no particular check.
    const ThresholdResult none = Evaluate(*ParseThreshold("checks>99%", error), TenPhones());
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.why, "no check ran");
}

// These forms are stricter than they look: checks needs a % bound within 0% to 100%, iterations
// takes neither a unit nor a suffix, and a misspelt prefix such as steps: is looked up as a phase.
TEST(ThresholdsTest, MalformedUsersThresholdsSayWhatIsWrong)
{
    const struct
    {
        const char* expr;
        const char* error;
    } cases[] = {
        {"step:.p95<500ms", "no step name after step:"},
        {"step:search<500ms", "no statistic after the step"},
        {"step:search.p101<500ms", "unknown statistic \"p101\""},
        {"step:search.p95<500min", "unknown time unit \"min\""},
        {"step:search.count<5ms", "a count takes no unit"},
        {"step:search.p95<5%", "unknown time unit \"%\""},
        {"checks>99", "checks compare the share that passed, in % (checks>99%)"},
        {"checks.>99%", "no check name after checks."},
        {"checks.six items>=120%", "from 0% to 100%"},
        {"iterations>=1000/s", "iterations are a count and take no unit \"/s\""},
        {"iterations.failed==0", "iterations takes nothing after it"},
        {"steps:search.p95<1s", "unknown phase \"steps:search\""},
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_FALSE(ParseThreshold(c.expr, error)) << c.expr;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.expr << ": " << error;
    }
}
