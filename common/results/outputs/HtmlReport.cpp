/*
 * Turns a run's summary and its recorded history into one HTML page that carries its own CSS, SVG
 * charts and mosaic picture. Write renders the page to a string and hands it to the atomic file
 * writer; Render puts the document shell around RenderBody, which can also give the bare body of a
 * run still going on. Tables read the summary while the charts over time read m_history, so both
 * have to describe the same run. Chart builders sample the history, let CPlot scale data to
 * drawing units and pass finished SVG to Figure. Markup is made by joining strings, so free text
 * goes through HtmlEscape at the point where it is joined in.
 */
#include "common/results/outputs/HtmlReport.h"

#include "common/results/outputs/AtomicFile.h"
#include "common/results/outputs/TableOutput.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace Results
{
namespace
{
// The drawing area of every chart, in SVG user units (CSS pixels at 100 %).
constexpr double kChartWidth = 760;
constexpr double kChartHeight = 260;
// The 64 units left of the plot hold the y tick labels, which end 6 units before the axis, and the
// rotated axis label at x 14.
constexpr double kPlotLeft = 64;
// Legend puts its swatches at 616 and its names at 634, which leaves 126 units for a name before
// the chart's right edge at 760.
constexpr double kPlotRight = 600; // the legend lies to the right
constexpr double kPlotTop = 16;
// The 36 units below the plot hold the x tick labels (baseline 240) and the axis label (baseline
// 256), so moving this or kChartHeight moves them too.
constexpr double kPlotBottom = 224;
// More points than a chart has pixels across only make the file larger.
constexpr std::size_t kMaxChartPoints = 540;
// Bars of the connect_to_screen histogram.
constexpr int kHistogramBins = 30;

// The format must hold exactly one conversion for a double. snprintf ends the text within the 64
// bytes, so a longer result is cut rather than written past the buffer.
std::string Format(const char* format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// A coordinate: one decimal is finer than any screen shows.
std::string Coord(double v)
{
    return Format("%.1f", v);
}

// A value for people: milliseconds and rates with three significant digits, counts whole.
std::string Number(double v)
{
    // Whole values come first so that 5 prints as "5" and not "5.00". Larger whole values fall to
    // the next branch, which uses the same format.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        return Format("%.0f", v);
    if (std::fabs(v) >= 100)
        return Format("%.0f", v);
    // The decimals shrink as the value grows: 1.234 gives "1.23", 12.34 gives "12.3" and 123.4
    // gives "123". Values below 1 keep two decimals, so 0.004 shows as "0.00".
    if (std::fabs(v) >= 10)
        return Format("%.1f", v);
    return Format("%.2f", v);
}

// Takes microseconds, the unit the histograms report: 12345 becomes 12.345 and prints as "12.3".
std::string Milliseconds(double us)
{
    return Number(us / 1000.0);
}

// Formats milliseconds since the Unix epoch as UTC, so the report reads the same in any time zone:
// 1500 gives "1970-01-01 00:00:01.500 UTC".
std::string WallTime(std::int64_t ms)
{
    // Zero or less stands for a time that was not recorded. Returning here also keeps the
    // remainder used for the milliseconds below from being negative.
    if (ms <= 0)
        return "-";
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    // The tm structure counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return buffer;
}

// A tick step of 1, 2 or 5 times a power of ten, giving about `ticks` ticks over `span`.
double NiceStep(double span, int ticks)
{
    // The logarithm below needs a positive span.
    if (span <= 0)
        return 1;
    const double raw = span / ticks;
    // The magnitude is the power of ten at or below the raw step, which leaves a fraction from 1
    // to just under 10. For a span of 600 and 8 ticks the raw step is 75, the magnitude 10 and the
    // fraction 7.5.
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / magnitude;
    // The fraction is rounded up, never down, so the step does not fall below the raw one and the
    // ticks do not crowd: 7.5 becomes 10 and the step 100, while a raw step of 4.6 becomes 5.
    const double nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
    return nice * magnitude;
}

// The indices of the points a chart draws: all of them, or an even spread with the last one.
std::vector<std::size_t> ChartIndices(std::size_t count)
{
    return SampledIndices(count, kMaxChartPoints);
}

// One line of a chart. LineChart joins the points in the order they are stored, so they have to be
// added in order of x.
struct Series
{
    std::string name;
    // Goes into the SVG as it stands, so it must be a colour that SVG accepts.
    std::string colour;
    std::vector<std::pair<double, double>> points; // (x, y) in data units
};

// Maps data to the plot area and draws the frame around it: axes, ticks, grid and labels.
class CPlot
{
public:
    // Both axes start at 0. A maximum of 0 or less is replaced by 1, so that X and Y never divide
    // by zero when the data is all zeros.
    CPlot(double xMax, double yMax, std::string xLabel, std::string yLabel)
        : m_xMax(xMax > 0 ? xMax : 1), m_yStep(NiceStep(yMax > 0 ? yMax : 1, 5)),
          m_strXLabel(std::move(xLabel)), m_strYLabel(std::move(yLabel))
    {
        // Rounds the top up to a whole step so that the highest grid line closes the plot: a
        // maximum of 23 gives a step of 5 and a top of 25. The x axis is not rounded and ends at
        // the last data point.
        m_yMax = std::ceil((yMax > 0 ? yMax : 1) / m_yStep) * m_yStep;
    }

    // With an x maximum of 600, the value 300 lands at 64 + 0.5 * 536 = 332. Nothing is clamped,
    // so a value beyond the maximum is drawn outside the plot.
    double X(double x) const { return kPlotLeft + x / m_xMax * (kPlotRight - kPlotLeft); }
    // SVG y grows downwards, so the value is taken off the bottom edge: 12.5 of 25 lands at 224 -
    // 0.5 * 208 = 120.
    double Y(double y) const { return kPlotBottom - y / m_yMax * (kPlotBottom - kPlotTop); }

    // Returns the SVG that belongs before the data: later elements are painted over earlier ones,
    // so the callers append their lines, areas or bars to it and the grid stays behind them.
    std::string Frame(bool xTicks = true) const
    {
        std::string svg;
        // Adding the step again and again gathers rounding errors. Half a step of slack keeps the
        // top line from being lost and is too little to let in another one.
        for (double y = 0; y <= m_yMax + m_yStep / 2; y += m_yStep)
        {
            svg += "<line class=\"grid\" x1=\"" + Coord(kPlotLeft) + "\" x2=\"" + Coord(kPlotRight) +
                   "\" y1=\"" + Coord(Y(y)) + "\" y2=\"" + Coord(Y(y)) + "\"/>";
            svg += "<text class=\"tick\" text-anchor=\"end\" x=\"" + Coord(kPlotLeft - 6) + "\" y=\"" +
                   Coord(Y(y) + 4) + "\">" + Number(y) + "</text>";
        }
        if (xTicks)
        {
            const double step = NiceStep(m_xMax, 8);
            // The slack is much smaller than for y, because the axis may end between two ticks and
            // half a step could then put a label to the right of the plot.
            for (double x = 0; x <= m_xMax + step / 1000; x += step)
                svg += "<text class=\"tick\" text-anchor=\"middle\" x=\"" + Coord(X(x)) + "\" y=\"" +
                       Coord(kPlotBottom + 16) + "\">" + Number(x) + "</text>";
        }
        svg += "<line class=\"axis\" x1=\"" + Coord(kPlotLeft) + "\" x2=\"" + Coord(kPlotRight) + "\" y1=\"" +
               Coord(kPlotBottom) + "\" y2=\"" + Coord(kPlotBottom) + "\"/>";
        svg += "<line class=\"axis\" x1=\"" + Coord(kPlotLeft) + "\" x2=\"" + Coord(kPlotLeft) + "\" y1=\"" +
               Coord(kPlotTop) + "\" y2=\"" + Coord(kPlotBottom) + "\"/>";
        svg += "<text class=\"label\" text-anchor=\"middle\" x=\"" + Coord((kPlotLeft + kPlotRight) / 2) +
               "\" y=\"" + Coord(kChartHeight - 4) + "\">" + HtmlEscape(m_strXLabel) + "</text>";
        svg += "<text class=\"label\" text-anchor=\"middle\" transform=\"translate(14 " +
               Coord((kPlotTop + kPlotBottom) / 2) + ") rotate(-90)\">" + HtmlEscape(m_strYLabel) + "</text>";
        return svg;
    }

private:
    double m_xMax;
    double m_yStep;
    double m_yMax = 1;
    std::string m_strXLabel;
    std::string m_strYLabel;
};

// Takes (name, colour) pairs and stacks them downwards, 18 units apart, in the order given. The
// names are escaped here, so callers pass them raw.
std::string Legend(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string svg;
    double y = kPlotTop + 4;
    for (const auto& [name, colour] : entries)
    {
        svg += "<rect x=\"" + Coord(kPlotRight + 16) + "\" y=\"" + Coord(y) +
               "\" width=\"12\" height=\"12\" fill=\"" + colour + "\"/>";
        svg += "<text class=\"legend\" x=\"" + Coord(kPlotRight + 34) + "\" y=\"" + Coord(y + 10) + "\">" +
               HtmlEscape(name) + "</text>";
        y += 18;
    }
    return svg;
}

// The common wrapper of the charts. The title is escaped here, but the body must be finished SVG
// and the id must already fit an HTML attribute. The points count is only published in data-points
// and does not affect the drawing.
std::string Figure(const std::string& id, const std::string& title, const std::string& body,
                   std::size_t points)
{
    return "<figure class=\"chart\" id=\"chart-" + id + "\" data-points=\"" + std::to_string(points) +
           "\"><figcaption>" + HtmlEscape(title) + "</figcaption><svg viewBox=\"0 0 " + Coord(kChartWidth) +
           " " + Coord(kChartHeight) + "\" width=\"" + Coord(kChartWidth) + "\" height=\"" +
           Coord(kChartHeight) + "\" role=\"img\" aria-label=\"" + HtmlEscape(title) + "\">" + body +
           "</svg></figure>\n";
}

// Keeps the figure's id and size and sets data-points to 0, so the chart keeps its place in the
// page and can be told from one with data.
std::string NoData(const std::string& id, const std::string& title)
{
    const std::string body = "<text class=\"empty\" text-anchor=\"middle\" x=\"" + Coord(kChartWidth / 2) +
                             "\" y=\"" + Coord(kChartHeight / 2) + "\">no data in this run</text>";
    return Figure(id, title, body, 0);
}

// Draws the series on shared axes, so they must have the same unit. They may differ in length, and
// one without points is left out of both the drawing and the legend.
std::string LineChart(const std::string& id, const std::string& title, const std::string& yLabel,
                      const std::vector<Series>& series)
{
    // The maxima start from 0, so a chart of zeros still gets its axes from CPlot's fallback of 1.
    double xMax = 0;
    double yMax = 0;
    std::size_t points = 0;
    for (const Series& s : series)
    {
        for (const auto& [x, y] : s.points)
        {
            xMax = std::max(xMax, x);
            yMax = std::max(yMax, y);
        }
        points += s.points.size();
    }
    if (points == 0)
        return NoData(id, title);
    const CPlot plot(xMax, yMax, "elapsed seconds", yLabel);
    std::string body = plot.Frame();
    std::vector<std::pair<std::string, std::string>> legend;
    for (const Series& s : series)
    {
        if (s.points.empty())
            continue;
        std::string d;
        // The first point starts the path with a move and each later one adds a line to it, so a
        // gap in the samples is bridged by a straight line.
        for (const auto& [x, y] : s.points)
            d += (d.empty() ? "M" : " L") + Coord(plot.X(x)) + "," + Coord(plot.Y(y));
        // A single point still shows, as a dot.
        if (s.points.size() == 1)
            d += " h0.1";
        body += "<path class=\"series line\" data-name=\"" + HtmlEscape(s.name) + "\" d=\"" + d +
                "\" stroke=\"" + s.colour + "\"/>";
        legend.emplace_back(s.name, s.colour);
    }
    return Figure(id, title, body + Legend(legend), points);
}

// Draws stacked areas. One pass finds the highest total of phones, which scales the y axis; the
// next lays one band per state on the sum of the bands before it.
std::string StatesChart(const CRunHistory& history)
{
    const std::string title = "Phones by state";
    const std::vector<HistoryPoint>& all = history.Points();
    const std::vector<std::size_t> indices = ChartIndices(all.size());
    if (indices.empty())
        return NoData("states", title);
    double xMax = 0;
    double yMax = 0;
    for (std::size_t i : indices)
    {
        xMax = std::max(xMax, all[i].elapsedSeconds);
        double total = 0;
        // The top of the stack is the sum over the states at one point, not the largest single
        // state, so the sum is what has to fit on the axis.
        for (std::uint64_t n : all[i].states)
            total += static_cast<double>(n);
        yMax = std::max(yMax, total);
    }
    const CPlot plot(xMax, yMax, "elapsed seconds", "phones");
    std::string body = plot.Frame();
    std::vector<std::pair<std::string, std::string>> legend;
    // Each state's band lies on the states before it.
    std::vector<double> below(indices.size(), 0.0);
    // The order of the PhoneState values is the order of the bands from the bottom up. It also
    // indexes states, kStateColours and NameOf, so these have to agree.
    for (std::size_t s = 0; s < kStateCount; ++s)
    {
        bool any = false;
        for (std::size_t i : indices)
            any = any || all[i].states[s] > 0;
        // A state with no phones at the sampled points gets neither band nor legend entry.
        // Skipping it leaves `below` as it is, which is right because its height would be zero.
        if (!any)
            continue;
        // The band's upper edge is its lower edge plus this state's count. With 3 and 3 below and
        // counts of 2 and 4, the upper edge is 5 and 7.
        std::vector<double> above(below);
        for (std::size_t k = 0; k < indices.size(); ++k)
            above[k] += static_cast<double>(all[indices[k]].states[s]);
        std::string d;
        for (std::size_t k = 0; k < indices.size(); ++k)
            d += (d.empty() ? "M" : " L") + Coord(plot.X(all[indices[k]].elapsedSeconds)) + "," +
                 Coord(plot.Y(above[k]));
        // The outline runs left to right along the upper edge and then back along the lower one,
        // so closing the path encloses just the band. The decrement inside the condition lets the
        // unsigned index reach 0 without wrapping round.
        for (std::size_t k = indices.size(); k-- > 0;)
            d += " L" + Coord(plot.X(all[indices[k]].elapsedSeconds)) + "," + Coord(plot.Y(below[k]));
        d += " Z";
        const std::string name(NameOf(static_cast<PhoneState>(s)));
        body += "<path class=\"series area\" data-name=\"" + name + "\" d=\"" + d + "\" fill=\"" +
                kStateColours[s] + "\"/>";
        legend.emplace_back(name, kStateColours[s]);
        // This band's upper edge becomes the next one's lower edge, so it has to come after the
        // path that still reads the old `below`.
        below = std::move(above);
    }
    return Figure("states", title, body + Legend(legend), indices.size());
}

std::string UpdatesChart(const CRunHistory& history)
{
    Series rate{"updates/s", "#1e88e5", {}};
    for (std::size_t i : ChartIndices(history.Points().size()))
    {
        const HistoryPoint& p = history.Points()[i];
        rate.points.emplace_back(p.elapsedSeconds, p.updatesPerSecond);
    }
    return LineChart("updates", "Updates per second", "updates per second", {rate});
}

// A phase's or step's p50, p95 and p99 over time; `of` gives them at a point (nullptr: none yet).
template <typename Of>
std::string PercentilesChart(const CRunHistory& history, const std::string& id, const std::string& name,
                             Of of)
{
    std::vector<Series> series;
    // The code below fills series 0, 1 and 2 with p50, p95 and p99, so kPercentileNames and
    // kPercentileColours must hold them in that order.
    for (std::size_t q = 0; q < kPercentileNames.size(); ++q)
        series.push_back({kPercentileNames[q], kPercentileColours[q], {}});
    for (std::size_t i : ChartIndices(history.Points().size()))
    {
        const HistoryPoint& p = history.Points()[i];
        const PhasePercentiles* phases = of(p);
        // A point without samples is skipped instead of drawn as 0 ms, so the lines begin at the
        // first point that has a measurement.
        if (!phases || phases->count == 0)
            continue;
        series[0].points.emplace_back(p.elapsedSeconds, phases->p50Ms);
        series[1].points.emplace_back(p.elapsedSeconds, phases->p95Ms);
        series[2].points.emplace_back(p.elapsedSeconds, phases->p99Ms);
    }
    return LineChart(id, name + ": p50, p95 and p99 so far", "milliseconds", series);
}

std::string PercentilesChart(const CRunHistory& history, Phase phase)
{
    const std::string name(NameOf(phase));
    // The phase's name serves both as the chart's id and in its title. The lambda returns a
    // pointer into the history point, which outlives the call.
    return PercentilesChart(history, name, name,
                            [phase](const HistoryPoint& p) { return &p.phases[Index(phase)]; });
}

// A phase's p50, p95 and p99 within each window of the run, drawn at the window's end; none when no
// window of the run has a sample of it.
std::string WindowChart(const CRunHistory& history, Phase phase)
{
    std::vector<Series> series;
    for (std::size_t q = 0; q < kPercentileNames.size(); ++q)
        series.push_back({kPercentileNames[q], kPercentileColours[q], {}});
    for (std::size_t i : ChartIndices(history.Windows().size()))
    {
        const WindowPoint& w = history.Windows()[i];
        const PhasePercentiles& phases = w.phases[Index(phase)];
        if (phases.count == 0)
            continue;
        series[0].points.emplace_back(w.endSeconds, phases.p50Ms);
        series[1].points.emplace_back(w.endSeconds, phases.p95Ms);
        series[2].points.emplace_back(w.endSeconds, phases.p99Ms);
    }
    // The three series are filled together, so the first answers for all of them. An empty string,
    // not a NoData figure, is returned because RenderBody asks for every phase and would otherwise
    // show a row of empty charts.
    if (series[0].points.empty())
        return {};
    const std::string name(NameOf(phase));
    return LineChart(name + "-window",
                     name + ": p50, p95 and p99 of each " + std::to_string(static_cast<int>(kWindowSeconds)) +
                         " s window",
                     "milliseconds", series);
}

// A step's chart goes by its place (its name is the script's text, not an element id).
std::string StepChart(const CRunHistory& history, const std::string& step, std::size_t place)
{
    // Places count from 1 in the id, so the first step gets "chart-step-1". The lambda may hold
    // the step by reference because it is used only during this call.
    return PercentilesChart(history, "step-" + std::to_string(place + 1), StepPhaseName(step),
                            [&step](const HistoryPoint& p) -> const PhasePercentiles*
                            {
                                const auto found = p.steps.find(step);
                                // A history point taken before the step's first sample may have no
                                // entry for it; nullptr makes PercentilesChart skip that point.
                                return found == p.steps.end() ? nullptr : &found->second;
                            });
}

// Vertical bars over a range of values: the histogram.
std::string HistogramChart(const CHistogram& histogram)
{
    const std::string title = "connect_to_screen: how the phones spread (at the end)";
    if (histogram.Count() == 0)
        return NoData("histogram", title);
    const HistogramBins binned = LinearBins(histogram, kHistogramBins);
    const std::vector<std::uint64_t>& bins = binned.counts;
    const double lowUs = binned.lowUs;
    const double width = binned.widthUs;
    const double yMax = static_cast<double>(*std::max_element(bins.begin(), bins.end()));
    // The plot's x axis runs from 0 to the width of the bins together, and the axis label tells
    // where 0 lies. With a low of 20000 us and bins of 1000 us it spans 30 ms "from 20", so the
    // tick 10 means 30 ms.
    const double lowMs = lowUs / 1000.0;
    const double spanMs = width * kHistogramBins / 1000.0;
    const CPlot plot(spanMs, yMax, "milliseconds (from " + Number(lowMs) + ")", "phones");
    std::string body = plot.Frame();
    // The bins fill the whole plot width, so a bar's place follows from its number without calling
    // X. Each gets 536 / 30, about 17.9 units, less one unit on either side as a gap.
    const double barWidth = (kPlotRight - kPlotLeft) / kHistogramBins;
    std::size_t drawn = 0;
    for (int bin = 0; bin < kHistogramBins; ++bin)
    {
        const double n = static_cast<double>(bins[static_cast<std::size_t>(bin)]);
        if (n == 0)
            continue;
        const double top = plot.Y(n);
        // The bar hangs from its top edge, so its height is the distance down to the plot's
        // bottom. The tooltip shows real values, not shifted ones: with the low at 20 ms and bins
        // of 1 ms, bin 4 reads "24 to 25 ms".
        body += "<rect class=\"bar\" x=\"" + Coord(kPlotLeft + bin * barWidth + 1) + "\" y=\"" + Coord(top) +
                "\" width=\"" + Coord(barWidth - 2) + "\" height=\"" + Coord(kPlotBottom - top) +
                "\" fill=\"#43a047\"><title>" + Number(lowMs + bin * width / 1000.0) + " to " +
                Number(lowMs + (bin + 1) * width / 1000.0) + " ms: " + Number(n) + "</title></rect>";
        ++drawn;
    }
    return Figure("histogram", title, body, drawn);
}

// Horizontal bars, one per cause.
std::string FailuresChart(const CRunSummary& summary)
{
    const std::string title = "Failures by cause";
    std::map<std::string, std::uint64_t> byCause;
    // Entries that differ only in phase, for instance, share a cause name, so their counts are
    // added into one bar. The map also puts the bars in the order of their names.
    for (const FailureCount& failure : summary.failures)
        byCause[CauseName(failure.cause)] += failure.count;
    if (byCause.empty())
        return NoData("failures", title);
    std::uint64_t most = 0;
    for (const auto& [cause, n] : byCause)
        most = std::max(most, n);
    // Up to 7 causes get rows of 28 units. From 8 on, the 208 units of height are divided among
    // them, so 8 rows are 26 units each and the chart never grows.
    const double rowHeight = std::min(28.0, (kPlotBottom - kPlotTop) / static_cast<double>(byCause.size()));
    const double left = 150;
    const double right = kChartWidth - 80;
    std::string body;
    double y = kPlotTop;
    for (const auto& [cause, n] : byCause)
    {
        // The longest bar takes 530 units and the others are in proportion, so 250 of 1000 gives
        // 132.5. The minimum of 2 keeps a rare cause visible: 1 of 1000 would be about half a
        // unit.
        const double length =
            std::max(2.0, (right - left) * static_cast<double>(n) / static_cast<double>(most));
        body += "<text class=\"tick\" text-anchor=\"end\" x=\"" + Coord(left - 8) + "\" y=\"" +
                Coord(y + rowHeight * 0.65) + "\">" + HtmlEscape(cause) + "</text>";
        body += "<rect class=\"bar\" x=\"" + Coord(left) + "\" y=\"" + Coord(y + 2) + "\" width=\"" +
                Coord(length) + "\" height=\"" + Coord(rowHeight - 4) + "\" fill=\"#e53935\"/>";
        body += "<text class=\"tick\" x=\"" + Coord(left + length + 6) + "\" y=\"" +
                Coord(y + rowHeight * 0.65) + "\">" + std::to_string(n) + "</text>";
        y += rowHeight;
    }
    return Figure("failures", title, body, byCause.size());
}

// One line per cause: how its count grew over the run.
std::string FailuresOverTimeChart(const CRunHistory& history)
{
    constexpr std::array<const char*, 6> kColours = {"#e53935", "#8e24aa", "#fb8c00",
                                                     "#3949ab", "#6d4c41", "#00897b"};
    std::map<std::string, Series> byCause;
    const std::vector<std::size_t> indices = ChartIndices(history.Points().size());
    // Finds the causes first, because the pass below has to give each of them a value at every
    // sampled point, including those before it appeared.
    for (std::size_t i : indices)
    {
        for (const auto& [cause, n] : history.Points()[i].failuresByCause)
            byCause.try_emplace(cause, Series{cause, kColours[byCause.size() % kColours.size()], {}});
    }
    // A cause counts 0 at the points before its first failure.
    for (std::size_t i : indices)
    {
        const HistoryPoint& p = history.Points()[i];
        for (auto& [cause, series] : byCause)
        {
            const auto found = p.failuresByCause.find(cause);
            series.points.emplace_back(p.elapsedSeconds, found == p.failuresByCause.end()
                                                             ? 0.0
                                                             : static_cast<double>(found->second));
        }
    }
    std::vector<Series> series;
    for (auto& [cause, s] : byCause)
        series.push_back(std::move(s));
    return LineChart("failures-over-time", "Failures by cause over time", "failures so far", series);
}

// The tester's machine each second: CPU busy (all cores and the busiest) in %, and the phones' loop lag
// p99 with the tester's own tick lateness in ms.
std::string MachineCharts(const CRunHistory& history)
{
    Series cpu{"CPU %", "#e53935", {}}, core{"busiest core %", "#fb8c00", {}};
    Series loopLag{"loop_lag p99", "#7e57c2", {}}, tickLate{"tick late", "#455a64", {}};
    for (std::size_t i : ChartIndices(history.Points().size()))
    {
        const HistoryPoint& p = history.Points()[i];
        // The machine sample is optional. A point without one is left out, not drawn as zero.
        if (!p.machine)
            continue;
        // CPU figures can be unknown in a sample whose lag and lateness still count, so only the
        // CPU chart skips such a point.
        if (p.machine->cpuKnown)
        {
            cpu.points.emplace_back(p.elapsedSeconds, p.machine->cpuPercent);
            core.points.emplace_back(p.elapsedSeconds, p.machine->busiestCorePercent);
        }
        loopLag.points.emplace_back(p.elapsedSeconds, p.machine->loopLagP99Ms);
        tickLate.points.emplace_back(p.elapsedSeconds, p.machine->tickLateMs);
    }
    return LineChart("machine-cpu", "The tester's machine: CPU busy", "% busy", {cpu, core}) +
           LineChart("loop-lag",
                     "The tester's machine: phones' loop lag (p99 of each second) and tick lateness",
                     "milliseconds", {loopLag, tickLate});
}

// Turns the run's exit code into the sentence shown beside it. RenderBody gives the green style to
// 0 alone, so a new code needs a text here but is shown as a failure.
const char* VerdictText(int exitCode)
{
    switch (exitCode)
    {
    case 0:
        return "Passed: every phone reached the state it was asked for and every threshold held.";
    case 1:
        return "Failed: some phones did not reach the state they were asked for.";
    case 99:
        return "Failed: a threshold did not hold.";
    case 130:
        return "Interrupted.";
    default:
        return "Ended with an error.";
    }
}

// The cells are put in as ready HTML, so callers escape free text first. The cells carry no
// attributes, which is why rows with right-aligned numbers are written out by hand elsewhere.
std::string Row(std::initializer_list<std::string> cells, const char* cell = "td")
{
    std::string html = "<tr>";
    for (const std::string& text : cells)
        html += std::string("<") + cell + ">" + text + "</" + cell + ">";
    return html + "</tr>\n";
}

std::string MachineTable(const MachineSummary& m)
{
    // With no samples the means and extremes have nothing behind them, so a sentence takes the
    // table's place.
    if (m.samples == 0)
        return "<p>The machine was not measured.</p>\n";
    std::string html = "<table id=\"machine\">\n";
    html += Row({"CPU busy, mean", Number(m.cpuMean) + " %"});
    html += Row({"CPU busy, max", Number(m.cpuMax) + " %"});
    html += Row({"busiest core, max", Number(m.busiestCoreMax) + " %"});
    html += Row({"load average, max", Number(m.loadMax)});
    html += Row({"memory available, min", Number(m.memoryAvailableMinMb) + " MB"});
    html += Row({"tick late, max", Number(m.tickLateMaxMs) + " ms"});
    html += Row({"saturated", Number(m.saturatedSeconds) + " s"});
    return html + "</table>\n";
}

// The selectors match the class names written by the functions in this file, so a class has to be
// renamed in both places. Render embeds this text, and Style hands it out.
constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 24px; color: #212121; background: #ffffff; }
h1 { font-size: 22px; margin: 0 0 12px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #cfd8dc; }
table { border-collapse: collapse; margin: 4px 0; }
th, td { border: 1px solid #cfd8dc; padding: 3px 8px; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
th { background: #eceff1; }
.verdict { padding: 10px 14px; font-weight: bold; border-radius: 4px; display: inline-block; }
.pass { background: #e8f5e9; color: #1b5e20; border: 1px solid #43a047; }
.fail { background: #ffebee; color: #b71c1c; border: 1px solid #e53935; }
.warn { background: #fff8e1; color: #e65100; border: 1px solid #fb8c00; margin-left: 8px; }
.ok { color: #1b5e20; } .bad { color: #b71c1c; }
figure.chart { margin: 12px 0; }
figcaption { font-weight: bold; margin-bottom: 4px; }
svg .grid { stroke: #eceff1; } svg .axis { stroke: #607d8b; }
svg .tick, svg .legend { font-size: 11px; fill: #37474f; } svg .label { font-size: 12px; fill: #37474f; }
svg .line { fill: none; stroke-width: 2; } svg .area { stroke: none; }
svg .empty { font-size: 14px; fill: #90a4ae; }
.example { font-family: "DejaVu Sans Mono", monospace; white-space: pre-wrap; word-break: break-all; }
img.mosaic { max-width: 100%; image-rendering: pixelated; border: 1px solid #cfd8dc; }
)";
} // namespace

// Replaces the characters that could end text or a quoted attribute, so the result fits either
// place. Other bytes pass unchanged, which keeps UTF-8 whole since its multi-byte sequences
// contain no ASCII bytes. Apply it just once: a second pass would escape the ampersands of the
// first.
std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The policy in the head allows only inline styles and data: images, which are what the style
// element and the mosaic need. A script, web font or linked picture added to the body would be
// blocked until the policy is changed as well.
std::string CHtmlReport::Render(const CRunSummary& s) const
{
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // Whatever the file holds, a browser fetches nothing and runs nothing for it.
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
            "style-src 'unsafe-inline'\">\n";
    html += "<title>ORVA load test: " + HtmlEscape(s.run.server) + "</title>\n<style>" + kStyle +
            "</style></head>\n";
    return html + "<body>\n" + RenderBody(s) + "</body></html>\n";
}

// RenderBody's markup carries no stylesheet, so a page that embeds it needs this text for the same
// look.
const char* CHtmlReport::Style()
{
    return kStyle;
}

// Returns the body's content without the tags around it. When `live` is set, the verdict is
// replaced by a note that the run goes on, and the result ends before the mosaic.
std::string CHtmlReport::RenderBody(const CRunSummary& s, bool live) const
{
    std::string html;
    html += "<h1>ORVA load test against " + HtmlEscape(s.run.server) + "</h1>\n";
    if (live)
        html += "<p class=\"verdict\" id=\"verdict\">Running: no verdict until the run ends</p>\n";
    else
        html += std::string("<p class=\"verdict ") + (s.exitCode == 0 ? "pass" : "fail") +
                "\" id=\"verdict\">" + VerdictText(s.exitCode) + " (exit code " + std::to_string(s.exitCode) +
                ")</p>\n";
    if (const std::string warning = s.machine.Warning(); !warning.empty())
        html += "<p class=\"verdict warn\" id=\"machine-warning\">Warning: " + HtmlEscape(warning) + "</p>\n";

    html += "<h2>Settings</h2>\n<table id=\"settings\">\n";
    html += Row({"machine", HtmlEscape(s.run.name)});
    html += Row({"server", HtmlEscape(s.run.server)});
    html += Row({"phones asked for", std::to_string(s.run.copies)});
    html += Row({"set type", std::to_string(s.run.type)});
    html += Row({"started", WallTime(s.run.startedAtMs)});
    html += Row({"Connect set", s.run.connectAtMs > 0 ? WallTime(s.run.connectAtMs) : "never"});
    // The release row appears only for a run that something else released. It joins who released
    // it, when that was due and how many microseconds later Connect was set.
    if (!s.run.releaseBy.empty())
        html +=
            Row({"released by", HtmlEscape(s.run.releaseBy) + ", due " + WallTime(s.run.releaseAtMs) +
                                    ", Connect set " + std::to_string(s.run.releaseSkewUs) + " us later"});
    html += Row({"ended", WallTime(s.run.endedAtMs)});
    // A duration needs both times: the start must be recorded and the end must lie after it. A
    // start at 1000 and an end at 13500 give "12.5 s".
    if (s.run.endedAtMs > s.run.startedAtMs && s.run.startedAtMs > 0)
        html += Row(
            {"duration", Number(static_cast<double>(s.run.endedAtMs - s.run.startedAtMs) / 1000.0) + " s"});
    for (const auto& [name, value] : m_settings)
        html += Row({HtmlEscape(name), HtmlEscape(value)});
    html += "</table>\n";

    html += "<h2>Thresholds</h2>\n";
    if (s.thresholds.empty())
        html += "<p>No thresholds were set.</p>\n";
    else
    {
        html += "<table id=\"thresholds\">\n" + Row({"", "threshold", "measured"}, "th");
        // An unmeasured threshold shows its reason in place of a number, or "no samples" when no
        // reason was given.
        for (const ThresholdResult& t : s.thresholds)
            html += std::string("<tr><td class=\"") + (t.ok ? "ok\">&#10003;" : "bad\">&#10007;") +
                    "</td><td>" + HtmlEscape(t.expr) + "</td><td class=\"n\">" +
                    (t.measured ? Number(t.value) : HtmlEscape(t.why.empty() ? "no samples" : t.why)) +
                    "</td></tr>\n";
        html += "</table>\n";
    }

    html += "<h2>Phones</h2>\n<table id=\"phones\">\n" + Row({"state", "phones"}, "th");
    html += Row({"started", std::to_string(s.phonesStarted)});
    // The square before each name has the colour of that state's band in the chart, so this table
    // also works as its key, even for states the chart leaves out.
    for (std::size_t i = 0; i < kStateCount; ++i)
        html += "<tr><td><span style=\"color:" + std::string(kStateColours[i]) + "\">&#9632;</span> " +
                std::string(NameOf(static_cast<PhoneState>(i))) + "</td><td class=\"n\">" +
                std::to_string(s.states[i]) + "</td></tr>\n";
    html += "</table>\n";

    html += "<h2>Phases (milliseconds)</h2>\n<table id=\"phases\">\n" +
            Row({"phase", "count", "min", "p50", "p90", "p95", "p99", "max", "mean"}, "th");
    // Phases and script steps share one table, so both are first gathered as name and pointer. The
    // pointers refer to histograms inside the summary, which stays alive throughout; nothing is
    // copied but the names.
    std::vector<std::pair<std::string, const CHistogram*>> rows;
    for (std::size_t i = 0; i < kPhaseCount; ++i)
        rows.emplace_back(NameOf(static_cast<Phase>(i)), &s.phases[i]);
    for (const StepSummary& step : s.steps)
        rows.emplace_back(StepPhaseName(step.name), &step.histogram);
    for (const auto& [name, histogram] : rows)
    {
        const CHistogram& h = *histogram;
        const auto cell = [](const std::string& text) { return "<td class=\"n\">" + text + "</td>"; };
        html += "<tr><td>" + HtmlEscape(name) + "</td>" + cell(std::to_string(h.Count()));
        // The 7 columns spanned are those from min to mean. Adding a column means changing the
        // header, this number and the cells below together.
        if (h.Count() == 0)
            html += "<td colspan=\"7\">no samples</td>";
        else
            html += cell(Milliseconds(static_cast<double>(h.MinUs()))) +
                    cell(Milliseconds(h.PercentileUs(0.50))) + cell(Milliseconds(h.PercentileUs(0.90))) +
                    cell(Milliseconds(h.PercentileUs(0.95))) + cell(Milliseconds(h.PercentileUs(0.99))) +
                    cell(Milliseconds(static_cast<double>(h.MaxUs()))) + cell(Milliseconds(h.MeanUs()));
        html += "</tr>\n";
    }
    html += "</table>\n<p>Updates: " + std::to_string(s.updates) + " (" + Number(s.updatesPerSecond) +
            " per second)</p>\n";
    // The line is left out for a run that had neither steps nor iterations, where it would only
    // say 0.
    if (!s.steps.empty() || s.iterations != 0)
        html += "<p id=\"iterations\">Iterations: " + std::to_string(s.iterations) + " (" +
                std::to_string(s.iterationsFailed) + " failed)</p>\n";
    if (!s.checks.empty())
    {
        html += "<h2>Checks</h2>\n<table id=\"checks\">\n" + Row({"check", "passed", "failed"}, "th");
        for (const CheckSummary& check : s.checks)
            html += "<tr><td>" + HtmlEscape(check.name) + "</td><td class=\"n\">" +
                    std::to_string(check.passed) + "</td><td class=\"n\">" + std::to_string(check.failed) +
                    "</td></tr>\n";
        html += "</table>\n";
    }

    html += "<h2>The tester's machine</h2>\n" + MachineTable(s.machine);

    html += "<h2>Charts</h2>\n";
    html += StatesChart(m_history);
    html += UpdatesChart(m_history);
    // These phases get a chart even without data, while the window charts below cover all phases
    // and drop those without samples.
    for (const Phase phase : {Phase::AppConfig, Phase::ConnectToScreen, Phase::Update})
        html += PercentilesChart(m_history, phase);
    for (std::size_t p = 0; p < kPhaseCount; ++p)
        html += WindowChart(m_history, static_cast<Phase>(p));
    for (std::size_t i = 0; i < s.steps.size(); ++i)
        html += StepChart(m_history, s.steps[i].name, i);
    // The histogram and the failure bars come from the summary's totals, so unlike their
    // neighbours they do not depend on the sampled history.
    html += HistogramChart(s.phases[Index(Phase::ConnectToScreen)]);
    html += FailuresChart(s);
    html += FailuresOverTimeChart(m_history);
    html += MachineCharts(m_history);

    html += "<h2>Failures</h2>\n";
    if (s.failures.empty())
        html += "<p>No failures.</p>\n";
    else
    {
        html +=
            "<table id=\"failure-list\">\n" + Row({"phase", "cause", "attempts", "phones", "example"}, "th");
        for (const FailureCount& f : s.failures)
            html += "<tr><td>" + HtmlEscape(PhaseNameOf(f)) + "</td><td>" + HtmlEscape(CauseName(f.cause)) +
                    "</td><td class=\"n\">" + std::to_string(f.count) + "</td><td class=\"n\">" +
                    std::to_string(f.phones) + "</td><td class=\"example\">" + HtmlEscape(f.example) +
                    "</td></tr>\n";
        html += "</table>\n";
    }
    html += "<p id=\"failure-total\">" + HtmlEscape(FailuresLine(s)) + "</p>\n";

    // The mosaic shows the screens at the end of the run, so a body made while the run lasts stops
    // here.
    if (live)
        return html;
    html += "<h2>Mosaic</h2>\n";
    if (m_strMosaicPng.empty())
        html += "<p>No mosaic was taken in this run.</p>\n";
    else
    {
        // fromRawData wraps the string's bytes without copying them, so the string must outlive
        // the wrapper. It does: toBase64 makes a new array within the same expression.
        const QByteArray base64 =
            QByteArray::fromRawData(m_strMosaicPng.data(), static_cast<qsizetype>(m_strMosaicPng.size()))
                .toBase64();
        html += "<img class=\"mosaic\" id=\"mosaic\" alt=\"every phone's screen at the end of the run\" "
                "src=\"data:image/png;base64," +
                base64.toStdString() + "\">\n";
    }
    return html;
}

// The whole page is rendered before the file is touched. On failure nothing is printed here and
// the result carries the error to the caller.
OutputResult CHtmlReport::Write(const CRunSummary& summary)
{
    const OutputResult result{WriteFileAtomically(m_strPath, Render(summary))};
    if (result.Ok())
    {
        std::printf("Report written to %s\n", m_strPath.c_str());
        // When stdout is a pipe or a file it is buffered, and without the flush the message could
        // appear much later.
        std::fflush(stdout);
    }
    return result;
}
} // namespace Results
