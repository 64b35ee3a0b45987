/*
 * Checks the text PrometheusText writes by giving it to a Python checker and comparing what it
 * read with the JSON summary or with figures worked out by hand. Both tests take one path: phones
 * are recorded into a results area, CRunSummary::FromArea gathers them, and the exposition text
 * goes through a temporary file to the checker, whose JSON output is then searched. The error
 * string has to be tested before the parsed object is used, since a refused text may leave that
 * object empty. A sample that is missing is made to read as -1, so it cannot pass for a true 0.
 */
#include "common/results/RunSummary.h"
#include "common/results/outputs/JsonOutput.h"
#include "common/results/outputs/PrometheusOutput.h"
#include "tests/results/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

using namespace Results;

namespace
{
// What the Prometheus client's parser makes of `text`; an error when it refuses it.
QJsonObject ParsedByPrometheusClient(const std::string& text, std::string& error)
{
    // A file of each test's own: ctest runs them at once.
    const std::string input = testing::TempDir() + "/exposition-" +
                              testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    // The unnamed stream ends with this statement, which flushes and closes the file before the
    // command opens it.
    std::ofstream(input) << text;
    const std::string command = std::string(ORVA_DEBIAN_PYTHON) + " " + ORVA_SOURCE_DIR +
                                "/tests/results/check_exposition.py " + input + " 2>&1";
    // If popen fails this stays empty, and the check for a JSON object below then reports it.
    std::string output;
    if (std::FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t n = 0;
        // Reads to the end of the pipe before pclose, so the checker can finish writing before its
        // status is taken.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // Any status but 0 counts, whether the checker exited with an error or was killed. Its
        // standard error is in the output too, so the message shows the reason.
        if (pclose(pipe) != 0)
            error = "the parser refused the text: " + output;
    }
    const QJsonDocument parsed = QJsonDocument::fromJson(QByteArray::fromStdString(output));
    // The first error is kept: a refusal says more than the missing JSON that follows from it.
    if (error.empty() && !parsed.isObject())
        error = "the checker printed no JSON: " + output;
    return parsed.object();
}

// Gives the value of the first sample in the family whose label has this value, or -1 when there
// is none. The figures compared here are 0 or more, so an expected 0 also proves that the sample
// is there.
double ValueOf(const QJsonObject& found, const char* family, const char* label, const QString& value)
{
    // A family that is absent turns into an empty array, so the loop is skipped and -1 is
    // returned.
    for (const QJsonValue& sample : found[family].toArray())
    {
        if (sample["labels"][label].toString() == value)
            return sample["value"].toDouble();
    }
    return -1;
}
} // namespace

// Four phones give three AppConfig samples, one Update and two failures. The JSON is made from the
// same summary as the text, so a difference lies in the writing, not in the gathering.
TEST(PrometheusExpositionTest, TheRealParserReadsTheTextAndItsFiguresEqualTheJsonSummary)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(4);
    ASSERT_TRUE(area);
    // 24.99 ms lies in a bucket that straddles 25 ms: an le there would miss it or count it wrongly.
    RecordPhone(*area, 1,
                {{{Phase::AppConfig, 10'000}, {Phase::AppConfig, 24'990}, {Phase::Update, 700}},
                 {},
                 PhoneState::Shown});
    RecordPhone(*area, 2, {{{Phase::AppConfig, 2'600'000}}, {}, PhoneState::Idle});
    RecordPhone(
        *area, 3,
        {{}, {{Phase::AppConfig, CauseKey{Cause::Http, 403}, "HTTP/1.0 403 \"no\"\\"}}, PhoneState::Failed});
    RecordPhone(
        *area, 4,
        {{}, {{Phase::ControlConnect, CauseKey{Cause::ConnectRefused, 0}, "refused"}}, PhoneState::Failed});
    // The quotes in the name, like the quotes and backslash in the failure example above, have to
    // be escaped in the text and come back unchanged.
    RunInfo run;
    run.name = "loadbox \"2\"";
    run.id = "4f2a";
    CRunSummary summary = CRunSummary::FromArea(*area, {}, run);
    // Set by hand, one failed and one met, so that both values of orva_threshold_ok appear below.
    summary.thresholds = {{"failures<10%", false, 40.0, true}, {"appconfig.p95<3s", true, 2600, true}};
    const QJsonObject json = SummaryToJson(summary);

    std::string error;
    const QJsonObject found = ParsedByPrometheusClient(PrometheusText(summary), error);
    ASSERT_TRUE(error.empty()) << error;

    // The whole map is compared, so a family too many fails as surely as one missing. No script
    // ran here, and the step, check and iteration families are therefore absent.
    EXPECT_EQ(found["types"].toObject(), (QJsonObject{{"orva_phones", "gauge"},
                                                      {"orva_phones_started", "gauge"},
                                                      {"orva_failures", "counter"},
                                                      {"orva_failed_phones", "gauge"},
                                                      {"orva_attempts", "counter"},
                                                      {"orva_attempts_failed_ratio", "gauge"},
                                                      {"orva_phones_failed_ratio", "gauge"},
                                                      {"orva_phase_duration_seconds", "histogram"},
                                                      {"orva_updates", "counter"},
                                                      {"orva_threshold_ok", "gauge"}}));
    // Every sample names the tester and the run.
    for (auto it = found.begin(); it != found.end(); ++it)
    {
        // The "types" entry is an object, not an array, so it yields no samples here and needs no
        // exception.
        for (const QJsonValue& sample : it.value().toArray())
        {
            EXPECT_EQ(sample["labels"]["tester"].toString(), "loadbox \"2\"") << it.key().toStdString();
            EXPECT_EQ(sample["labels"]["run_id"].toString(), "4f2a") << it.key().toStdString();
        }
    }
    EXPECT_EQ(found["orva_attempts"][0]["value"].toDouble(), json["attempts"]["count"].toDouble());
    // The five attempts are the three AppConfig samples and the two failures; the Update sample is
    // not among them.
    EXPECT_EQ(found["orva_attempts_failed_ratio"][0]["value"].toDouble(), 0.4) << "2 of 5 attempts";
    EXPECT_EQ(found["orva_phones_failed_ratio"][0]["value"].toDouble(), 0.5) << "2 of 4 phones";
    // A failed threshold is written as 0 and a met one as 1.
    EXPECT_EQ(ValueOf(found, "orva_threshold_ok", "threshold", "failures<10%"), 0);
    EXPECT_EQ(ValueOf(found, "orva_threshold_ok", "threshold", "appconfig.p95<3s"), 1);
    // A state no phone is in still needs its sample at 0, because a missing one would read as -1.
    for (std::string_view state : kStateNames)
    {
        // A string_view need not end in a null character, so its length is passed along.
        const QString name = QString::fromUtf8(state.data(), static_cast<qsizetype>(state.size()));
        EXPECT_EQ(ValueOf(found, "orva_phones", "state", name), json["phones"]["states"][name].toDouble())
            << state;
    }
    // Phase and cause together identify a failure, and ValueOf compares one label only, so the
    // samples are searched here by both.
    for (const QJsonValue& failure : json["failures"].toArray())
    {
        double value = -1;
        for (const QJsonValue& sample : found["orva_failures"].toArray())
        {
            if (sample["labels"]["phase"] == failure["phase"] &&
                sample["labels"]["cause"] == failure["cause"])
                value = sample["value"].toDouble();
        }
        EXPECT_EQ(value, failure["count"].toDouble()) << failure["cause"].toString().toStdString();
    }
    // The known causes are there at 0 from the start, so a rate over them starts with the run.
    EXPECT_GT(found["orva_failures"].toArray().size(), json["failures"].toArray().size());
    // The other direction: a sample whose phase and cause the JSON does not list must stand at 0.
    for (const QJsonValue& sample : found["orva_failures"].toArray())
    {
        const bool met = std::any_of(json["failures"].toArray().begin(), json["failures"].toArray().end(),
                                     [&sample](const QJsonValue& failure) {
                                         return sample["labels"]["phase"] == failure["phase"] &&
                                                sample["labels"]["cause"] == failure["cause"];
                                     });
        if (!met)
            EXPECT_EQ(sample["value"].toDouble(), 0) << sample["labels"]["cause"].toString().toStdString();
    }
    // No phone here lost its connection, yet the cause is present.
    EXPECT_EQ(ValueOf(found, "orva_failures", "cause", "lost"), 0);
    EXPECT_EQ(found["orva_updates"][0]["value"].toDouble(), json["updates"]["count"].toDouble());

    const QJsonArray histograms = found["orva_phase_duration_seconds"].toArray();
    // Must hold before the lookup below, which takes AppConfig's histogram by its phase index and
    // so relies on the samples coming in phase order.
    ASSERT_EQ(histograms.size(), static_cast<qsizetype>(kPhaseCount)) << "every phase, empty ones too";
    for (const QJsonValue& histogram : histograms)
    {
        const QString phase = histogram["labels"]["phase"].toString();
        const QJsonObject inJson = json["phases"][phase].toObject();
        EXPECT_EQ(histogram["count"].toDouble(), inJson["count"].toDouble()) << phase.toStdString();
        // The JSON sum is in microseconds and the exposition's in seconds; the tolerance is one
        // microsecond.
        EXPECT_NEAR(histogram["sum"].toDouble(), inJson["histogram"]["sum_us"].toDouble() / 1e6, 1e-6);
    }
    // Bounds are seconds, each one of the histogram's own bucket edges: its count is exact.
    const QJsonObject appconfig =
        histograms[static_cast<qsizetype>(Index(Phase::AppConfig))]["buckets"].toObject();
    // Counts are cumulative. The samples of 10 ms and 24.99 ms are both under 0.025088 s, the 2.6
    // s one is still above 2.523136 s, and all three are under 5.046272 s.
    const struct
    {
        const char* le;
        double count;
    } bounds[] = {{"0.0005", 0},   {"0.005056", 0}, {"0.025088", 2},
                  {"2.523136", 2}, {"5.046272", 3}, {"+Inf", 3}};
    // The default of -1 makes an absent bound fail even where the expected count is 0.
    for (const auto& bound : bounds)
        EXPECT_EQ(appconfig[bound.le].toDouble(-1), bound.count) << bound.le;
    for (auto it = appconfig.begin(); it != appconfig.end(); ++it)
    {
        // It has no edge in microseconds to compare, and its count is checked above.
        if (it.key() == "+Inf")
            continue;
        // Rounded, not cut off, because a decimal such as 0.025088 times 1e6 may come out just
        // under the whole number.
        const auto edgeUs = static_cast<std::uint64_t>(std::llround(it.key().toDouble() * 1e6));
        EXPECT_EQ(BucketEdgeAtOrAbove(edgeUs), edgeUs) << it.key().toStdString() << " is a bucket edge";
        // Each comparison adds 1 for a sample below the edge: for 25,088 that is 1 + 1 + 0 = 2.
        const double within = (edgeUs > 10'000) + (edgeUs > 24'990) + (edgeUs > 2'600'000);
        EXPECT_EQ(it.value().toDouble(), within) << it.key().toStdString();
    }
}

// The users' steps are a histogram family with the step as a label, their checks a counter by name
// and result; a name that needs escaping is read back as it was.
TEST(PrometheusExpositionTest, StepsAreLabelledByNameAndChecksByNameAndResult)
{
    // Script regions must be asked for, otherwise the recorder keeps the steps in a private region
    // that the summary cannot read.
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(2, ScriptRegions::PerPhone);
    ASSERT_TRUE(area);
    PhoneScript first{{}, {}, PhoneState::Shown, {{"search", 120'000}, {"say \"hi\"\\", 3'000'000}}};
    // One check with both results has to give two samples, told apart by the result label.
    first.checks = {{"six items", true}, {"six items", false}};
    first.iterations = 2;
    PhoneScript second{{}, {}, PhoneState::Shown, {{"search", 20'000}}};
    second.stepFailures = {{"search", CauseKey{Cause::ScreenTimeout, 0}, "no list"}};
    second.checks = {{"six items", true}};
    second.iterations = 3;
    second.iterationsFailed = 1;
    RecordPhone(*area, 1, first);
    RecordPhone(*area, 2, second);
    const CRunSummary summary = CRunSummary::FromArea(*area, {}, RunInfo{});

    std::string error;
    const QJsonObject found = ParsedByPrometheusClient(PrometheusText(summary), error);
    ASSERT_TRUE(error.empty()) << error;
    const QJsonObject types = found["types"].toObject();
    EXPECT_EQ(types["orva_step_duration_seconds"], "histogram");
    EXPECT_EQ(types["orva_checks"], "counter");

    struct StepCase
    {
        QString step;
        double count;
        double within25ms;
        double failed;
    };
    // "search" took 120 ms and 20 ms, so one of its times is within 0.025088 s; the other step
    // took 3 s, so none is. Only "search" has a recorded failure.
    const StepCase steps[] = {{"search", 1, 1, 1}, {"say \"hi\"\\", 1, 0, 0}};
    const QJsonArray histograms = found["orva_step_duration_seconds"].toArray();
    // Three times were recorded but under two names: the "search" times of both phones share one
    // histogram.
    ASSERT_EQ(histograms.size(), 2);
    for (const StepCase& step : steps)
    {
        // Without this flag a step missing from the output would pass, as the checks inside the
        // loop would not run.
        bool seen = false;
        for (const QJsonValue& histogram : histograms)
        {
            if (histogram["labels"]["step"].toString() != step.step)
                continue;
            seen = true;
            EXPECT_EQ(histogram["count"].toDouble(), step.step == "search" ? 2 : 1)
                << step.step.toStdString();
            EXPECT_EQ(histogram["buckets"]["0.025088"].toDouble(), step.within25ms)
                << step.step.toStdString();
        }
        EXPECT_TRUE(seen) << step.step.toStdString();
        // The step that did not fail must still have a sample at 0.
        EXPECT_EQ(ValueOf(found, "orva_step_failed", "step", step.step), step.failed)
            << step.step.toStdString();
    }
    double passed = -1, failed = -1;
    // The result label picks the variable to set: "pass" goes to one, anything else to the other.
    // A result without a sample leaves its -1.
    for (const QJsonValue& sample : found["orva_checks"].toArray())
    {
        EXPECT_EQ(sample["labels"]["check"].toString(), "six items");
        (sample["labels"]["result"].toString() == "pass" ? passed : failed) = sample["value"].toDouble();
    }
    // One pass from each phone; the single failure is the first phone's.
    EXPECT_EQ(passed, 2);
    EXPECT_EQ(failed, 1);
    // Iterations add up over the phones, 2 + 3, and the failed one does not change that total.
    EXPECT_EQ(found["orva_iterations"][0]["value"].toDouble(), 5);
    EXPECT_EQ(found["orva_iterations_failed"][0]["value"].toDouble(), 1);
    EXPECT_EQ(ValueOf(found, "orva_failures", "phase", "step:search"), 1) << "a step's failures by cause";
}
