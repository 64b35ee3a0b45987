#pragma once
// The run as one HTML file that opens offline in any browser: the settings, the summary tables, the
// threshold verdicts, charts over the whole run drawn as inline SVG, the failures with their example
// messages and the last mosaic embedded as a data: URI. Nothing is fetched when the file is viewed
// (no script at all, and a content security policy that allows only the embedded picture), and every
// text that came from outside (server messages, names, settings) is escaped.
//
// Charts, each a <figure class="chart" id="chart-NAME"> holding one <svg>, with its data drawn as
// elements of class "series" (lines and areas) or "bar": states (phones by state, stacked), updates
// (updates per second), appconfig, connect_to_screen and update (p50/p95/p99 over time), histogram
// (connect_to_screen's distribution at the end), failures (failures by cause at the end) and
// failures-over-time (each cause's count over the run), machine-cpu and loop-lag (the tester's
// machine each second).
#include "common/results/RunHistory.h"
#include "common/results/outputs/Output.h"

#include <string>
#include <utility>
#include <vector>

namespace Results
{
// --report FILE.html; "Report written to FILE" on standard output once it is.
class CHtmlReport : public IOutput
{
public:
    // `history` is the run's, one point a second; empty for a merge, whose report has no charts over
    // time.
    CHtmlReport(std::string path, const CRunHistory& history) : m_strPath(std::move(path)), m_history(history)
    {
    }

    // A setting the run was made with, shown in the settings table as given.
    void AddSetting(std::string name, std::string value)
    {
        m_settings.emplace_back(std::move(name), std::move(value));
    }
    // The PNG file bytes of the last mosaic; without one the report says there is none.
    void SetMosaicPng(std::string pngBytes) { m_strMosaicPng = std::move(pngBytes); }

    std::string Render(const CRunSummary& summary) const;
    // What goes inside <body>: the headings, tables and charts. `live`: the run still lasts, so the
    // verdict line says so and the mosaic is left to the page that shows it live.
    std::string RenderBody(const CRunSummary& summary, bool live = false) const;
    // The style sheet every page of a run shares.
    static const char* Style();
    OutputResult Write(const CRunSummary& summary) override;

private:
    std::string m_strPath;
    const CRunHistory& m_history;
    std::vector<std::pair<std::string, std::string>> m_settings;
    std::string m_strMosaicPng;
};

// Text made safe for HTML content and attribute values.
std::string HtmlEscape(std::string_view text);
} // namespace Results
