#pragma once
// The tester's command line.
#include "tester/release/RedisBarrier.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TesterOptions
{
    bool bHelp = false;
    bool bHeadless = false;
    bool bResultsWindow = false; // the dialog opens its Results window at once
    bool bMosaicWindow = false;  // the dialog opens its Mosaic window at once
    std::string strSettings;     // empty: settings.ini next to the tester
    std::string strHost;         // empty: orva next to the tester (tests point elsewhere)

    // Headless load run.
    std::optional<int> nCopies;
    bool bConnect = false;
    int nRunSeconds = 10;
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
    std::vector<std::string> thresholds; // checked when parsed
    std::string strReportFile;           // empty: none
    std::string strName;                 // empty: the host name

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
