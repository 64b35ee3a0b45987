#pragma once
// The load run without the dialog: edit the settings, check what the hosts will read, Start, Connect
// once every copy runs (or the count stops growing), count and report every second for the given
// time, then Close All and add up what every phone measured: the summary table, its files and the
// verdict. Main thread only.
#include "common/results/ExitCode.h"
#include "common/results/RunSummary.h"
#include "tester/TesterOptions.h"

#include <memory>
#include <optional>
#include <string>

class CClientProcesses;
class CConnectRelease;
class CLiveResults;
class CMosaicFile;
class CProfile;

namespace Results
{
class CHistoryCsv;
class CHtmlReport;
class CMetricsServer;
class CRunHistory;
} // namespace Results

class CHeadlessRun
{
public:
    CHeadlessRun(const TesterOptions& options, CProfile& profile, CClientProcesses& processes);
    ~CHeadlessRun();
    // The exit status, as TesterUsage() documents it.
    int Run();

    static constexpr int kAsAsked = Results::ToInt(Results::ExitCode::AsAsked);
    static constexpr int kNotAsAsked = Results::ToInt(Results::ExitCode::PhonesMissing);
    static constexpr int kBadSettings = Results::ToInt(Results::ExitCode::BadInput);
    static constexpr int kOutputFailed = Results::ToInt(Results::ExitCode::OutputFailed);
    static constexpr int kThresholdFailed = Results::ToInt(Results::ExitCode::ThresholdFailed);
    static constexpr int kInterrupted = Results::ToInt(Results::ExitCode::Interrupted);

    // The last mosaic's PNG file bytes (empty without --mosaic): what the HTML report embeds
    // (Results::CHtmlReport::SetMosaicPng). Final once Finish has written the mosaic at the end.
    std::string MosaicPng() const;

private:
    // Writes the run's flags into the settings file; where that fails, the hosts get a copy that has
    // them. False when neither could be written.
    bool ApplySettings();
    // The settings the hosts will read, checked; an error text when one would stop them.
    std::optional<std::string> CheckSettings() const;
    std::string HostSettingsPath() const;
    bool Interrupted() const;
    void Report(int count);
    void ReportProgress();
    bool StartResults(int copies, std::string& error);
    // Records the moment Connect was set (epoch microseconds) and says so.
    void ConnectWasSet(std::int64_t setAtUs);
    // A release together with other testers has ended: Connect set (true), or an error kept for the
    // summary (false; nothing more to wait for, unless it was stopped).
    bool ReleaseEnded(const CConnectRelease& release, int copies);
    int Finish(int copies, bool interrupted);
    // The --report output, with the run's settings.
    std::unique_ptr<Results::CHtmlReport> MakeReport() const;
    // Phones that did not reach the state asked for, one line each (the first few).
    int CountNotAsAsked(const std::vector<Results::PhoneRow>& rows, std::string& why) const;

    const TesterOptions& m_options;
    CProfile& m_profile;
    CClientProcesses& m_processes;
    int m_nLastPrinted = -1;
    std::string m_strRunSettingsFile; // the hosts' copy of the settings, when the file could not be written
    std::int64_t m_nOriginNs = 0;
    std::int64_t m_nNextProgressNs = 0; // monotonic: the progress line is printed at most once a second
    Results::RunInfo m_run;
    std::unique_ptr<CLiveResults> m_pLive;
    std::unique_ptr<Results::CHistoryCsv> m_pHistory;
    std::unique_ptr<Results::CMetricsServer> m_pMetrics;
    std::unique_ptr<CMosaicFile> m_pMosaic;
    std::unique_ptr<Results::CRunHistory> m_pRunHistory; // with --report
    std::string m_strReleaseError; // why Connect was never set, when a release together failed
};
