/*
 * Serves a run that is still going as a web page that keeps itself current. Start opens the server
 * with the script and a placeholder page; Update then renders the summary into an HTML body and
 * publishes it twice, in the JSON snapshot the script polls and in the whole page a new visitor
 * gets. Both carry one sequence number, so the script can tell whether its page is behind. The
 * mosaic is renewed at its own slower pace under a separate version number. Script and Page share
 * element ids and data attributes, so they have to change together.
 */
#include "tester/LiveWebPage.h"

#include "common/results/MetricsServer.h"
#include "common/results/Thresholds.h"
#include "common/results/outputs/HtmlReport.h"
#include "common/results/outputs/JsonOutput.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace Tester
{
namespace
{
// Scripts only from this server, requests only to it, pictures from it or inline: nothing else.
constexpr const char* kPolicy = "default-src 'none'; script-src 'self'; connect-src 'self'; "
                                "img-src 'self' data:; style-src 'unsafe-inline'";

// Added after the report's own style. The class names are the ones the script puts on the status
// line: plain "live", "live lost" after a failed read, "live ended" once the run is done.
constexpr const char* kPageStyle = R"(
p.live { color: #37474f; } p.live.lost { color: #b71c1c; } p.live.ended { color: #1b5e20; }
)";

// Once a second: the snapshot, put in place when it is newer than the one shown. A failed read keeps
// the figures shown and says so; the next second tries again.
constexpr const char* kScript = R"("use strict";
(function () {
  const body = document.body;
  const status = document.getElementById("live-status");
  const state = document.getElementById("live-state");
  const elapsed = document.getElementById("live-elapsed");
  const report = document.getElementById("report");
  const mosaic = document.getElementById("live-mosaic");
  const noMosaic = document.getElementById("live-no-mosaic");
  async function refresh() {
    try {
      const answer = await fetch("/report.json", { cache: "no-store" });
      if (!answer.ok) throw new Error("HTTP " + answer.status);
      const snapshot = await answer.json();
      if (String(snapshot.seq) !== body.dataset.seq) {
        report.innerHTML = snapshot.html;
        elapsed.textContent = snapshot.elapsed_s.toFixed(0);
        body.dataset.seq = String(snapshot.seq);
      }
      if (snapshot.mosaic > 0 && String(snapshot.mosaic) !== mosaic.dataset.version) {
        mosaic.src = "/mosaic.png?v=" + snapshot.mosaic;
        mosaic.dataset.version = String(snapshot.mosaic);
        mosaic.hidden = false;
        noMosaic.hidden = true;
      }
      status.className = snapshot.done ? "live ended" : "live";
      state.textContent = snapshot.done ? "The run has ended" : "Live";
      if (snapshot.done) return;
    } catch (error) {
      status.className = "live lost";
      state.textContent = "The tester cannot be reached (" + error.message + "); the last figures stay";
    }
    setTimeout(refresh, 1000);
  }
  setTimeout(refresh, 1000);
})();
)";

// Builds the page with the figures already in it, so it reads properly before the first poll.
// bodyHtml goes in as markup, unescaped, while the server's name in the title is escaped.
std::string Page(const std::string& bodyHtml, const Results::CRunSummary& summary, std::uint64_t seq,
                 double elapsedSeconds, int mosaicVersion)
{
    const std::string version = std::to_string(mosaicVersion);
    char elapsed[32];
    // Rounded to whole seconds, as the script's toFixed(0) does, so the text keeps its form when
    // the script takes over.
    std::snprintf(elapsed, sizeof elapsed, "%.0f", elapsedSeconds);
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    html += std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + kPolicy + "\">\n";
    // No favicon to ask for.
    html += "<link rel=\"icon\" href=\"data:,\">\n";
    html += "<title>ORVA load test, live: " + Results::HtmlEscape(summary.run.server) + "</title>\n<style>" +
            Results::CHtmlReport::Style() + kPageStyle + "</style></head>\n";
    // The script compares this with the snapshot's seq and leaves the report alone while they are
    // equal.
    html += "<body data-seq=\"" + std::to_string(seq) + "\">\n";
    // The page says "Live" even when the run is over; the script's first poll, a second after
    // loading, then sets the ended text and stops polling.
    html += "<p class=\"live\" id=\"live-status\"><span id=\"live-state\">Live</span>: <span "
            "id=\"live-elapsed\">" +
            std::string(elapsed) + "</span> s into the run, refreshed every second</p>\n";
    html += "<div id=\"report\">" + bodyHtml + "</div>\n<h2>Mosaic</h2>\n";
    // The note and the picture take turns: at version 0 the note shows and the image is hidden
    // without a src, and from version 1 on it is the other way round. The script makes the same
    // switch in a page loaded before the first mosaic.
    html += std::string("<p id=\"live-no-mosaic\"") + (mosaicVersion > 0 ? " hidden" : "") +
            ">No mosaic yet.</p>\n";
    // The version in the query gives every new mosaic an address of its own, "/mosaic.png?v=3"
    // after "?v=2", which is what makes the browser load it again.
    html += "<img class=\"mosaic\" id=\"live-mosaic\" alt=\"every phone's screen now\" data-version=\"" +
            version + "\"" +
            (mosaicVersion > 0 ? " src=\"/mosaic.png?v=" + version + "\"" : std::string(" hidden")) + ">\n";
    html += "<script src=\"/live.js\"></script>\n</body></html>\n";
    return html;
}
} // namespace

std::unique_ptr<CLiveWebPage> CLiveWebPage::Start(const std::string& address, bool anyAddress,
                                                  std::string& error)
{
    std::unique_ptr<Results::CMetricsServer> server =
        Results::CMetricsServer::StartPages(address, anyAddress, "web", error);
    if (!server)
        return nullptr;
    server->SetDocument("/live.js", "text/javascript; charset=utf-8", kScript);
    // Stands in until the first Update replaces it. It has no script, so it reloads itself every
    // second and so turns into the real page without help.
    server->SetDocument("/", "text/html; charset=utf-8",
                        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
                        "http-equiv=\"refresh\" content=\"1\"><title>ORVA load test, live</title></head>"
                        "<body><p>The run is starting.</p></body></html>\n");
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<CLiveWebPage>(new CLiveWebPage(std::move(server)));
}

CLiveWebPage::CLiveWebPage(std::unique_ptr<Results::CMetricsServer> server) : m_pServer(std::move(server)) {}

// Defined here because the header only declares CMetricsServer, and deleting it through the
// unique_ptr needs the whole type.
CLiveWebPage::~CLiveWebPage() = default;

int CLiveWebPage::GetPort() const
{
    return m_pServer->GetPort();
}

void CLiveWebPage::UpdateMosaic(const Results::CResultsArea& area,
                                const std::vector<Results::HostInfo>& hosts)
{
    const std::int64_t began = Results::MonotonicNs();
    // Most calls can end here: the once-a-second figures do not wait for a mosaic, and the page
    // keeps the one it has.
    if (began < m_nNextMosaicNs)
        return;
    m_mosaic.Compose(area, hosts);
    const QByteArray png = m_mosaic.ToPng();
    // Counted from the end of the work, with the longer wait winning. A mosaic that took 30 ms
    // asks for 600 ms and gets the full second; one that took 120 ms waits 2.4 s. It is set before
    // the check for an empty picture, so a failed encoding waits its turn as well.
    m_nNextMosaicNs = Results::MonotonicNs() +
                      std::max(kMosaicPeriodNs, kMosaicCostShare * (Results::MonotonicNs() - began));
    if (png.isEmpty())
        return;
    // The picture is in place before its version goes up, so a snapshot does not announce a mosaic
    // that cannot be fetched yet.
    m_pServer->SetDocument("/mosaic.png", "image/png", png.toStdString());
    ++m_nMosaicVersion;
}

void CLiveWebPage::Update(const Results::CHtmlReport& report, const Results::CRunSummary& summary,
                          const std::vector<std::string>& thresholds, double elapsedSeconds,
                          const Results::CResultsArea& area, const std::vector<Results::HostInfo>& hosts,
                          bool done)
{
    // Once the run is over the hosts are closed: the last mosaic shows the phones as they were.
    if (!done)
        UpdateMosaic(area, hosts);
    // A copy, since the end time and thresholds set below are only for the page and the caller's
    // summary has to stay as it is. When the run is done the copy is shown unchanged, verdict
    // included.
    Results::CRunSummary shown = summary;
    if (!done)
    {
        // The figures so far: how long it has run, and how the thresholds stand now.
        shown.run.endedAtMs = Results::WallMs();
        // Filled afresh on each update, after the end time is set, so Evaluate sees a run that
        // ends now. An expression that does not parse gets no row.
        shown.thresholds.clear();
        for (const std::string& expr : thresholds)
        {
            std::string error;
            if (const std::optional<Results::Threshold> threshold = Results::ParseThreshold(expr, error))
                shown.thresholds.push_back(Results::Evaluate(*threshold, shown));
        }
    }
    // Raised before anything is rendered, so the first published state is 1 and the snapshot and
    // the page below carry the same number.
    ++m_nSeq;
    const std::string body = report.RenderBody(shown, !done);
    QJsonObject snapshot;
    // JSON numbers are doubles, exact for whole numbers up to 2^53, so the script's string
    // comparison with data-seq holds.
    snapshot["seq"] = static_cast<double>(m_nSeq);
    snapshot["elapsed_s"] = elapsedSeconds;
    snapshot["done"] = done;
    snapshot["mosaic"] = m_nMosaicVersion;
    snapshot["html"] = QString::fromStdString(body);
    snapshot["summary"] = Results::SummaryToJson(shown);
    // A page loaded between these two calls still has the previous number; its first poll finds
    // the newer snapshot and catches up.
    m_pServer->SetDocument("/report.json", "application/json",
                           QJsonDocument(snapshot).toJson(QJsonDocument::Compact).toStdString());
    m_pServer->SetDocument("/", "text/html; charset=utf-8",
                           Page(body, shown, m_nSeq, elapsedSeconds, m_nMosaicVersion));
}

} // namespace Tester
