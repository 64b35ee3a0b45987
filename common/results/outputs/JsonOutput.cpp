#include "common/results/outputs/JsonOutput.h"

#include "common/results/ResultsText.h"
#include "common/results/outputs/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace Results
{
namespace
{
constexpr double kQuantiles[] = {0.5, 0.9, 0.95, 0.99};
constexpr const char* kQuantileKeys[] = {"p50_ms", "p90_ms", "p95_ms", "p99_ms"};
constexpr const char* kHistogramScheme = "log-linear";
// Integers above this do not survive a JSON number (a double) exactly.
constexpr double kMaxExactJsonInteger = 9007199254740992.0; // 2^53

QString Text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QJsonValue Integer(std::uint64_t n)
{
    return QJsonValue(static_cast<qint64>(n));
}

QJsonObject HistogramToJson(const CHistogram& histogram)
{
    QJsonArray buckets;
    const std::vector<std::uint64_t>& counts = histogram.Counts();
    for (int bucket = 0; bucket < kBucketCount; ++bucket)
    {
        const std::uint64_t n = counts[static_cast<std::size_t>(bucket)];
        if (n != 0)
            buckets.append(QJsonArray{Integer(BucketLow(bucket)), Integer(BucketHigh(bucket)), Integer(n)});
    }
    return QJsonObject{{"unit", "us"},
                       {"scheme", kHistogramScheme},
                       {"linear_buckets", kLinearBuckets},
                       {"sub_buckets", kSubBuckets},
                       {"count", Integer(histogram.Count())},
                       {"min_us", Integer(histogram.MinUs())},
                       {"max_us", Integer(histogram.MaxUs())},
                       {"sum_us", Integer(histogram.SumUs())},
                       {"buckets", buckets}};
}

QJsonObject PhaseToJson(const CHistogram& histogram)
{
    QJsonObject phase{{"count", Integer(histogram.Count())},
                      {"min_ms", static_cast<double>(histogram.MinUs()) / 1000.0},
                      {"max_ms", static_cast<double>(histogram.MaxUs()) / 1000.0},
                      {"mean_ms", histogram.MeanUs() / 1000.0},
                      {"histogram", HistogramToJson(histogram)}};
    for (std::size_t i = 0; i < std::size(kQuantiles); ++i)
        phase.insert(kQuantileKeys[i], histogram.PercentileUs(kQuantiles[i]) / 1000.0);
    return phase;
}

// The tester's machine over the run; CPU shares in %.
QJsonObject MachineToJson(const MachineSummary& machine)
{
    return QJsonObject{{"samples", Integer(machine.samples)},
                       {"cpu", QJsonObject{{"mean", machine.cpuMean},
                                           {"max", machine.cpuMax},
                                           {"busiest_core_max", machine.busiestCoreMax}}},
                       {"load", QJsonObject{{"max", machine.loadMax}}},
                       {"memory_available_min_mb", machine.memoryAvailableMinMb},
                       {"tick_late_max_ms", machine.tickLateMaxMs},
                       {"saturated_seconds", machine.saturatedSeconds},
                       {"saturated_cpu_max", machine.saturatedCpuMax},
                       {"saturated_loop_lag_max_ms", machine.saturatedLoopLagMaxMs}};
}

// Reads a summary, remembering the first thing wrong with it and where.
class CJsonReader
{
public:
    std::string error;

    bool Ok() const { return error.empty(); }
    void Fail(const std::string& where, const std::string& what)
    {
        if (error.empty())
            error = where + ": " + what;
    }

    QJsonObject Object(const QJsonObject& parent, const char* key, const std::string& where)
    {
        const QJsonValue value = parent.value(key);
        if (!value.isObject())
            Fail(where + "." + key, "missing or not an object");
        return value.toObject();
    }
    QJsonArray Array(const QJsonObject& parent, const char* key, const std::string& where)
    {
        const QJsonValue value = parent.value(key);
        if (!value.isArray())
            Fail(where + "." + key, "missing or not an array");
        return value.toArray();
    }
    std::uint64_t Count(const QJsonValue& value, const std::string& where)
    {
        const double n = value.toDouble(-1);
        if (!value.isDouble() || n < 0 || n > kMaxExactJsonInteger || n != std::floor(n))
        {
            Fail(where, "not a whole number of at least 0");
            return 0;
        }
        return static_cast<std::uint64_t>(n);
    }
    std::uint64_t Count(const QJsonObject& parent, const char* key, const std::string& where)
    {
        return Count(parent.value(key), where + "." + key);
    }
    std::int64_t Integer(const QJsonObject& parent, const char* key, const std::string& where)
    {
        const QJsonValue value = parent.value(key);
        const double n = value.toDouble();
        if (!value.isDouble() || std::fabs(n) > kMaxExactJsonInteger || n != std::floor(n))
            Fail(where + "." + key, "not a whole number");
        return static_cast<std::int64_t>(n);
    }
    // Counts and numbers kept in an int: a larger one is wrong, not wrapped around.
    int SmallCount(const QJsonObject& parent, const char* key, const std::string& where)
    {
        const std::uint64_t n = Count(parent, key, where);
        if (Ok() && n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            Fail(where + "." + key, "more than " + std::to_string(std::numeric_limits<int>::max()));
        return Ok() ? static_cast<int>(n) : 0;
    }
    int SmallInteger(const QJsonObject& parent, const char* key, const std::string& where)
    {
        const std::int64_t n = Integer(parent, key, where);
        if (Ok() && (n > std::numeric_limits<int>::max() || n < std::numeric_limits<int>::min()))
            Fail(where + "." + key, "out of range");
        return Ok() ? static_cast<int>(n) : 0;
    }
    double Number(const QJsonObject& parent, const char* key, const std::string& where)
    {
        const QJsonValue value = parent.value(key);
        if (!value.isDouble())
            Fail(where + "." + key, "not a number");
        return value.toDouble();
    }
    std::string String(const QJsonObject& parent, const char* key, const std::string& where)
    {
        const QJsonValue value = parent.value(key);
        if (!value.isString())
            Fail(where + "." + key, "not a string");
        return value.toString().toStdString();
    }

    // Calls read(key, value, where) for every member of an object keyed by names of the vocabulary;
    // a name this version does not know is an error (what it holds would be lost).
    template <typename Enum, typename Read>
    void ForEachNamed(const QJsonObject& object, std::optional<Enum> (*fromName)(std::string_view),
                      const std::string& where, const char* kind, Read read)
    {
        for (auto it = object.begin(); it != object.end() && Ok(); ++it)
        {
            const std::string name = it.key().toStdString();
            if (const std::optional<Enum> key = fromName(name))
                read(*key, it.value(), where + "." + name);
            else
                Fail(where, "unknown " + std::string(kind) + " \"" + name + "\"");
        }
    }

    CHistogram Histogram(const QJsonObject& json, const std::string& where)
    {
        CHistogram histogram;
        if (json.value("scheme").toString() != kHistogramScheme || json.value("unit").toString() != "us" ||
            json.value("linear_buckets").toInt() != kLinearBuckets ||
            json.value("sub_buckets").toInt() != kSubBuckets)
        {
            Fail(where, "buckets of another scheme (expected log-linear in us, 128 linear, 64 sub-buckets)");
            return histogram;
        }
        const std::uint64_t count = Count(json, "count", where);
        std::uint64_t counted = 0;
        const QJsonArray buckets = Array(json, "buckets", where);
        // Only non-empty buckets, each once and in order: no more than the scheme has.
        if (buckets.size() > kBucketCount)
            Fail(where + ".buckets", std::to_string(buckets.size()) + " buckets, more than the scheme's " +
                                         std::to_string(kBucketCount));
        int previous = -1;
        for (qsizetype i = 0; i < buckets.size() && Ok(); ++i)
        {
            const std::string at = where + ".buckets[" + std::to_string(i) + "]";
            const QJsonArray bucket = buckets[i].toArray();
            if (bucket.size() != 3)
            {
                Fail(at, "not [low_us, high_us, count]");
                break;
            }
            const std::uint64_t low = Count(bucket[0], at);
            const std::uint64_t high = Count(bucket[1], at);
            const std::uint64_t n = Count(bucket[2], at);
            const int index = BucketOf(low);
            if (Ok() && (BucketLow(index) != low || BucketHigh(index) != high))
                Fail(at, "not a bucket of this scheme");
            if (Ok() && index <= previous)
                Fail(at, "not after the bucket before it");
            if (Ok() && __builtin_add_overflow(counted, n, &counted))
                Fail(at, "the counts add up to more than 64 bits hold");
            previous = index;
            histogram.AddBucket(index, n);
        }
        if (Ok() && counted != count)
            Fail(where,
                 "the buckets hold " + std::to_string(counted) + " samples, not " + std::to_string(count));
        if (Ok() && count != 0)
        {
            const std::uint64_t minUs = Count(json, "min_us", where);
            const std::uint64_t maxUs = Count(json, "max_us", where);
            if (Ok() && minUs > maxUs)
                Fail(where, "min_us is above max_us");
            histogram.SetExtremes(minUs, maxUs, Count(json, "sum_us", where));
        }
        return histogram;
    }
};
} // namespace

QJsonObject SummaryToJson(const CRunSummary& summary)
{
    QJsonObject states;
    for (std::size_t s = 0; s < kStateCount; ++s)
        states.insert(Text(kStateNames[s]), Integer(summary.states[s]));
    QJsonObject phasesJson;
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        phasesJson.insert(Text(kPhaseNames[p]), PhaseToJson(summary.phases[p]));
    for (const StepSummary& step : summary.steps)
    {
        QJsonObject phase = PhaseToJson(step.histogram);
        phase.insert("failed", Integer(step.failed));
        phasesJson.insert(Text(StepPhaseName(step.name)), phase);
    }
    QJsonObject checksJson;
    for (const CheckSummary& check : summary.checks)
        checksJson.insert(Text(check.name),
                          QJsonObject{{"pass", Integer(check.passed)}, {"fail", Integer(check.failed)}});
    QJsonArray failuresJson;
    for (const FailureCount& failure : summary.failures)
        failuresJson.append(QJsonObject{{"phase", Text(PhaseNameOf(failure))},
                                        {"cause", Text(CauseName(failure.cause))},
                                        {"count", Integer(failure.count)},
                                        {"phones", Integer(failure.phones)},
                                        {"example", Text(failure.example)}});
    QJsonArray thresholdsJson;
    for (const ThresholdResult& threshold : summary.thresholds)
    {
        QJsonObject thresholdJson{{"expr", Text(threshold.expr)},
                                  {"ok", threshold.ok},
                                  {"value", threshold.measured ? QJsonValue(threshold.value) : QJsonValue()}};
        if (!threshold.why.empty())
            thresholdJson.insert("why", Text(threshold.why));
        thresholdsJson.append(thresholdJson);
    }
    QJsonObject json{
        {"run", QJsonObject{{"name", Text(summary.run.name)},
                            {"copies", summary.run.copies},
                            {"started_at_ms", QJsonValue(static_cast<qint64>(summary.run.startedAtMs))},
                            {"connect_at_ms", QJsonValue(static_cast<qint64>(summary.run.connectAtMs))},
                            {"ended_at_ms", QJsonValue(static_cast<qint64>(summary.run.endedAtMs))},
                            {"server", Text(summary.run.server)},
                            {"type", summary.run.type}}},
        {"phones", QJsonObject{{"started", summary.phonesStarted}, {"states", states}}},
        {"phases", phasesJson},
        {"failures", failuresJson},
        {"updates",
         QJsonObject{{"count", Integer(summary.updates)}, {"per_second", summary.updatesPerSecond}}},
        {"checks", checksJson},
        {"iterations", Integer(summary.iterations)},
        {"iterations_failed", Integer(summary.iterationsFailed)},
        {"thresholds", thresholdsJson},
        {"exit_code", summary.exitCode}};
    QJsonObject runJson = json["run"].toObject();
    runJson.insert("release_by", Text(summary.run.releaseBy));
    runJson.insert("release_at_ms", QJsonValue(static_cast<qint64>(summary.run.releaseAtMs)));
    runJson.insert("release_skew_us", QJsonValue(static_cast<qint64>(summary.run.releaseSkewUs)));
    runJson.insert("connect_at_us", QJsonValue(static_cast<qint64>(summary.run.connectAtUs)));
    runJson.insert("id", Text(summary.run.id));
    if (!summary.run.intervals.empty())
    {
        QJsonArray intervals;
        for (const auto& [from, to] : summary.run.intervals)
            intervals.append(QJsonArray{static_cast<qint64>(from), static_cast<qint64>(to)});
        runJson.insert("intervals", intervals);
    }
    json["run"] = runJson;
    if (summary.failuresUnclassified != 0)
        json.insert("failures_unclassified", Integer(summary.failuresUnclassified));
    // Failed attempts of all attempts, failed phones of all phones: figures of the rest, for readers.
    const std::uint64_t attempts = summary.Attempts(), failed = summary.FailureTotal();
    json.insert("attempts",
                QJsonObject{{"count", Integer(attempts)},
                            {"failed", Integer(failed)},
                            {"failed_rate",
                             attempts ? static_cast<double>(failed) / static_cast<double>(attempts) : 0.0}});
    QJsonObject phonesJson = json["phones"].toObject();
    phonesJson.insert("failed", Integer(summary.PhonesFailed()));
    phonesJson.insert("failed_rate", summary.phonesStarted > 0
                                         ? static_cast<double>(summary.PhonesFailed()) / summary.phonesStarted
                                         : 0.0);
    json["phones"] = phonesJson;
    if (summary.phonesCorrupted != 0)
        json.insert("phones_corrupted", summary.phonesCorrupted);
    if (summary.machine.samples != 0)
        json.insert("machine", MachineToJson(summary.machine));
    return json;
}

std::string SummaryToJsonText(const CRunSummary& summary)
{
    return QJsonDocument(SummaryToJson(summary)).toJson(QJsonDocument::Indented).toStdString();
}

std::optional<CRunSummary> SummaryFromJsonText(const std::string& text, std::string& error)
{
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &parseError);
    if (!document.isObject())
    {
        error = parseError.error != QJsonParseError::NoError
                    ? "not JSON: " + parseError.errorString().toStdString() + " at offset " +
                          std::to_string(parseError.offset)
                    : std::string("not a summary: the top level is not an object");
        return std::nullopt;
    }
    const QJsonObject json = document.object();
    CJsonReader read;
    CRunSummary summary;

    const QJsonObject run = read.Object(json, "run", "summary");
    // Texts of a file are shown in the table like those of the phones: printable only.
    summary.run.name = PrintableText(read.String(run, "name", "run"));
    summary.run.copies = read.SmallCount(run, "copies", "run");
    summary.run.startedAtMs = read.Integer(run, "started_at_ms", "run");
    summary.run.connectAtMs = read.Integer(run, "connect_at_ms", "run");
    summary.run.endedAtMs = read.Integer(run, "ended_at_ms", "run");
    summary.run.server = PrintableText(read.String(run, "server", "run"));
    summary.run.type = read.SmallInteger(run, "type", "run");
    // Summaries written before testers were released together have none of these.
    if (run.contains("release_by"))
        summary.run.releaseBy = PrintableText(read.String(run, "release_by", "run"));
    for (const auto& [key, field] : {std::pair{"release_at_ms", &RunInfo::releaseAtMs},
                                     std::pair{"release_skew_us", &RunInfo::releaseSkewUs},
                                     std::pair{"connect_at_us", &RunInfo::connectAtUs}})
    {
        if (run.contains(key))
            summary.run.*field = read.Integer(run, key, "run");
    }
    // Older summaries have no id (merge cannot tell a repeated one) and one interval.
    if (run.contains("id"))
        summary.run.id = PrintableText(read.String(run, "id", "run"));
    const QJsonArray intervals = run.value("intervals").toArray();
    for (qsizetype i = 0; i < intervals.size() && read.Ok(); ++i)
    {
        const QJsonArray interval = intervals[i].toArray();
        const std::string at = "run.intervals[" + std::to_string(i) + "]";
        if (interval.size() != 2)
            read.Fail(at, "not [from_ms, to_ms]");
        else
            summary.run.intervals.emplace_back(static_cast<std::int64_t>(read.Count(interval[0], at)),
                                               static_cast<std::int64_t>(read.Count(interval[1], at)));
    }

    const QJsonObject phones = read.Object(json, "phones", "summary");
    summary.phonesStarted = read.SmallCount(phones, "started", "phones");
    const QJsonObject states = read.Object(phones, "states", "phones");
    read.ForEachNamed<PhoneState>(states, StateFromName, "phones.states", "state",
                                  [&](PhoneState state, const QJsonValue& value, const std::string& at)
                                  { summary.states[Index(state)] = read.Count(value, at); });

    // A missing phase is an empty one; "step:NAME" is a user script's step.
    const QJsonObject phasesJson = read.Object(json, "phases", "summary");
    for (auto it = phasesJson.begin(); it != phasesJson.end() && read.Ok(); ++it)
    {
        const std::string name = it.key().toStdString();
        const std::string at = "phases." + name;
        const QJsonObject phaseJson = it.value().toObject();
        const std::optional<Phase> phase = PhaseFromName(name);
        const std::optional<std::string> step = StepOfPhaseName(name);
        if (!phase && !step)
        {
            read.Fail("phases", "unknown phase \"" + name + "\" (a phase of the phone, or step:NAME)");
            break;
        }
        CHistogram histogram = read.Histogram(read.Object(phaseJson, "histogram", at), at + ".histogram");
        if (phase)
            summary.phases[Index(*phase)] = std::move(histogram);
        else
            summary.AddStep(
                StepSummary{PrintableText(*step), std::move(histogram),
                            phaseJson.contains("failed") ? read.Count(phaseJson, "failed", at) : 0});
    }

    // Summaries of runs without users have none of these.
    if (json.contains("checks"))
    {
        const QJsonObject checksJson = read.Object(json, "checks", "summary");
        for (auto it = checksJson.begin(); it != checksJson.end() && read.Ok(); ++it)
        {
            const std::string at = "checks." + it.key().toStdString();
            if (!it.value().isObject())
                read.Fail(at, "not an object of pass and fail");
            const QJsonObject check = it.value().toObject();
            summary.AddCheck(CheckSummary{PrintableText(it.key().toStdString()),
                                          read.Count(check, "pass", at), read.Count(check, "fail", at)});
        }
    }
    if (json.contains("iterations"))
        summary.iterations = read.Count(json, "iterations", "summary");
    if (json.contains("iterations_failed"))
        summary.iterationsFailed = read.Count(json, "iterations_failed", "summary");
    if (read.Ok() && summary.iterationsFailed > summary.iterations)
        read.Fail("summary.iterations_failed", "more than the iterations");

    const QJsonArray failuresJson = read.Array(json, "failures", "summary");
    for (qsizetype i = 0; i < failuresJson.size() && read.Ok(); ++i)
    {
        const std::string at = "failures[" + std::to_string(i) + "]";
        const QJsonObject failure = failuresJson[i].toObject();
        const std::string phaseName = read.String(failure, "phase", at);
        const std::string causeName = read.String(failure, "cause", at);
        const std::optional<Phase> phase = PhaseFromName(phaseName);
        const bool scriptPhase = phaseName == kIterationPhaseName || StepOfPhaseName(phaseName).has_value();
        const std::optional<CauseKey> cause = CauseFromName(causeName);
        if (read.Ok() && !phase && !scriptPhase)
            read.Fail(at, "unknown phase \"" + phaseName + "\"");
        if (read.Ok() && !cause)
            read.Fail(at, "unknown cause \"" + causeName + "\"");
        if (read.Ok())
        {
            FailureCount counted{phase.value_or(Phase::Release),
                                 *cause,
                                 read.Count(failure, "count", at),
                                 PrintableText(read.String(failure, "example", at)),
                                 {},
                                 0};
            if (failure.contains("phones")) // a summary of an older tester has no phones per kind
                counted.phones = read.Count(failure, "phones", at);
            if (scriptPhase)
                counted.scriptPhase = PrintableText(phaseName);
            summary.AddFailure(counted);
        }
    }
    if (json.contains("failures_unclassified"))
        summary.failuresUnclassified = read.Count(json, "failures_unclassified", "summary");
    if (json.contains("phones_corrupted"))
        summary.phonesCorrupted = static_cast<int>(
            std::min<std::uint64_t>(read.Count(json, "phones_corrupted", "summary"), INT_MAX));

    std::uint64_t failureTotal = summary.failuresUnclassified;
    for (const FailureCount& failure : summary.failures)
    {
        if (read.Ok() && __builtin_add_overflow(failureTotal, failure.count, &failureTotal))
            read.Fail("failures", "the counts add up to more than 64 bits hold");
    }

    const QJsonObject updates = read.Object(json, "updates", "summary");
    summary.updates = read.Count(updates, "count", "updates");
    summary.updatesPerSecond = read.Number(updates, "per_second", "updates");

    const QJsonArray thresholdsJson = read.Array(json, "thresholds", "summary");
    for (qsizetype i = 0; i < thresholdsJson.size() && read.Ok(); ++i)
    {
        const std::string at = "thresholds[" + std::to_string(i) + "]";
        const QJsonObject threshold = thresholdsJson[i].toObject();
        ThresholdResult result;
        result.expr = PrintableText(read.String(threshold, "expr", at));
        if (!threshold.value("ok").isBool())
            read.Fail(at + ".ok", "not true or false");
        result.ok = threshold.value("ok").toBool();
        result.measured = !threshold.value("value").isNull();
        if (result.measured)
            result.value = read.Number(threshold, "value", at);
        if (threshold.contains("why"))
            result.why = PrintableText(read.String(threshold, "why", at));
        summary.thresholds.push_back(result);
    }
    summary.exitCode = read.SmallInteger(json, "exit_code", "summary");
    // Summaries written before the tester measured its machine have none.
    if (json.contains("machine"))
    {
        const QJsonObject machine = read.Object(json, "machine", "summary");
        MachineSummary& m = summary.machine;
        m.samples = read.Count(machine, "samples", "machine");
        const QJsonObject cpu = read.Object(machine, "cpu", "machine");
        m.cpuMean = read.Number(cpu, "mean", "machine.cpu");
        m.cpuMax = read.Number(cpu, "max", "machine.cpu");
        m.busiestCoreMax = read.Number(cpu, "busiest_core_max", "machine.cpu");
        m.loadMax = read.Number(read.Object(machine, "load", "machine"), "max", "machine.load");
        for (const auto& [key, field] :
             {std::pair{"memory_available_min_mb", &MachineSummary::memoryAvailableMinMb},
              std::pair{"tick_late_max_ms", &MachineSummary::tickLateMaxMs},
              std::pair{"saturated_seconds", &MachineSummary::saturatedSeconds},
              std::pair{"saturated_cpu_max", &MachineSummary::saturatedCpuMax},
              std::pair{"saturated_loop_lag_max_ms", &MachineSummary::saturatedLoopLagMaxMs}})
            m.*field = read.Number(machine, key, "machine");
    }

    if (!read.Ok())
    {
        error = read.error;
        return std::nullopt;
    }
    return summary;
}

std::optional<CRunSummary> ReadSummaryFile(const std::string& path, std::string& error)
{
    // Without blocking: a pipe with no writer would wait forever in open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info
    {
    };
    std::string text;
    if (::fstat(fd, &info) != 0)
        error = path + ": cannot be read: " + std::strerror(errno);
    else if (S_ISDIR(info.st_mode))
        error = path + ": a folder, not a summary file";
    else if (!S_ISREG(info.st_mode))
        error = path + ": not a regular file (a device, a pipe or a socket), not a summary file";
    else if (static_cast<std::uint64_t>(info.st_size) > kMaxSummaryBytes)
        error = path + ": " + std::to_string(info.st_size) + " bytes is too large for a summary (at most " +
                std::to_string(kMaxSummaryBytes) + ")";
    else
    {
        // At most the cap, even when the file grows while it is read.
        text.resize(kMaxSummaryBytes + 1);
        std::size_t got = 0;
        while (got < text.size())
        {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                error = path + ": cannot be read: " + std::strerror(errno);
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (error.empty() && got > kMaxSummaryBytes)
            error = path + ": more than " + std::to_string(kMaxSummaryBytes) +
                    " bytes is too large for a summary";
    }
    ::close(fd);
    if (!error.empty())
        return std::nullopt;
    std::optional<CRunSummary> summary = SummaryFromJsonText(text, error);
    if (!summary)
        error = path + ": " + error;
    return summary;
}

OutputResult CJsonOutput::Write(const CRunSummary& summary)
{
    return {WriteFileAtomically(m_strPath, SummaryToJsonText(summary))};
}
} // namespace Results
