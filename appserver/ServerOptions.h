#pragma once
// The command line of orva-appserver.
#include <cstdint>
#include <string>

namespace AppServer
{
struct SERVER_OPTIONS
{
    std::string strListenHost = "127.0.0.1";
    std::uint16_t nListenPort = 0;
    bool bListenGiven = false;
    bool bAllowNonLoopback = false; // a listen address off 127/8 only when asked for by name
    std::string strAppsFile;
    std::string strScenarioFile;
    std::string strStatsFile;
    double dDurationSeconds = 0; // 0: until SIGTERM or SIGINT
    std::string strUser;
    std::string strPassword;
    bool bUserGiven = false;
    bool bPasswordGiven = false;
    int nRfbMinor = 3; // offered ProtocolVersion 3.3 or 3.8
    int nFps = 2;
    // The screens' clock counts in steps of 1/nFps s, so every update a phone is sent shows a change.
    bool bChanging = false;
    std::string strUpstreamHost;
    std::uint16_t nUpstreamPort = 0; // 0: serve our own screens
    // A connection that has not sent a complete request header this long after it was accepted is
    // closed, so silent sockets cannot fill the descriptors.
    double dHeaderTimeoutSeconds = 30;
    // The answer to each key leaves this long after the key came, give or take up to the jitter.
    int nKeyDelayMs = 0;
    int nKeyJitterMs = 0;
};

enum class EParseResult
{
    Run,
    Help,
    Error,
};

EParseResult ParseCommandLine(int argc, char** argv, SERVER_OPTIONS& options, std::string& error);
const char* UsageText();

// "A.B.C.D:PORT" with an IPv4 address; port 0 allowed when allowZero.
bool ParseEndpoint(const std::string& text, bool allowZero, std::string& host, std::uint16_t& port);
bool IsLoopbackAddress(const std::string& host);
// "127.0.0.1:PORT" with a loopback IPv4 address (127.x.x.x) only; port 0 allowed when allowZero.
bool ParseLoopbackEndpoint(const std::string& text, bool allowZero, std::string& host, std::uint16_t& port);
} // namespace AppServer
