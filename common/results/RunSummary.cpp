#include "common/results/RunSummary.h"

#include "common/PrintableText.h"
#include "common/results/Thresholds.h"
#include "platform/Log.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace Results
{
namespace
{
constexpr double kQuantiles[] = {0.5, 0.9, 0.95, 0.99};
constexpr const char* kQuantileKeys[] = {"p50_ms", "p90_ms", "p95_ms", "p99_ms"};
constexpr const char* kHistogramScheme = "log-linear";
// Integers above this do not survive a JSON number (a double) exactly.
constexpr double kMaxExactJsonInteger = 9007199254740992.0; // 2^53

// Prometheus buckets, in seconds: fixed, so every scrape and every machine has the same series.
constexpr double kPrometheusBoundsSeconds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,   0.5,   1,      2.5,   5,    10,    30,   60};

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

auto FailureOrder(const FailureCount& f)
{
    return std::make_tuple(f.phase, f.cause.cause, f.cause.httpStatus);
}

bool SameKind(const FailureCount& a, const FailureCount& b)
{
    return FailureOrder(a) == FailureOrder(b);
}

// Adds `failure` to the list, keeping the first example of each kind and the list sorted.
void AddFailure(std::vector<FailureCount>& failures, const FailureCount& failure)
{
    auto at = std::lower_bound(failures.begin(), failures.end(), failure,
                               [](const FailureCount& a, const FailureCount& b)
                               { return FailureOrder(a) < FailureOrder(b); });
    if (at != failures.end() && SameKind(*at, failure))
    {
        at->count += failure.count;
        if (at->example.empty())
            at->example = failure.example;
        return;
    }
    failures.insert(at, failure);
}

PhoneState StateOf(const PhoneSlot& slot)
{
    const std::uint32_t state = slot.state.load(std::memory_order_relaxed);
    return state < kStateCount ? static_cast<PhoneState>(state) : PhoneState::Starting;
}

std::optional<FailureCount> LastFailureOf(const PhoneSlot& slot)
{
    const std::uint32_t plusOne = slot.lastFailurePlusOne.load(std::memory_order_relaxed);
    if (plusOne == 0 || plusOne > static_cast<std::uint32_t>(kFailureRecords))
        return std::nullopt;
    const FailureRecord& record = slot.failures[plusOne - 1];
    if (record.status.load(std::memory_order_acquire) != FailureRecord::kReady ||
        record.phase >= kPhaseCount || record.cause >= kCauseCount)
        return std::nullopt;
    return FailureCount{static_cast<Phase>(record.phase),
                        CauseKey{static_cast<Cause>(record.cause), record.httpStatus},
                        record.count.load(std::memory_order_relaxed),
                        PrintableText({record.example, strnlen(record.example, kExampleBytes)})};
}

// The phase a host was in when it ended, from its phone's state: the connection that was open or
// being opened.
Phase PhaseOfState(PhoneState state, const PhoneSlot& slot)
{
    switch (state)
    {
    case PhoneState::Connecting:
    case PhoneState::Idle:
        return Phase::ControlConnect;
    case PhoneState::List:
        return Phase::AppConfig;
    case PhoneState::Screen:
        return Phase::ScreenConnect;
    case PhoneState::Shown:
    case PhoneState::Ended:
        return Phase::Update;
    case PhoneState::Failed:
        if (const std::optional<FailureCount> last = LastFailureOf(slot))
            return last->phase;
        return Phase::Release;
    default:
        return Phase::Release;
    }
}

FailureCount HostExitFailure(const HostInfo& host, const PhoneSlot& slot)
{
    std::string example = Printf("host %d (pid %d) ", host.index, static_cast<int>(host.pid));
    if (host.exitSignal != 0)
        example += Printf("ended by signal %d (%s)", host.exitSignal, strsignal(host.exitSignal));
    else
        example += Printf("exited with code %d", host.exitCode);
    if (!host.lastError.empty())
        example += ": " + host.lastError;
    return FailureCount{PhaseOfState(StateOf(slot), slot), CauseKey{Cause::HostExit, 0}, 1,
                        PrintableText(example)};
}

// The phones that took part: launched by the tester, or attached to their slot by themselves.
template <typename Visit>
void ForEachPhone(const CResultsArea& area, const std::vector<HostInfo>& hosts, Visit visit)
{
    for (int i = 0; i < area.GetSlotCount(); ++i)
    {
        const PhoneSlot& slot = area.Slot(i);
        const bool launched = static_cast<std::size_t>(i) < hosts.size();
        const pid_t attached = slot.pid.load(std::memory_order_acquire);
        if (!launched && attached == 0)
            continue;
        HostInfo host = launched ? hosts[static_cast<std::size_t>(i)] : HostInfo{};
        host.index = i + 1;
        if (host.pid == 0)
            host.pid = attached;
        visit(host, slot);
    }
}

double UpdatesPerSecond(std::uint64_t updates, const RunInfo& run)
{
    const std::int64_t from = run.connectAtMs ? run.connectAtMs : run.startedAtMs;
    const std::int64_t to = run.endedAtMs ? run.endedAtMs : WallMs();
    if (from <= 0 || to <= from)
        return 0;
    return static_cast<double>(updates) * 1000.0 / static_cast<double>(to - from);
}

// --- JSON ---------------------------------------------------------------------------------------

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
            histogram.AddBucket(index, n);
            counted += n;
        }
        if (Ok() && counted != count)
            Fail(where,
                 "the buckets hold " + std::to_string(counted) + " samples, not " + std::to_string(count));
        if (Ok() && count != 0)
            histogram.SetExtremes(Count(json, "min_us", where), Count(json, "max_us", where),
                                  Count(json, "sum_us", where));
        return histogram;
    }
};

// --- Text forms ---------------------------------------------------------------------------------

// A duration for people: µs below a millisecond, ms with three significant digits, s above that.
std::string FormatDuration(double us)
{
    if (us < 1000)
        return Printf("%.0fµs", us);
    const double ms = us / 1000.0;
    if (ms < 10)
        return Printf("%.2fms", ms);
    if (ms < 100)
        return Printf("%.1fms", ms);
    if (ms < 1000)
        return Printf("%.0fms", ms);
    return Printf("%.2fs", ms / 1000.0);
}

// Columns in characters, not bytes (µ, ✓ and ✗ are several bytes of UTF-8).
std::size_t DisplayWidth(const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string PadRight(const std::string& text, std::size_t width)
{
    const std::size_t shown = DisplayWidth(text);
    return text + std::string(shown < width ? width - shown : 0, ' ');
}

std::string PadLeft(const std::string& text, std::size_t width)
{
    const std::size_t shown = DisplayWidth(text);
    return std::string(shown < width ? width - shown : 0, ' ') + text;
}

std::string FormatThresholdValue(const ThresholdResult& result)
{
    if (!result.measured)
        return "no samples";
    std::string error;
    const std::optional<Threshold> threshold = ParseThreshold(result.expr, error);
    if (threshold && threshold->percent)
        return Printf("%.2f%%", result.value);
    if (threshold && threshold->subject == Threshold::Subject::PhaseStat && threshold->stat != "count")
        return FormatDuration(result.value * 1000.0);
    return Printf("%.0f", result.value);
}

// Prometheus label values: backslash, quote and line feed escaped.
std::string LabelValue(std::string_view value)
{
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

void AppendFamily(std::string& text, const char* name, const char* type, const char* help)
{
    text += Printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One CSV field, quoted when it holds a separator, a quote or a line break.
std::string CsvField(std::string_view value)
{
    if (value.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(value);
    std::string quoted = "\"";
    for (char c : value)
    {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string CsvLine(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        if (i != 0)
            line += ',';
        line += CsvField(fields[i]);
    }
    return line + "\n";
}

bool AppendToFile(const std::string& path, const std::string& text, bool truncate)
{
    QFile file(QString::fromStdString(path));
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | (truncate ? QIODevice::Truncate : QIODevice::Append);
    if (!file.open(mode) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
    {
        LogLine("%s: cannot write: %s", path.c_str(), file.errorString().toUtf8().constData());
        return false;
    }
    return true;
}
} // namespace

CRunSummary CRunSummary::FromArea(const CResultsArea& area, const std::vector<HostInfo>& hosts,
                                  const RunInfo& run)
{
    CRunSummary summary;
    summary.run = run;
    if (summary.run.connectAtMs == 0)
        summary.run.connectAtMs = area.Header().connectWallMs.load(std::memory_order_acquire);
    ForEachPhone(
        area, hosts,
        [&summary](const HostInfo& host, const PhoneSlot& slot)
        {
            ++summary.phonesStarted;
            for (std::size_t p = 0; p < kPhaseCount; ++p)
                ReadHistogram(slot.phases[p], summary.phases[p]);
            for (const FailureRecord& record : slot.failures)
            {
                if (record.status.load(std::memory_order_acquire) != FailureRecord::kReady ||
                    record.phase >= kPhaseCount || record.cause >= kCauseCount)
                    continue;
                AddFailure(
                    summary.failures,
                    FailureCount{static_cast<Phase>(record.phase),
                                 CauseKey{static_cast<Cause>(record.cause), record.httpStatus},
                                 record.count.load(std::memory_order_relaxed),
                                 PrintableText({record.example, strnlen(record.example, kExampleBytes)})});
            }
            summary.failuresUnclassified += slot.failuresUnrecorded.load(std::memory_order_relaxed);
            PhoneState state = StateOf(slot);
            if (host.exited)
            {
                AddFailure(summary.failures, HostExitFailure(host, slot));
                state = PhoneState::Failed;
            }
            ++summary.states[Index(state)];
        });
    summary.updates = summary.phases[Index(Phase::Update)].Count();
    summary.updatesPerSecond = UpdatesPerSecond(summary.updates, summary.run);
    return summary;
}

std::vector<PhoneRow> CRunSummary::PhoneRows(const CResultsArea& area, const std::vector<HostInfo>& hosts,
                                             std::int64_t originMonoNs)
{
    std::vector<PhoneRow> rows;
    ForEachPhone(area, hosts,
                 [&rows, originMonoNs](const HostInfo& host, const PhoneSlot& slot)
                 {
                     PhoneRow row;
                     row.host = host;
                     row.state = host.exited ? PhoneState::Failed : StateOf(slot);
                     for (std::size_t m = 0; m < kMilestoneCount; ++m)
                     {
                         const std::int64_t at = slot.firstNs[m].load(std::memory_order_relaxed);
                         row.milestoneMs[m] =
                             at == 0 ? -1 : std::max<std::int64_t>(0, (at - originMonoNs) / 1000000);
                     }
                     row.lastFailure = host.exited ? HostExitFailure(host, slot) : LastFailureOf(slot);
                     row.reconnections = slot.reconnections.load(std::memory_order_relaxed);
                     rows.push_back(std::move(row));
                 });
    return rows;
}

std::uint64_t CRunSummary::FailureTotal() const
{
    std::uint64_t total = failuresUnclassified;
    for (const FailureCount& failure : failures)
        total += failure.count;
    return total;
}

void CRunSummary::Merge(const CRunSummary& other)
{
    auto earliest = [](std::int64_t a, std::int64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); };
    auto joined = [](std::string& into, const std::string& more)
    {
        if (into.empty())
            into = more;
        else if (!more.empty() && into != more)
            into += "," + more;
    };
    joined(run.name, other.run.name);
    joined(run.server, other.run.server);
    if (run.type == 0)
        run.type = other.run.type;
    run.copies += other.run.copies;
    run.startedAtMs = earliest(run.startedAtMs, other.run.startedAtMs);
    run.connectAtMs = earliest(run.connectAtMs, other.run.connectAtMs);
    run.endedAtMs = std::max(run.endedAtMs, other.run.endedAtMs);
    joined(run.releaseBy, other.run.releaseBy);
    run.releaseAtMs = earliest(run.releaseAtMs, other.run.releaseAtMs);
    run.releaseSkewUs = std::max(run.releaseSkewUs, other.run.releaseSkewUs);
    run.connectAtUs = earliest(run.connectAtUs, other.run.connectAtUs);

    phonesStarted += other.phonesStarted;
    for (std::size_t s = 0; s < kStateCount; ++s)
        states[s] += other.states[s];
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        phases[p].Merge(other.phases[p]);
    for (const FailureCount& failure : other.failures)
        AddFailure(failures, failure);
    failuresUnclassified += other.failuresUnclassified;
    updates += other.updates;
    updatesPerSecond = UpdatesPerSecond(updates, run);
    thresholds.clear();
    if (exitCode == 0)
        exitCode = other.exitCode;
}

QJsonObject CRunSummary::ToJson() const
{
    QJsonObject states;
    for (std::size_t s = 0; s < kStateCount; ++s)
        states.insert(Text(kStateNames[s]), Integer(this->states[s]));
    QJsonObject phasesJson;
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        phasesJson.insert(Text(kPhaseNames[p]), PhaseToJson(phases[p]));
    QJsonArray failuresJson;
    for (const FailureCount& failure : failures)
        failuresJson.append(QJsonObject{{"phase", Text(NameOf(failure.phase))},
                                        {"cause", Text(CauseName(failure.cause))},
                                        {"count", Integer(failure.count)},
                                        {"example", Text(failure.example)}});
    QJsonArray thresholdsJson;
    for (const ThresholdResult& threshold : thresholds)
        thresholdsJson.append(
            QJsonObject{{"expr", Text(threshold.expr)},
                        {"ok", threshold.ok},
                        {"value", threshold.measured ? QJsonValue(threshold.value) : QJsonValue()}});
    QJsonObject json{{"run", QJsonObject{{"name", Text(run.name)},
                                         {"copies", run.copies},
                                         {"started_at_ms", QJsonValue(static_cast<qint64>(run.startedAtMs))},
                                         {"connect_at_ms", QJsonValue(static_cast<qint64>(run.connectAtMs))},
                                         {"ended_at_ms", QJsonValue(static_cast<qint64>(run.endedAtMs))},
                                         {"server", Text(run.server)},
                                         {"type", run.type}}},
                     {"phones", QJsonObject{{"started", phonesStarted}, {"states", states}}},
                     {"phases", phasesJson},
                     {"failures", failuresJson},
                     {"updates", QJsonObject{{"count", Integer(updates)}, {"per_second", updatesPerSecond}}},
                     {"thresholds", thresholdsJson},
                     {"exit_code", exitCode}};
    QJsonObject runJson = json["run"].toObject();
    runJson.insert("release_by", Text(run.releaseBy));
    runJson.insert("release_at_ms", QJsonValue(static_cast<qint64>(run.releaseAtMs)));
    runJson.insert("release_skew_us", QJsonValue(static_cast<qint64>(run.releaseSkewUs)));
    runJson.insert("connect_at_us", QJsonValue(static_cast<qint64>(run.connectAtUs)));
    json["run"] = runJson;
    if (failuresUnclassified != 0)
        json.insert("failures_unclassified", Integer(failuresUnclassified));
    return json;
}

std::string CRunSummary::ToJsonText() const
{
    return QJsonDocument(ToJson()).toJson(QJsonDocument::Indented).toStdString();
}

std::optional<CRunSummary> CRunSummary::FromJsonText(const std::string& text, std::string& error)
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
    summary.run.copies = static_cast<int>(read.Count(run, "copies", "run"));
    summary.run.startedAtMs = read.Integer(run, "started_at_ms", "run");
    summary.run.connectAtMs = read.Integer(run, "connect_at_ms", "run");
    summary.run.endedAtMs = read.Integer(run, "ended_at_ms", "run");
    summary.run.server = PrintableText(read.String(run, "server", "run"));
    summary.run.type = static_cast<int>(read.Integer(run, "type", "run"));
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

    const QJsonObject phones = read.Object(json, "phones", "summary");
    summary.phonesStarted = static_cast<int>(read.Count(phones, "started", "phones"));
    const QJsonObject states = read.Object(phones, "states", "phones");
    read.ForEachNamed<PhoneState>(states, StateFromName, "phones.states", "state",
                                  [&](PhoneState state, const QJsonValue& value, const std::string& at)
                                  { summary.states[Index(state)] = read.Count(value, at); });

    // A missing phase is an empty one.
    const QJsonObject phasesJson = read.Object(json, "phases", "summary");
    read.ForEachNamed<Phase>(phasesJson, PhaseFromName, "phases", "phase",
                             [&](Phase phase, const QJsonValue& value, const std::string& at)
                             {
                                 summary.phases[Index(phase)] = read.Histogram(
                                     read.Object(value.toObject(), "histogram", at), at + ".histogram");
                             });

    const QJsonArray failuresJson = read.Array(json, "failures", "summary");
    for (qsizetype i = 0; i < failuresJson.size() && read.Ok(); ++i)
    {
        const std::string at = "failures[" + std::to_string(i) + "]";
        const QJsonObject failure = failuresJson[i].toObject();
        const std::string phaseName = read.String(failure, "phase", at);
        const std::string causeName = read.String(failure, "cause", at);
        const std::optional<Phase> phase = PhaseFromName(phaseName);
        const std::optional<CauseKey> cause = CauseFromName(causeName);
        if (read.Ok() && !phase)
            read.Fail(at, "unknown phase \"" + phaseName + "\"");
        if (read.Ok() && !cause)
            read.Fail(at, "unknown cause \"" + causeName + "\"");
        if (read.Ok())
            AddFailure(summary.failures, FailureCount{*phase, *cause, read.Count(failure, "count", at),
                                                      PrintableText(read.String(failure, "example", at))});
    }
    if (json.contains("failures_unclassified"))
        summary.failuresUnclassified = read.Count(json, "failures_unclassified", "summary");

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
        summary.thresholds.push_back(result);
    }
    summary.exitCode = static_cast<int>(read.Integer(json, "exit_code", "summary"));

    if (!read.Ok())
    {
        error = read.error;
        return std::nullopt;
    }
    return summary;
}

std::string CRunSummary::ToTable() const
{
    std::string table;
    const double seconds = run.endedAtMs > run.startedAtMs && run.startedAtMs > 0
                               ? static_cast<double>(run.endedAtMs - run.startedAtMs) / 1000.0
                               : 0;
    table += Printf("\n  %d phones", phonesStarted);
    if (run.type != 0)
        table += Printf(" of type %d", run.type);
    if (!run.server.empty())
        table += " against " + run.server;
    if (!run.name.empty())
        table += " from " + run.name;
    if (seconds > 0)
        table += Printf(", %.1f s", seconds);
    table += "\n";
    if (!run.releaseBy.empty())
        table += Printf("  released by %s: Connect set %lld us after it was due\n", run.releaseBy.c_str(),
                        static_cast<long long>(run.releaseSkewUs));
    table += "\n";

    constexpr std::size_t kNameWidth = 20;
    constexpr std::size_t kColumnWidth = 10;
    table += "  " + PadRight("phase", kNameWidth) + PadLeft("count", kColumnWidth);
    for (const char* column : {"min", "p50", "p90", "p95", "p99", "max"})
        table += PadLeft(column, kColumnWidth);
    table += "\n";
    for (std::size_t p = 0; p < kPhaseCount; ++p)
    {
        const CHistogram& phase = phases[p];
        table += "  " + PadRight(std::string(kPhaseNames[p]), kNameWidth) +
                 PadLeft(std::to_string(phase.Count()), kColumnWidth);
        auto column = [&](double us)
        { return PadLeft(phase.Count() ? FormatDuration(us) : "-", kColumnWidth); };
        table += column(static_cast<double>(phase.MinUs()));
        for (double q : kQuantiles)
            table += column(phase.PercentileUs(q));
        table += column(static_cast<double>(phase.MaxUs())) + "\n";
    }

    table += "\n  " + PadRight("failures", kNameWidth + 16) + PadLeft("count", kColumnWidth) + "  example\n";
    if (failures.empty() && failuresUnclassified == 0)
        table += "  none\n";
    for (const FailureCount& failure : failures)
        table += "  " + PadRight(std::string(NameOf(failure.phase)), kNameWidth) +
                 PadRight(CauseName(failure.cause), 16) +
                 PadLeft(std::to_string(failure.count), kColumnWidth) + "  " + failure.example + "\n";
    if (failuresUnclassified != 0)
        table += "  " + PadRight("(other kinds)", kNameWidth + 16) +
                 PadLeft(std::to_string(failuresUnclassified), kColumnWidth) + "\n";

    table += Printf("\n  phones: %d started", phonesStarted);
    for (std::size_t s = 0; s < kStateCount; ++s)
    {
        if (states[s] != 0)
            table += Printf(", %llu %s", static_cast<unsigned long long>(states[s]),
                            std::string(kStateNames[s]).c_str());
    }
    table += Printf("; %llu updates (%.1f/s)\n", static_cast<unsigned long long>(updates), updatesPerSecond);

    if (!thresholds.empty())
    {
        table += "\n  thresholds\n";
        std::size_t width = 0;
        for (const ThresholdResult& threshold : thresholds)
            width = std::max(width, DisplayWidth(threshold.expr));
        for (const ThresholdResult& threshold : thresholds)
            table += std::string("  ") + (threshold.ok ? "✓ " : "✗ ") + PadRight(threshold.expr, width + 2) +
                     FormatThresholdValue(threshold) + "\n";
    }
    return table;
}

std::string CRunSummary::ToPrometheus() const
{
    std::string text;
    AppendFamily(text, "orva_phones", "gauge", "Phones by state.");
    for (std::size_t s = 0; s < kStateCount; ++s)
        text += Printf("orva_phones{state=\"%s\"} %llu\n", std::string(kStateNames[s]).c_str(),
                       static_cast<unsigned long long>(states[s]));
    AppendFamily(text, "orva_phones_started", "gauge", "Phones launched or attached to the run.");
    text += Printf("orva_phones_started %d\n", phonesStarted);

    AppendFamily(text, "orva_failures_total", "counter", "Failed attempts by phase and cause.");
    for (const FailureCount& failure : failures)
        text += "orva_failures_total{phase=\"" + LabelValue(NameOf(failure.phase)) + "\",cause=\"" +
                LabelValue(CauseName(failure.cause)) + "\"} " + std::to_string(failure.count) + "\n";

    AppendFamily(text, "orva_phase_duration_seconds", "histogram",
                 "Durations of the successful attempts of each phase.");
    for (std::size_t p = 0; p < kPhaseCount; ++p)
    {
        const CHistogram& phase = phases[p];
        const std::string label = "phase=\"" + LabelValue(kPhaseNames[p]) + "\"";
        for (double bound : kPrometheusBoundsSeconds)
            text += Printf("orva_phase_duration_seconds_bucket{%s,le=\"%g\"} %llu\n", label.c_str(), bound,
                           static_cast<unsigned long long>(
                               phase.CountAtMost(static_cast<std::uint64_t>(std::llround(bound * 1e6)))));
        text += Printf("orva_phase_duration_seconds_bucket{%s,le=\"+Inf\"} %llu\n", label.c_str(),
                       static_cast<unsigned long long>(phase.Count()));
        text += Printf("orva_phase_duration_seconds_sum{%s} %.6f\n", label.c_str(),
                       static_cast<double>(phase.SumUs()) / 1e6);
        text += Printf("orva_phase_duration_seconds_count{%s} %llu\n", label.c_str(),
                       static_cast<unsigned long long>(phase.Count()));
    }

    AppendFamily(text, "orva_updates_total", "counter", "Screen updates shown by every phone.");
    text += "orva_updates_total " + std::to_string(updates) + "\n";
    return text;
}

bool CHistoryCsv::Open(const std::string& path)
{
    m_strPath = path;
    m_bOpen = AppendToFile(path, Header(), true);
    return m_bOpen;
}

std::string CHistoryCsv::Header()
{
    std::vector<std::string> columns = {"elapsed_s"};
    for (std::string_view state : kStateNames)
        columns.emplace_back(state);
    columns.insert(columns.end(), {"failures", "updates_per_s"});
    for (std::string_view phase : kPhaseNames)
    {
        for (const char* stat : {"_p50_ms", "_p95_ms", "_p99_ms"})
            columns.push_back(std::string(phase) + stat);
    }
    return CsvLine(columns);
}

void CHistoryCsv::AddRow(double elapsedSeconds, const CRunSummary& soFar, double updatesPerSecond)
{
    if (!m_bOpen)
        return;
    std::vector<std::string> fields = {Printf("%.1f", elapsedSeconds)};
    for (std::uint64_t n : soFar.states)
        fields.push_back(std::to_string(n));
    fields.push_back(std::to_string(soFar.FailureTotal()));
    fields.push_back(Printf("%.1f", updatesPerSecond));
    for (const CHistogram& phase : soFar.phases)
    {
        // Empty, not 0, while a phase has no samples: tools read it as missing.
        for (double q : {0.5, 0.95, 0.99})
            fields.push_back(phase.Count() ? Printf("%.3f", phase.PercentileUs(q) / 1000.0) : "");
    }
    // A row that cannot be written stops the file: later rows would leave a gap nobody sees.
    m_bOpen = AppendToFile(m_strPath, CsvLine(fields), false);
}

bool WritePhonesCsv(const std::string& path, const std::vector<PhoneRow>& rows)
{
    std::vector<std::string> columns = {"index", "pid", "state"};
    for (std::string_view milestone : kMilestoneNames)
        columns.push_back(std::string(milestone) + "_ms");
    columns.insert(columns.end(), {"reconnections", "failure_phase", "failure_cause", "log_file"});
    std::string text = CsvLine(columns);
    for (const PhoneRow& row : rows)
    {
        std::vector<std::string> fields = {std::to_string(row.host.index), std::to_string(row.host.pid),
                                           std::string(NameOf(row.state))};
        for (std::int64_t ms : row.milestoneMs)
            fields.push_back(ms < 0 ? "" : std::to_string(ms));
        fields.push_back(std::to_string(row.reconnections));
        fields.push_back(row.lastFailure ? std::string(NameOf(row.lastFailure->phase)) : "");
        fields.push_back(row.lastFailure ? CauseName(row.lastFailure->cause) : "");
        fields.push_back(row.host.logFile);
        text += CsvLine(fields);
    }
    return WriteTextFile(path, text);
}

bool WriteTextFile(const std::string& path, const std::string& text)
{
    // QSaveFile writes a temporary file beside the target and renames it over: readers never see half.
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit())
    {
        LogLine("%s: cannot write: %s", path.c_str(), file.errorString().toUtf8().constData());
        return false;
    }
    return true;
}
} // namespace Results
