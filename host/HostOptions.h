#pragma once
// Command line of the client host.
#include <optional>
#include <set>
#include <string>

namespace Host
{

struct HostOptions
{
    std::string strSettings; // empty: settings.ini next to the executable
    bool bHeadless = false;
    bool bHelp = false;
    bool bLauncher = false;          // a launcher of phones for the tester (host/Launcher.h), not a phone
    std::set<unsigned> refusedCodes; // events the sink answers with 1
    std::optional<int> nAnswer;      // IDYES / IDNO for every headless message box
    bool bChooseSet = false;
    std::optional<int> nChoice; // headless chooser: a position, or nullopt for cancel
    std::string strSnapshot;
    std::string strResults; // the phone's summary JSON, written when the host ends; empty: none
    // The phone's user script and its data (empty: no user).
    std::string strScript;
    std::string strData;
    long long nDataOffset = 0;
    bool bDataRandom = false;
    std::optional<long long> nIterations;
    // Where what a person does with the phone is written as a user script (empty: not recorded).
    std::string strRecord;
};

// Tells the plug-in, through the environment it reads at Connect, about the user script and the
// recording.
void ExportScriptOptions(const HostOptions& options);
// False with `error` set when --record names a file whose folder cannot take it.
bool CheckRecordPath(const HostOptions& options, std::string& error);

// False with `error` set when the command line is not usable.
bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error);
const char* HostUsage();

// Exit codes; --help lists them.
constexpr int kExitWindowClosed = 0;
constexpr int kExitUsage = 1;
constexpr int kExitSettings = 2;
constexpr int kExitPlugin = 3;
constexpr int kExitResults = 4;
constexpr int kExitRecord = 5;
constexpr int kExitSigInt = 130;
constexpr int kExitSigTerm = 143;

} // namespace Host
