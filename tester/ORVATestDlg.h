#pragma once
// CORVATestDlg: the tester's one dialog. It edits the shared settings file, starts and terminates
// client hosts, shows how many run, fires the connect signal and carries the window chrome.
// Start launches the hosts from a timer (CLaunchLoop), so the dialog stays responsive meanwhile.
// Every operation runs on the UI thread except CountingThread and the close-all threads, which touch
// only m_nRunning, m_bStopCounting (both atomic) and the client processes object (thread-safe); the
// label is changed on the UI thread only. Both kinds of thread are stopped and joined before the
// dialog goes away.
#include "platform/Bitmap.h"
#include "platform/Sync.h"

#include <QDialog>
#include <QFont>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CProfile;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace Tester
{

class CClientProcesses;
class CDialogTextFit;
class CIPAddressCtrl;
class CLaunchLoop;
class CMosaicWindow;
class CResultsWindow;

class CORVATestDlg : public QDialog
{
    Q_OBJECT
public:
    static constexpr int IDD = 102;
    static constexpr int IDOK_SAVE = 1;
    static constexpr int IDCANCEL_EXIT = 2;
    static constexpr int IDC_START = 1000;
    static constexpr int IDC_CLOSE_ALL = 1001;
    static constexpr int IDC_COPIES = 1003;
    static constexpr int IDC_PORT = 1004;
    static constexpr int IDC_DEFAULT_APP_CHECK = 1005;
    static constexpr int IDC_DEFAULT_APP = 1006;
    static constexpr int IDC_LAUNCHED = 1007;
    static constexpr int IDC_LIGHT_CLIENT = 1008;
    static constexpr int IDC_SET_TYPE = 1009;
    static constexpr int IDC_FULL_SCREEN = 1010;
    static constexpr int IDC_RESOLUTION = 1011;
    static constexpr int IDC_ONE_TIME_CONNECTION = 1012;
    static constexpr int IDC_CONNECT = 1013;
    static constexpr int IDC_SERVER_IP = 1014;
    static constexpr int IDC_SCRIPT = 1015;
    static constexpr int IDC_SCRIPT_BROWSE = 1016;
    static constexpr int IDC_RECORD = 1017;
    static constexpr int IDM_ABOUTBOX = 16;
    static constexpr int IDM_HELP = 17;
    static constexpr int IDM_SKIN = 18;

    // `profile` is the settings file (it outlives the dialog); `moduleDir` the tester's folder with its
    // trailing '/'. The connect event is created here.
    CORVATestDlg(CProfile& profile, std::string moduleDir, std::unique_ptr<CClientProcesses> processes,
                 QWidget* parent = nullptr);
    ~CORVATestDlg() override;

    // Start-up, then the modal loop; 1 when another tester was already running.
    int DoModal();
    // The start-up steps; a second tester ends the dialog with result 1 at their end.
    void OnInitDialog();
    bool EndedAtStart() const { return m_bEndAtStart; }

    QWidget* GetDlgItem(int id) const;
    QMenu* GetSystemMenu() const { return m_pSystemMenu; }
    bool IsModified() const { return m_bModified; }
    bool IsSkinOn() const { return m_bSkinOn; }
    int GetRunning() const { return m_nRunning.load(); }
    // True from Start until its last host is launched (or Close All stopped it).
    bool IsLaunching() const;

    void OnSave();
    void OnExit();
    void OnDefaultApp();
    void UpdateTypeLabel();
    void OnFullScreen();
    void OnOneTimeConnection();
    void OnSettingChanged();
    void OnServerIPChanged();
    void SaveSettings();

    // Start checks the Script field's script first: one that cannot run starts nothing and says why.
    void OnStart();
    void OnCloseAll();
    void OnConnect();
    // "…" beside the Script field: a script picked from the files.
    void OnBrowseScript();
    // "Record…": one phone whose session is recorded into a script picked with a save-file picker.
    void OnRecord();
    // One host started with --record `path`: the person's session with it becomes that script.
    void RecordTo(const std::string& path);

    // The modeless Results window with the live figures of the latest Start.
    void ShowResults();
    CResultsWindow* GetResultsWindow() const { return m_pResultsWindow; }
    // Opens the Results window as soon as the dialog has started (--results-window).
    void SetShowResultsAtStart(bool show) { m_bShowResultsAtStart = show; }
    // The modeless Mosaic window: every phone's screen of the latest Start, live.
    void ShowMosaic();
    CMosaicWindow* GetMosaicWindow() const { return m_pMosaicWindow; }
    void SetShowMosaicAtStart(bool show) { m_bShowMosaicAtStart = show; }
    // The menu a right click opens: the system menu's items, "Results…" and "Mosaic…".
    std::unique_ptr<QMenu> CreateContextMenu();

    // System-menu commands 16, 17 and 18; also reached as ordinary commands.
    void OnSysCommand(int id);
    void OnInitMenuPopup();
    void ToggleSkin();
    void OpenHelp();
    void ShowAbout();

    void done(int result) override;
    void reject() override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Wherever the dialog is moved, the hosts started next keep their windows off it.
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Windows opened before the dialog was on the screen go beside it now that its place is known.
    void showEvent(QShowEvent* event) override;

private:
    // Puts the Results or the Mosaic window beside the dialog, clear of the other one (WindowPlacement.h).
    void PlaceBesideDialog(QWidget& window);
    CResultsWindow& ResultsWindow(); // made on first use, hidden
    void FollowRunInResults();
    void CreateControls();
    // The template's font again on every control (a removed style sheet leaves the children the
    // application's font), then the controls grown to fit their texts in it.
    void FitControlsToText();
    // The template's control `id` as the class it must be; a template without it is a build fault.
    template <typename T> T* Control(int id) const;
    void AddSystemMenuItems();
    void AddDeviceNames();
    void UpdateData(bool saveAndValidate);
    void CountingThread();
    void ShowRunningCount(int count);
    // Label 1007: the running count, and while Start launches, how far it has come.
    void UpdateLaunchedLabel();
    void OnLaunchFinished();
    void StopThreads();
    void JoinFinishedCloseAllThreads();
    void TellHostsTheFrame();

    CProfile& m_profile;
    const std::string m_strModuleDir;
    std::unique_ptr<CClientProcesses> m_pProcesses;
    // Declared after m_pProcesses, which it uses: it goes first.
    std::unique_ptr<CLaunchLoop> m_pLaunchLoop;
    std::unique_ptr<CDialogTextFit> m_pTextFit;
    QFont m_templateFont;

    // Members bound to the controls by UpdateData.
    QString m_strServerIP;
    QString m_strServerPort;
    QString m_strNumberCopies;
    bool m_bDefaultApp = false;
    QString m_strDefaultApp;
    bool m_bLightClient = false;
    bool m_bFullScreen = false;
    bool m_bOneTimeConnection = false;
    QString m_strType;
    QString m_strScript;

    bool m_bSkinOn = false;
    bool m_bModified = false;
    bool m_bInitialized = false;
    bool m_bEndAtStart = false;
    bool m_bShowResultsAtStart = false;
    CResultsWindow* m_pResultsWindow = nullptr; // owned by the dialog as its Qt parent
    bool m_bShowMosaicAtStart = false;
    bool m_bShownOnce = false;                // the dialog has been on the screen
    CMosaicWindow* m_pMosaicWindow = nullptr; // owned by the dialog as its Qt parent

    std::string m_strProcessName;
    std::atomic<int> m_nRunning{0};
    std::atomic<bool> m_bStopCounting{false};
    std::mutex m_stopMutex; // with m_stopWake: wakes the counting thread's 100 ms pause
    std::condition_variable m_stopWake;
    std::thread m_countingThread;
    struct CloseAllThread
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> pFinished;
    };
    std::vector<CloseAllThread> m_closeAllThreads; // UI thread only

    std::unique_ptr<CNamedEvent> m_hConnectEvent;
    std::unique_ptr<CNamedEvent> m_hRunGuard;
    HBITMAP m_hHelpBitmap = nullptr; // the Help item's picture, owned

    CIPAddressCtrl* m_pServerIP = nullptr;
    QLineEdit* m_pPort = nullptr;
    QLineEdit* m_pCopies = nullptr;
    QLabel* m_pLaunched = nullptr;
    QPushButton* m_pStart = nullptr;
    QPushButton* m_pCloseAll = nullptr;
    QPushButton* m_pConnect = nullptr;
    QCheckBox* m_pLightClient = nullptr;
    QCheckBox* m_pOneTimeConnection = nullptr;
    QCheckBox* m_pDefaultAppCheck = nullptr;
    QLineEdit* m_pDefaultApp = nullptr;
    QComboBox* m_pSetType = nullptr;
    QCheckBox* m_pFullScreen = nullptr;
    QLabel* m_pResolution = nullptr;
    QLineEdit* m_pScript = nullptr;
    QPushButton* m_pScriptBrowse = nullptr;
    QPushButton* m_pRecord = nullptr;
    QPushButton* m_pSave = nullptr;
    QPushButton* m_pExit = nullptr;
    QMenu* m_pSystemMenu = nullptr;
};

} // namespace Tester
