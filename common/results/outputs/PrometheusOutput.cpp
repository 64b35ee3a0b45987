/*
 * Turns a run summary into Prometheus text and hands it to the metrics server. Families are
 * appended one after another to a single string, starting with the phones' states and failures;
 * steps, checks, iterations, machine and thresholds join only when the summary has them. The
 * helpers write samples without knowing the run. One last pass over the finished text puts the
 * run's labels into the sample lines, so it depends on the line shapes the helpers produce.
 * Nothing is kept between calls: each write builds the whole text anew.
 */
#include "common/results/outputs/PrometheusOutput.h"

#include "common/results/MetricsServer.h"
#include "common/results/ResultsText.h"

#include <cmath>

namespace Results
{
namespace
{
// Buckets, in seconds: fixed, so every scrape and every machine has the same series. Each le is the
// histogram's own bucket edge at or above these, so its count is exact (0.0025 becomes 0.002528).
constexpr double kPrometheusBoundsSeconds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,   0.5,   1,      2.5,   5,    10,    30,   60};

// The causes a phone fails with in its own phases, exposed at 0 from the first scrape so that a
// rate over them starts at the run's start, not at the first failure. http_STATUS needs its status
// and the users' causes their steps: they appear when they happen.
constexpr Phase kFailurePhases[] = {Phase::ControlConnect, Phase::AppConfig, Phase::ScreenConnect,
                                    Phase::Update};
bool KnownAtZero(Cause cause)
{
    return cause != Cause::Http && cause != Cause::ScriptError && cause != Cause::CommandTimeout;
}

// Prometheus label values: backslash, quote and line feed escaped.
std::string LabelValue(std::string_view value)
{
    // A raw line feed must not survive here: it would end the sample early, and WithRunLabels,
    // which splits the text at line feeds, would take the rest for a new sample. So it becomes a
    // backslash and an n, while a quote or backslash keeps itself after an added backslash: a"b
    // becomes a\"b.
    std::string escaped;
    for (char c : value)
    {
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n')
        {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Call it once per family, just before that family's samples, since the format wants them in one
// group under their HELP and TYPE lines. The help text goes in unescaped, so it must hold no
// backslash or line feed.
void AppendFamily(std::string& text, const char* name, const char* type, const char* help)
{
    text += Printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}
// One histogram's series of the family `name`, with `label` beside le.
void AppendHistogram(std::string& text, const char* name, const std::string& label,
                     const CHistogram& histogram)
{
    for (double bound : kPrometheusBoundsSeconds)
    {
        // 0.0025 s becomes 2500 µs, then the edge 2528. Rounding rather than truncating keeps a
        // product that lands a hair under a whole number from losing a microsecond.
        const std::uint64_t edgeUs =
            BucketEdgeAtOrAbove(static_cast<std::uint64_t>(std::llround(bound * 1e6)));
        // The edge itself is printed as le, not the nominal bound, so label and count describe the
        // same limit. Nine significant digits hold the edge near 60 s, eight digits of
        // microseconds, without rounding.
        text +=
            Printf("%s_bucket{%s,le=\"%.9g\"} %llu\n", name, label.c_str(), static_cast<double>(edgeUs) / 1e6,
                   static_cast<unsigned long long>(histogram.CountBelow(edgeUs)));
    }
    // The format requires the +Inf bucket to equal _count, so both take the same Count(), which
    // also covers samples beyond the last bound.
    text += Printf("%s_bucket{%s,le=\"+Inf\"} %llu\n", name, label.c_str(),
                   static_cast<unsigned long long>(histogram.Count()));
    // Six decimals of a second keep the sum exact to the microsecond.
    text += Printf("%s_sum{%s} %.6f\n", name, label.c_str(), static_cast<double>(histogram.SumUs()) / 1e6);
    text += Printf("%s_count{%s} %llu\n", name, label.c_str(),
                   static_cast<unsigned long long>(histogram.Count()));
}
// The tester's own machine over the run so far.
void AppendMachine(std::string& text, const MachineSummary& machine)
{
    AppendFamily(
        text, "orva_machine_cpu_busy_ratio", "gauge",
        "The tester machine's CPU busy share (steal included): mean and max of all cores, max of the "
        "busiest core.");
    // The summary holds percentages while the family is a ratio: 37.5 is written as 0.3750.
    for (const auto& [stat, value] : {std::pair{"mean", machine.cpuMean}, std::pair{"max", machine.cpuMax},
                                      std::pair{"busiest_core_max", machine.busiestCoreMax}})
        text += Printf("orva_machine_cpu_busy_ratio{stat=\"%s\"} %.4f\n", stat, value / 100.0);
    const struct
    {
        const char* name;
        const char* help;
        double value;
    } gauges[] = {
        {"orva_machine_load_max", "The tester machine's highest 1-minute load average.", machine.loadMax},
        {"orva_machine_memory_available_min_bytes", "The least memory the tester machine had available.",
         machine.memoryAvailableMinMb * 1024 * 1024},
        {"orva_machine_tick_late_max_seconds", "How late the tester's once-a-second tick came, at most.",
         machine.tickLateMaxMs / 1000.0},
        {"orva_machine_saturated_seconds",
         "Seconds in spells of 5 s or more with the tester machine saturated.", machine.saturatedSeconds}};
    for (const auto& gauge : gauges)
    {
        AppendFamily(text, gauge.name, "gauge", gauge.help);
        // Values are rounded to six significant digits and may take exponent form: 512 MB,
        // 536870912 bytes, is written as 5.36871e+08.
        text += Printf("%s %.6g\n", gauge.name, gauge.value);
    }
}

// Every sample gets the tester's name and the run's id first among its labels, so the series of
// several testers and runs stay apart in one Prometheus.
std::string WithRunLabels(const std::string& text, const RunInfo& run)
{
    // With just one of the two set, both labels are still written; Prometheus treats a label with
    // an empty value as absent.
    if (run.name.empty() && run.id.empty())
        return text;
    const std::string labels =
        "tester=\"" + LabelValue(run.name) + "\",run_id=\"" + LabelValue(run.id) + "\"";
    std::string labelled;
    labelled.reserve(text.size() + text.size() / 2);
    std::size_t from = 0;
    while (from < text.size())
    {
        std::size_t end = text.find('\n', from);
        // The line keeps its line feed, so copying lines one by one rebuilds the text unchanged
        // but for the labels. A last line without one ends at the text's end.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + from, end - from);
        // HELP and TYPE lines describe the family and take no labels.
        if (line.starts_with('#'))
            labelled += line;
        else
        {
            // A metric name holds neither a brace nor a space, so the first of them ends it.
            // orva_updates_total 5 gains a label set of its own:
            // orva_updates_total{tester="a",run_id="b"} 5. A sample with labels gets the new ones
            // and a comma after its opening brace, so a helper must never write an empty {}. A
            // sample line with neither character would leave no valid position to index.
            const std::size_t cut = line.find_first_of("{ ");
            labelled += line.substr(0, cut);
            if (line[cut] == '{')
                labelled += "{" + labels + "," + std::string(line.substr(cut + 1));
            else
                labelled += "{" + labels + "}" + std::string(line.substr(cut));
        }
        from = end;
    }
    return labelled;
}
} // namespace

// Reads the summary without changing it and returns the complete exposition. A family's samples
// must stay together, which is why values sharing the same labels, such as failed attempts and
// failed phones, are written in separate loops.
std::string PrometheusText(const CRunSummary& summary)
{
    std::string text;
    AppendFamily(text, "orva_phones", "gauge", "Phones by state.");
    // States without phones are written as 0 too, so their series do not come and go between
    // scrapes.
    for (std::size_t s = 0; s < kStateCount; ++s)
        text += Printf("orva_phones{state=\"%s\"} %llu\n", std::string(kStateNames[s]).c_str(),
                       static_cast<unsigned long long>(summary.states[s]));
    AppendFamily(text, "orva_phones_started", "gauge", "Phones launched or attached to the run.");
    text += Printf("orva_phones_started %d\n", summary.phonesStarted);

    // Only the failures of this scratch summary are filled; the totals and ratios further down
    // still come from `summary`.
    CRunSummary kinds; // the failures met and the known ones at 0, in the summary's order
    kinds.failures = summary.failures;
    for (const Phase phase : kFailurePhases)
        for (std::size_t c = 0; c < kCauseCount; ++c)
            if (KnownAtZero(static_cast<Cause>(c)))
                kinds.AddFailure(FailureCount{phase, CauseKey{static_cast<Cause>(c), 0}, 0, {}, {}, 0});
    // The trailing space separates the labels from the value that the callers append directly.
    auto kindLabels = [](const FailureCount& failure)
    {
        return "{phase=\"" + LabelValue(PhaseNameOf(failure)) + "\",cause=\"" +
               LabelValue(CauseName(failure.cause)) + "\"} ";
    };
    AppendFamily(text, "orva_failures_total", "counter", "Failed attempts by phase and cause.");
    for (const FailureCount& failure : kinds.failures)
        text += "orva_failures_total" + kindLabels(failure) + std::to_string(failure.count) + "\n";
    AppendFamily(text, "orva_failed_phones", "gauge", "Phones that failed at least once by phase and cause.");
    for (const FailureCount& failure : kinds.failures)
        text += "orva_failed_phones" + kindLabels(failure) + std::to_string(failure.phones) + "\n";
    const std::uint64_t attempts = summary.Attempts(), failed = summary.FailureTotal();
    AppendFamily(text, "orva_attempts_total", "counter",
                 "Attempts at a connection, a request or a step, successful or not.");
    text += "orva_attempts_total " + std::to_string(attempts) + "\n";
    AppendFamily(text, "orva_attempts_failed_ratio", "gauge", "Failed attempts of all attempts.");
    // Before the first attempt the ratio is 0 rather than a division by zero: 3 failed of 200
    // gives 0.015.
    text += Printf("orva_attempts_failed_ratio %.6g\n",
                   attempts ? static_cast<double>(failed) / static_cast<double>(attempts) : 0.0);
    AppendFamily(text, "orva_phones_failed_ratio", "gauge", "Phones whose run ended failed, of all phones.");
    text +=
        Printf("orva_phones_failed_ratio %.6g\n",
               summary.phonesStarted > 0 ? static_cast<double>(summary.PhonesFailed()) / summary.phonesStarted
                                         : 0.0);

    AppendFamily(text, "orva_phase_duration_seconds", "histogram",
                 "Durations of the successful attempts of each phase.");
    // Phases without samples are written as well, with zero counts, so the set of series does not
    // depend on how far the run got.
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        AppendHistogram(text, "orva_phase_duration_seconds", "phase=\"" + LabelValue(kPhaseNames[p]) + "\"",
                        summary.phases[p]);

    if (!summary.steps.empty())
    {
        AppendFamily(text, "orva_step_duration_seconds", "histogram",
                     "Durations of the successful attempts of each step of the users' script.");
        for (const StepSummary& step : summary.steps)
            AppendHistogram(text, "orva_step_duration_seconds", "step=\"" + LabelValue(step.name) + "\"",
                            step.histogram);
        AppendFamily(text, "orva_step_failed_total", "counter", "Failed attempts of each step.");
        for (const StepSummary& step : summary.steps)
            text += "orva_step_failed_total{step=\"" + LabelValue(step.name) + "\"} " +
                    std::to_string(step.failed) + "\n";
    }
    if (!summary.checks.empty())
    {
        AppendFamily(text, "orva_checks_total", "counter", "The users' checks by name and result.");
        for (const CheckSummary& check : summary.checks)
            for (const auto& [result, count] :
                 {std::pair{"pass", check.passed}, std::pair{"fail", check.failed}})
                text += "orva_checks_total{check=\"" + LabelValue(check.name) + "\",result=\"" + result +
                        "\"} " + std::to_string(count) + "\n";
    }
    // A script with steps shows its iteration counters from 0, before the first iteration has
    // ended; a run without a script has neither family.
    if (summary.iterations != 0 || !summary.steps.empty())
    {
        AppendFamily(text, "orva_iterations_total", "counter", "Iterations of the users' script that ended.");
        text += "orva_iterations_total " + std::to_string(summary.iterations) + "\n";
        AppendFamily(text, "orva_iterations_failed_total", "counter", "Iterations that failed.");
        text += "orva_iterations_failed_total " + std::to_string(summary.iterationsFailed) + "\n";
    }

    AppendFamily(text, "orva_updates_total", "counter", "Screen updates shown by every phone.");
    text += "orva_updates_total " + std::to_string(summary.updates) + "\n";
    // Without samples the machine was not measured, and zeros would read as an idle machine with
    // no memory.
    if (summary.machine.samples != 0)
        AppendMachine(text, summary.machine);
    if (!summary.thresholds.empty())
    {
        AppendFamily(text, "orva_threshold_ok", "gauge", "1 while the threshold holds, 0 when it fails.");
        for (const ThresholdResult& threshold : summary.thresholds)
            text += "orva_threshold_ok{threshold=\"" + LabelValue(threshold.expr) + "\"} " +
                    (threshold.ok ? "1\n" : "0\n");
    }
    // Labelling comes last because it works on finished lines; a sample appended after it would
    // lack the run's labels.
    return WithRunLabels(text, summary.run);
}

// Has no failure to report, so the result's error stays empty, which counts as written. The server
// is held by reference and must outlive this output.
OutputResult CPrometheusOutput::Write(const CRunSummary& summary)
{
    m_server.SetText(PrometheusText(summary));
    return {};
}
} // namespace Results
