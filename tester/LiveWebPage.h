#pragma once
// The live web page of a headless run (--web): the report's tables and charts and the mosaic as the
// run has them now, on a small server of its own (Results::CMetricsServer::StartPages):
//   /             the page: the report as it was when loaded, and the script that keeps it current
//   /live.js      that script: reads /report.json once a second and puts the figures in place
//   /report.json  {"seq", "elapsed_s", "done", "mosaic", "html", "summary"}: the report's body as HTML,
//                 the summary as the summary file has it, and the mosaic's version
//   /mosaic.png   the latest mosaic
// The page fetches nothing else (its content security policy allows nothing else), so it reads the
// same from another machine or through a port-forward without any outside access.
// Not thread-safe: the headless run's main thread updates it; the server answers on its own thread,
// so a slow or stalled browser never holds the run.
#include "common/results/ResultsArea.h"
#include "common/results/RunSummary.h"
#include "tester/Mosaic.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Results
{
class CHtmlReport;
class CMetricsServer;
} // namespace Results

namespace Tester
{

class CLiveWebPage
{
public:
    // The mosaic is encoded again at most once a second, and at least this many times its cost
    // apart, so a mosaic of thousands of phones stays a small share of a core.
    static constexpr std::int64_t kMosaicPeriodNs = 1'000'000'000;
    static constexpr std::int64_t kMosaicCostShare = 20;

    // "ADDRESS:PORT"; nullptr with `error` set when it cannot listen there.
    static std::unique_ptr<CLiveWebPage> Start(const std::string& address, bool anyAddress,
                                               std::string& error);
    ~CLiveWebPage();
    int GetPort() const;

    // Puts the run as it is now in place: `summary` rendered by `report` (its thresholds evaluated
    // on the figures so far), and the mosaic of `area`. `done`: the run is over and `summary` has its
    // verdict.
    void Update(const Results::CHtmlReport& report, const Results::CRunSummary& summary,
                const std::vector<std::string>& thresholds, double elapsedSeconds,
                const Results::CResultsArea& area, const std::vector<Results::HostInfo>& hosts, bool done);

private:
    explicit CLiveWebPage(std::unique_ptr<Results::CMetricsServer> server);
    void UpdateMosaic(const Results::CResultsArea& area, const std::vector<Results::HostInfo>& hosts);

    std::unique_ptr<Results::CMetricsServer> m_pServer;
    CMosaic m_mosaic;
    std::int64_t m_nNextMosaicNs = 0;
    int m_nMosaicVersion = 0; // 0: no mosaic yet
    std::uint64_t m_nSeq = 0;
};

} // namespace Tester
