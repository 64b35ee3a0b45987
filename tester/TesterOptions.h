#pragma once
// The tester's command line.
#include "tester/release/RedisBarrier.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tester
{

// One stage of a launch ramp: this many launches a second for this long.
struct RampStage
{
    double dPerSecond = 0;
    std::chrono::milliseconds duration{0};
};

// When each launch of a headless run is due, counted from the first.
struct LaunchPace
{
    std::chrono::milliseconds interval{100}; // between two launches, without a ramp
    std::vector<RampStage> ramp;             // when set: its stages in turn; the last one's rate goes on
    // Launch 0 is due at once.
    std::chrono::milliseconds Due(int launch) const;
};

// "RATE/s:DURATION,..." (DURATION as 30s, 500ms or 2m; the last stage may leave it out); nullopt with
// `error` set when the text is wrong.
std::optional<std::vector<RampStage>> ParseRamp(std::string_view text, std::string& error);

struct TesterOptions
{
    bool bHelp = false;
    bool bHeadless = false;
    bool bNoForkLaunch = false;  // each host started from its executable, not forked by the launcher
    bool bResultsWindow = false; // the dialog opens its Results window at once
    bool bMosaicWindow = false;  // the dialog opens its Mosaic window at once
    std::string strSettings;     // empty: settings.ini next to the tester
    std::string strHost;         // empty: orva next to the tester (tests point elsewhere)

    // Headless load run.
    std::optional<int> nCopies;
    bool bConnect = false;
    bool bNoSave = false; // the run's flags hold for this run only: the settings file stays as it is
    int nRunSeconds = 10;
    LaunchPace pace;
    std::optional<std::string> strServer;
    std::optional<std::string> strPort;
    std::optional<int> nType;
    std::optional<bool> bLightClient;
    std::optional<std::string> strDefaultApp;
    std::optional<bool> bOneTimeConnection;
    int nSnapshots = 0; // the first N copies save their screen as orva-K.png beside their log
    // Connect fires this long after the last launch when the count stops growing short of the copies.
    int nConnectAfterSeconds = 10;
    std::string strSummaryFile;          // empty: none
    std::string strCsvPrefix;            // empty: none
    std::string strMosaicFile;           // the mosaic as PNG, rewritten while the run lasts; empty: none
    std::string strMetrics;              // "ADDRESS:PORT"; empty: no endpoint
    bool bMetricsAnyAddress = false;     // the user named the address: it need not be loopback
    int nMetricsLingerSeconds = 5;       // /metrics stays up this long after the final figures
    std::vector<std::string> thresholds; // checked when parsed
    std::string strReportFile;           // empty: none
    std::string strWeb;                  // the live web page's "ADDRESS:PORT"; empty: none
    bool bWebAnyAddress = false;         // as bMetricsAnyAddress
    std::string strName;                 // empty: the host name

    // A user for every phone: the script, its per-phone data and how its iterations end.
    std::string strScript; // empty: the phones have no user
    std::string strData;   // empty: no per-phone data
    bool bDataRandom = false;
    long long nDataOffset = 0;
    std::optional<long long> nIterations;     // per phone; none: until the end of --run
    int nGracefulStopSeconds = 10;            // the phones finish their iteration for this long at the end
    std::optional<double> dRampDownPerSecond; // close the phones at this rate instead of all at once

    // Several testers released together; either one implies bConnect.
    std::optional<std::int64_t> nReleaseAtUs; // the agreed wall-clock instant, epoch microseconds
    std::optional<Release::BarrierAddress> barrier;
    int nTesters = 0; // how many meet at the barrier
    int nBarrierTimeoutSeconds = 120;
    bool bAnyRunOption = false;
};

// Nullopt with `error` set when the command line is wrong. A password in a --barrier URL is blanked
// out in `argv` once read, so it does not stay in the process list.
std::optional<TesterOptions> ParseTesterOptions(int argc, char** argv, std::string& error);
std::string TesterUsage();

} // namespace Tester
