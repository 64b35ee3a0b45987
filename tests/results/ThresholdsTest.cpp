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
    for (std::uint64_t ms = 10; ms <= 80; ms += 10)
        summary.phases[Index(Phase::AppConfig)].Record(ms * 1000);
    summary.failures = {{Phase::ControlConnect, {Cause::Lost, 0}, 1, "closed"},
                        {Phase::AppConfig, {Cause::Http, 403}, 2, "HTTP/1.0 403 Forbidden"}};
    return summary;
}
} // namespace

TEST(ThresholdsTest, ValidExpressionsAreEvaluatedAgainstTheSummary)
{
    const struct
    {
        const char* expr;
        bool ok;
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
        {"failures<1%", false, 30},
        {"failures<=3", true, 3},
        {"failures.appconfig.http_403==0", false, 2},
        {"failures.appconfig.http_500==0", true, 0},
        {"failures.appconfig<25%", true, 20},
        {"failures.lost>0", true, 1},
        {"phones.shown>=8", true, 8},
        {"phones.shown>=90%", false, 80},
        {"phones.started==10", true, 10},
        {"phones.idle==0", true, 0},
    };
    const CRunSummary summary = TenPhones();
    for (const auto& c : cases)
    {
        std::string error;
        const std::optional<Threshold> threshold = ParseThreshold(c.expr, error);
        ASSERT_TRUE(threshold) << c.expr << ": " << error;
        const ThresholdResult result = Evaluate(*threshold, summary);
        EXPECT_EQ(result.expr, c.expr);
        EXPECT_EQ(result.ok, c.ok) << c.expr << " measured " << result.value;
        EXPECT_NEAR(result.value, c.value, 1e-9) << c.expr;
        EXPECT_TRUE(result.measured) << c.expr;
    }
}

TEST(ThresholdsTest, ATimeOfAPhaseWithoutSamplesFailsUnmeasured)
{
    std::string error;
    const std::optional<Threshold> threshold = ParseThreshold("key_to_screen.p95<10s", error);
    ASSERT_TRUE(threshold) << error;
    const ThresholdResult result = Evaluate(*threshold, TenPhones());
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.measured);
}

TEST(ThresholdsTest, InvalidExpressionsSayWhatIsWrong)
{
    const struct
    {
        const char* expr;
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
        std::string error;
        EXPECT_FALSE(ParseThreshold(c.expr, error)) << c.expr;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.expr << ": " << error;
        EXPECT_EQ(error.find(c.expr), std::string::npos)
            << "the caller names the expression, once: " << error;
    }
}
