/*
 * Turns the text of /proc files and the tester's own delays into one MachineSample per call, and
 * folds the samples into a MachineSummary. CMachineSampler reads the files, hands them to the
 * parsers and keeps the last CPU counters, since a busy share is the difference of two readings.
 * CMachineHealth::Add takes the samples in time order, because a spell of saturation is built from
 * consecutive ones. Summaries of several machines are joined with MachineSummary::Merge.
 */
#include "common/results/MachineHealth.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Results
{
namespace
{
// Cuts the first line off `text` and returns it without its newline. A last line with no newline
// is returned whole and leaves `text` empty, which is what ends the callers' loops.
std::string_view NextLine(std::string_view& text)
{
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
}

void SkipSpaces(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

// Reads a number at the front of `text` and moves past it; what follows the number is left for the
// next call. On failure `value` keeps what it had, though leading spaces are already gone.
template <typename T> bool ReadNumber(std::string_view& text, T& value)
{
    // std::from_chars does not skip leading blanks itself.
    SkipSpaces(text);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// A file that cannot be opened gives an empty string, which the parsers answer with an empty list
// or nullopt.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
} // namespace

std::vector<CpuTimes> ParseProcStat(std::string_view text)
{
    std::vector<CpuTimes> cpus;
    while (!text.empty())
    {
        std::string_view line = NextLine(text);
        if (!line.starts_with("cpu"))
            continue;
        const std::string_view name = line.substr(0, line.find_first_of(" \t"));
        // "cpu" before any "cpuN"; lines of other names ("cpufreq") are not CPUs.
        const bool aggregate = name == "cpu";
        // The aggregate line is taken only as the first entry and a numbered one only after it, so
        // entry 0 stands for the whole machine. The digits are checked from position 3, just past
        // "cpu".
        if (aggregate != cpus.empty() || (!aggregate && name.find_first_not_of("0123456789", 3) != name.npos))
            continue;
        line.remove_prefix(name.size());
        // user nice system idle iowait irq softirq steal [guest guest_nice: already in user and nice]
        CpuTimes times;
        std::uint64_t value = 0;
        // Stops after steal, or earlier on a line with fewer fields. "cpu 10 0 5 80 5 0 0 0" gives
        // total 100 and busy 15, as fields 3 and 4 are idle and iowait.
        for (int field = 0; field < 8 && ReadNumber(line, value); ++field)
        {
            times.total += value;
            if (field != 3 && field != 4)
                times.busy += value;
        }
        cpus.push_back(times);
    }
    return cpus;
}

std::optional<double> BusyPercent(const CpuTimes& before, const CpuTimes& after)
{
    // The counters are unsigned, so a backward step must be caught before subtracting or it would
    // wrap to a huge number. The last test keeps the share from passing 100. Going from busy 15 of
    // 100 to busy 45 of 200 gives 30 %.
    if (after.total <= before.total || after.busy < before.busy ||
        after.total - before.total < after.busy - before.busy)
        return std::nullopt;
    return 100.0 * static_cast<double>(after.busy - before.busy) /
           static_cast<double>(after.total - before.total);
}

std::optional<double> ParseMemAvailableMb(std::string_view text)
{
    while (!text.empty())
    {
        std::string_view line = NextLine(text);
        if (!line.starts_with("MemAvailable:"))
            continue;
        // 13 is the length of "MemAvailable:".
        line.remove_prefix(13);
        std::uint64_t kb = 0;
        if (!ReadNumber(line, kb))
            return std::nullopt;
        return static_cast<double>(kb) / 1024.0;
    }
    return std::nullopt;
}

std::optional<double> ParseLoadAverage(std::string_view text)
{
    double load = 0;
    // std::from_chars also accepts "inf" and "nan" for a double, so a successful read is not
    // enough.
    if (!ReadNumber(text, load) || !std::isfinite(load) || load < 0)
        return std::nullopt;
    return load;
}

// Works on the bucket differences without building a histogram as CHistogram::Since does. The
// result is not narrowed to a minimum and maximum: three new samples of 1000 give 1004, the
// midpoint of their bucket, at any q.
double WindowPercentileUs(const CHistogram& now, const CHistogram& before, double q)
{
    if (now.Count() <= before.Count())
        return 0;
    const std::vector<std::uint64_t>& a = now.Counts();
    const std::vector<std::uint64_t>& b = before.Counts();
    const auto window = [&](std::size_t i) { return a[i] > b[i] ? a[i] - b[i] : 0; };
    // The total is summed from the same differences the search below walks through, so the rank
    // can be reached even if some bucket went down.
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        count += window(i);
    const auto rank =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        seen += window(i);
        if (seen >= rank)
            return BucketValue(static_cast<int>(i));
    }
    return 0;
}

void MachineSummary::Merge(const MachineSummary& other)
{
    if (other.samples == 0)
        return;
    // An empty summary is replaced whole: its memory minimum of 0 would otherwise win over the
    // real figure.
    if (samples == 0)
    {
        *this = other;
        return;
    }
    const double all = static_cast<double>(samples + other.samples);
    // Needs `samples` from before the addition below. 10 samples at 50 % and 30 at 90 % give (500
    // + 2700) / 40 = 80 %.
    cpuMean =
        (cpuMean * static_cast<double>(samples) + other.cpuMean * static_cast<double>(other.samples)) / all;
    samples += other.samples;
    cpuMax = std::max(cpuMax, other.cpuMax);
    busiestCoreMax = std::max(busiestCoreMax, other.busiestCoreMax);
    loadMax = std::max(loadMax, other.loadMax);
    memoryAvailableMinMb = std::min(memoryAvailableMinMb, other.memoryAvailableMinMb);
    tickLateMaxMs = std::max(tickLateMaxMs, other.tickLateMaxMs);
    saturatedSeconds += other.saturatedSeconds;
    saturatedCpuMax = std::max(saturatedCpuMax, other.saturatedCpuMax);
    saturatedLoopLagMaxMs = std::max(saturatedLoopLagMaxMs, other.saturatedLoopLagMaxMs);
}

std::string MachineSummary::Warning() const
{
    if (saturatedSeconds <= 0)
        return {};
    char text[256];
    std::snprintf(
        text, sizeof text,
        "the load machine was saturated for %.0f s (CPU up to %.0f %%, loop lag p99 up to %.1f ms): "
        "times measured then include the tester's own lateness",
        saturatedSeconds, saturatedCpuMax, saturatedLoopLagMaxMs);
    return text;
}

// Updates the run's figures with one sample, then the spell of saturation. `seconds` is the time
// the sample stands for and adds to the spell's length only.
void CMachineHealth::Add(const MachineSample& sample, double seconds)
{
    MachineSummary& s = m_summary;
    const bool first = s.samples++ == 0;
    if (sample.cpuKnown)
    {
        m_cpuSum += sample.cpuPercent;
        // Divides by the samples whose CPU was known, not by `samples`: the sampler's first
        // reading has no share and would pull the mean down.
        s.cpuMean = m_cpuSum / static_cast<double>(++m_cpuSamples);
        s.cpuMax = std::max(s.cpuMax, sample.cpuPercent);
        s.busiestCoreMax = std::max(s.busiestCoreMax, sample.busiestCorePercent);
    }
    s.loadMax = std::max(s.loadMax, sample.load);
    // The first sample sets the minimum, as the starting 0 would never be beaten.
    s.memoryAvailableMinMb =
        first ? sample.memoryAvailableMb : std::min(s.memoryAvailableMinMb, sample.memoryAvailableMb);
    s.tickLateMaxMs = std::max(s.tickLateMaxMs, sample.tickLateMs);

    if (!sample.Saturated())
    {
        // One sample below both limits ends the spell, and a spell still too short is forgotten.
        m_spellSeconds = m_spellCpuMax = m_spellLoopLagMaxMs = 0;
        return;
    }
    // Taken before this sample is added: it tells whether the spell's earlier seconds are in the
    // summary already. With one-second samples the first four add nothing, the fifth adds 5 and
    // the sixth adds 1, 6 in all.
    const bool counted = m_spellSeconds >= kSaturatedSpellSeconds;
    m_spellSeconds += seconds;
    m_spellCpuMax = std::max(m_spellCpuMax, sample.cpuPercent);
    m_spellLoopLagMaxMs = std::max(m_spellLoopLagMaxMs, sample.loopLagP99Ms);
    if (m_spellSeconds < kSaturatedSpellSeconds)
        return;
    // The spell is long enough: all of it counts, from its first second.
    s.saturatedSeconds += counted ? seconds : m_spellSeconds;
    s.saturatedCpuMax = std::max(s.saturatedCpuMax, m_spellCpuMax);
    s.saturatedLoopLagMaxMs = std::max(s.saturatedLoopLagMaxMs, m_spellLoopLagMaxMs);
}

MachineSample CMachineSampler::Sample(double tickLateMs, double loopLagP99Ms)
{
    MachineSample sample;
    sample.tickLateMs = tickLateMs;
    sample.loopLagP99Ms = loopLagP99Ms;
    std::vector<CpuTimes> cpus = ParseProcStat(ReadAll(m_strRoot + "/stat"));
    // Readings are compared entry by entry, so a changed number of CPU lines leaves the CPU
    // unknown for this call, as does the first call, when `m_last` is empty.
    if (!cpus.empty() && cpus.size() == m_last.size())
    {
        if (const std::optional<double> all = BusyPercent(m_last[0], cpus[0]))
        {
            sample.cpuKnown = true;
            sample.cpuPercent = *all;
            for (std::size_t i = 1; i < cpus.size(); ++i)
                sample.busiestCorePercent =
                    std::max(sample.busiestCorePercent, BusyPercent(m_last[i], cpus[i]).value_or(0));
        }
    }
    // Kept even when no share came out, so that the next call has a reading to compare with.
    m_last = std::move(cpus);
    sample.load = ParseLoadAverage(ReadAll(m_strRoot + "/loadavg")).value_or(0);
    sample.memoryAvailableMb = ParseMemAvailableMb(ReadAll(m_strRoot + "/meminfo")).value_or(0);
    return sample;
}
} // namespace Results
