#pragma once
// The load run without the dialog: edit the settings, check what the hosts will read, Start, Connect
// once every copy runs (or the count stops growing), count and report every second for the given
// time, then Close All and add up what every phone measured: the summary table, its files and the
// verdict. Main thread only.
#include "common/results/ExitCode.h"
#include "common/results/RunSummary.h"
#include "tester/TesterOptions.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class CNamedEvent;
class CProfile;
namespace Results
{
class CHistoryCsv;
class CHtmlReport;
class CMetricsServer;
class CRunHistory;
} // namespace Results

namespace Tester
{

class CClientProcesses;
class CConnectRelease;
class CLiveResults;
class CLiveWebPage;
class CMosaicFile;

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
    static constexpr int kNotStarted = Results::ToInt(Results::ExitCode::NotStarted);
    static constexpr int kThresholdFailed = Results::ToInt(Results::ExitCode::ThresholdFailed);
    static constexpr int kInterrupted = Results::ToInt(Results::ExitCode::Interrupted);
    static constexpr int kTerminated = Results::ToInt(Results::ExitCode::Terminated);

    // The run's stages: it launches the copies, waits for Connect to be set (when it sets one), runs
    // its time with Connect set (or none asked for), closes the copies and is done.
    enum class Stage
    {
        Launching,
        WaitingForConnect,
        Connected,
        Closing,
        Done
    };
    // What moves the run on, seen once per pass of its loop (the most pressing first).
    enum class Event
    {
        Tick,          // nothing new: a copy launched, the count reported
        LaunchEnded,   // every copy launched, or launching gave up
        CopiesReady,   // every copy waits for Connect, or their count stopped growing
        Released,      // a release at an instant or on a barrier set Connect
        ReleaseFailed, // it ended without setting Connect
        TimeUp,        // the run's time after the last launch and Connect is over
        Signal,        // SIGINT or SIGTERM
        Closed,        // Close All is over
    };
    // How Connect is set, as far as the stages care.
    enum class ReleaseBy
    {
        None,    // not at all
        Direct,  // by the run itself once the copies are ready
        Instant, // at --release-at
        Barrier, // when every tester has arrived at the barrier
    };
    // The one transition function of the run: every path of --connect, --release-at, the barrier and
    // the signals is one arrow here.
    static Stage NextStage(Stage stage, Event event, ReleaseBy releaseBy);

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
    // 130 or 143 when a signal came at any time of the run (Close All too), else 0.
    static int SignalExitCode();
    ReleaseBy HowConnectIsSet() const;
    // What happened since the last pass of the loop in `stage`, doing that stage's work meanwhile:
    // launching the next copy when it is due; counting, reporting and waiting one period; or closing
    // the copies and summing the run up.
    Event Observe(Stage stage);
    // The work on the arrow from `from` to `to` taken for `event`.
    void Act(Stage from, Event event, Stage to);
    void LaunchNextCopy();
    // Counts the copies, reports the count and the progress; the count of copies ready for Connect.
    std::optional<int> CountAndReport();
    // Copies ready for Connect out of `running`: those that wait for it when the phones wait (their
    // slot shows them past starting), else every running one.
    int CopiesReadyOf(int running) const;
    void SetConnectNow(int ready);
    // Marks and sets Connect; when it was set, epoch microseconds.
    std::int64_t MarkAndSetConnect();
    void CloseAll(bool onlyThisRunsCopies);
    // The end of --run with a user script: the phones finish the iteration they are in, for
    // --graceful-stop seconds at most.
    void FinishIterations();
    // Close All at --ramp-down's rate.
    void CloseAtRate(double perSecond);
    // The check of the user script and its data before anything starts; an error text when wrong.
    std::optional<std::string> CheckUserScript() const;
    // Phones whose user is still in an iteration; nullopt when the area does not tell.
    std::optional<int> PhonesIterating() const;
    void Report(int count);
    void ReportProgress();
    // One second of the machine, added to the run's; `tickLateMs`: how late this tick came.
    Results::MachineSample SampleMachine(double tickLateMs);
    // `exitCode` says why when it fails: nothing started, or a bad output path.
    bool StartResults(int copies, std::string& error, int& exitCode);
    // Records the moment Connect was set (epoch microseconds) and says so.
    void ConnectWasSet(std::int64_t setAtUs);
    // A release together with other testers has ended: Connect set (true), or an error kept for the
    // summary (false; nothing more to wait for, unless it was stopped).
    bool ReleaseEnded(const CConnectRelease& release, int copies);
    // Sums up the run, closes the copies (only those it started after a signal) and returns the exit
    // status.
    int Finish(int copies, bool interrupted);
    // The --report output, with the run's settings.
    std::unique_ptr<Results::CHtmlReport> MakeReport() const;
    // The live page (--web) brought up to date; `summary` is the live one unless `done`.
    void UpdateWebPage(const Results::CRunSummary& summary, bool done);
    // Phones that did not reach the state asked for, one line each (the first few).
    int CountNotAsAsked(const std::vector<Results::PhoneRow>& rows, std::string& why) const;
    // The run asks for a screen (an application opens by setting), not only the list.
    bool ScreenAsked() const;
    // Keeps /metrics up with the final figures until then (or a signal), then ends it.
    void LingerMetrics(std::chrono::steady_clock::time_point until);

    const TesterOptions& m_options;
    CProfile& m_profile;
    CClientProcesses& m_processes;
    int m_nLastPrinted = -1;
    std::string m_strRunSettingsFile; // the hosts' copy of the settings, when the file could not be written
    std::string m_strRunSettingsDir;  // the folder of that copy, removed with it
    std::int64_t m_nOriginNs = 0;
    std::int64_t m_nNextProgressNs = 0; // monotonic: the progress line is printed at most once a second
    Results::RunInfo m_run;
    std::unique_ptr<CLiveResults> m_pLive;
    std::unique_ptr<Results::CHistoryCsv> m_pHistory;
    std::unique_ptr<Results::CMetricsServer> m_pMetrics;
    std::unique_ptr<CMosaicFile> m_pMosaic;
    std::unique_ptr<CLiveWebPage> m_pWeb;                // with --web
    std::unique_ptr<Results::CHtmlReport> m_pWebReport;  // renders the live page, made once
    std::unique_ptr<Results::CRunHistory> m_pRunHistory; // with --report or --web
    Results::CMachineSampler m_machineSampler;
    Results::CMachineHealth m_machineHealth;
    Results::CHistogram m_lastLoopLag; // the phones' loop lag at the last tick
    std::string m_strReleaseError;     // why Connect was never set, when a release together failed
    std::optional<Results::ExitCode> m_releaseFailure;

    // The run's loop, on the main thread.
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<CNamedEvent> m_pConnectEvent;
    std::unique_ptr<CNamedEvent> m_pUsersStop; // with a user script: set at the end of the run
    std::unique_ptr<CConnectRelease> m_pRelease;
    int m_nCopies = 0;
    int m_nExitCode = kAsAsked; // once Closing is over
    int m_nLaunched = 0;        // launch attempts so far
    int m_nStarted = 0;         // hosts that started
    bool m_bLaunchStopped = false;
    bool m_bPhonesWait = false; // the hosts wait for Connect (OneTimeConnection)
    bool m_bReadySeen = false;  // CopiesReady happens once
    int m_nLastReady = -1;
    Clock::time_point m_firstLaunch{};
    Clock::time_point m_nextLaunchReport{};
    Clock::time_point m_lastGrowth{}; // the last launch, or the count's last growth since
    Clock::time_point m_nextBarrierReport{};
    Clock::time_point m_end{};
    std::optional<Clock::time_point> m_connectResetAt; // while Connect is set
};

} // namespace Tester
