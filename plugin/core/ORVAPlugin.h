#pragma once
// ORVA::CORVAPlugin: the controller of the one emulated phone a plug-in instance runs, the object
// behind the host interface. It owns the control session, the screen sessions and the session window,
// reconnects when the control connection is lost (alternating with a failover server once one is
// known), turns screen updates into bitmaps, passes keys and pointer actions on, and carries out the
// server's commands and the host's events.
//
// Threads: everything on the host's UI thread, except the four IControlSessionEventHandler operations,
// which the connection manager's worker calls and which only post to the hidden window. No lock of its
// own: the worker reaches the controller only through posted messages.
#include "platform/Sync.h"
#include "platform/Wnd.h"
#include "plugin/base/ControlWire.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/ControlSession.h"
#include "plugin/core/HostInterface.h"
#include "plugin/core/StreamParams.h"
#include "plugin/display/ISessionWindowEventHandler.h"
#include "plugin/rfb/IRFBSession.h"
#include "plugin/rfb/RFBRectangle.h"

#include <QImage>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CNamedEvent;

namespace ORVA
{
class CControlMessage;
class CRFBSession;
class CSessionWindow;
struct COOKIE_RECORD;

inline constexpr const char* kPluginWindowClass = "ORVAPluginWindow";

// Messages of the hidden window.
inline constexpr UINT WM_CONTROL_CLOSED = WM_USER + 1;
inline constexpr UINT WM_CONTROL_VALUE1 = WM_USER + 2;
inline constexpr UINT WM_CONTROL_VALUE2 = WM_USER + 3;
inline constexpr UINT WM_CLOSE_APPLICATION = WM_USER + 4;
inline constexpr UINT WM_CONTROL_MESSAGE = WM_USER + 6; // wParam: a CControlMessage*, owned by the message
inline constexpr UINT WM_RELEASE_SCREENS = WM_USER + 7; // frees closed screens once no handler of theirs runs
inline constexpr UINT WM_START_SIGNAL = WM_USER + 111;

// Timers of the hidden window.
inline constexpr UINT_PTR kReconnectTimer = 500;
inline constexpr UINT_PTR kAppKeyTimer = 501;
inline constexpr UINT_PTR kDelayedStartTimer = 502;
inline constexpr UINT_PTR kRetryTimer = 510;
inline constexpr UINT kReconnectPeriodMs = 15000;
inline constexpr UINT kRetryPeriodMs = 10000;
inline constexpr UINT kAppListWaitMs = 30000;
inline constexpr UINT kScreenConnectWaitMs = 5000;
// A delayed start shorter than this many seconds waits this long.
inline constexpr std::uint32_t kMinDelayedStartSeconds = 10;
// The longest timer period the platform can run (its timers count milliseconds in an int).
inline constexpr std::uint64_t kMaxTimerPeriodMs = 0x7FFFFFFF;

// Host events raised by the controller.
inline constexpr unsigned kEventKey = 0x3002;
inline constexpr unsigned kEventVolume = 0x2005;
inline constexpr unsigned kEventCookiesStart = 0x400E;
inline constexpr unsigned kEventCookiesEnd = 0x400F;
inline constexpr unsigned kEventCookieValue = 0x4010;
inline constexpr unsigned kEventCookieNoValue = 0x4011;
inline constexpr unsigned kEventScreenShown = 0x5003;
inline constexpr unsigned kEventState = 0x5013;
// Host events handled by the controller.
inline constexpr unsigned kEventGiveUp = 0x1027;
inline constexpr unsigned kEventStreamEndKey = 0x2016;
inline constexpr unsigned kEventSendCookie = 0x4013;
inline constexpr unsigned kEventHideScreen = 0x5010;
inline constexpr unsigned kEventStart = 0x80010021;

// The record passed with the cookie events 0x4010 and 0x4011.
struct COOKIE_EVENT
{
    int nKind = 0;
    int nOption = 0;
    int nScope = 0;
    BYTE nNameLength = 0;
    BYTE nValueLength = 0;
    char* pName = nullptr;
    char* pValue = nullptr; // null when nValueLength is 0
};

class CPictureThumbnail;
class CScriptedUser;
class CUserRecorder;

class CORVAPlugin : public CWnd,
                    public C4700Plugin,
                    public IControlSessionEventHandler,
                    public IRFBSessionEventHandler,
                    public ISessionWindowEventHandler
{
public:
    CORVAPlugin();
    ~CORVAPlugin() override;

    // C4700Plugin.
    int Slot7() override { return 1; }
    int Connect(std::uint32_t address, int port, CWnd* hostWindow) override;
    QString GetName() override;
    QString GetDescription() override;
    void OnHostWindowPosChanged(HWND hostWindow, int state, int x, int y, int width, int height) override;
    void OnLanguageChanged(int language) override;
    int OnEvent(unsigned code, std::intptr_t first, std::intptr_t second, void* data, void* sender) override;

    // IControlSessionEventHandler, worker thread: each only posts to the hidden window.
    void OnControlSessionClosed() override;
    void OnControlValue1(int value) override;
    void OnControlValue2(int value) override;
    void OnControlMessage(std::unique_ptr<CControlMessage> message) override;

    // IRFBSessionEventHandler, UI thread.
    void OnSessionClosed(int id) override;
    void OnFrameUpdated(int id) override;
    void OnSessionConnected(int id) override;

    // ISessionWindowEventHandler, UI thread. OnWindowClosed is also the controller's own way of
    // closing the screen.
    void OnWindowClosed() override;
    void OnKey(UINT nKeySym, UINT nReleased) override;
    void OnPointer(const POINT* pPoint, UINT nPressed) override;

    // Operations of the host events and server commands.
    int SelectApplication();
    int OpenApplication(int index);
    void OpenFlag5Application();
    int OpenFlag6Application();
    int CloseApplication();
    void ShowSessionWindow();
    void ScheduleDelayedStart(std::uint32_t seconds);
    void SwitchServer();
    // Carries out one server command and answers it with a status message; returns the result code.
    int ExecuteCommand(const CControlMessage& message);

    // Read access for tests and diagnostics.
    CSessionWindow* GetSessionWindow() const { return m_pSessionWindow.get(); }
    CControlSession* GetControlSession() const { return m_pControlSession.get(); }
    CRFBSession* GetFrontSession() const { return m_sessions.empty() ? nullptr : m_sessions.front().get(); }
    const std::string& GetFailoverAddress() const { return m_strFailoverAddress; }
    int GetFailoverPort() const { return m_nFailoverPort; }
    bool GetUseFailover() const { return m_bUseFailover; }
    int GetVolume() const { return m_nVolume; }
    int GetAudioDevice() const { return m_nAudioDevice; }
    bool IsStream1Idle() const { return m_bStream1Idle; }
    bool IsStream2Active() const { return m_bStream2Active; }
    unsigned GetUpdateCount() const { return m_nUpdateCount; }
    // The address the next (re)connection goes to, as given to the connection manager.
    const std::string& GetCurrentServer() const { return m_strCurrentServer; }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(UINT_PTR id) override;

private:
    void CreatePluginWindow();
    void SetServer(std::uint32_t address, int port);
    void UseServer(const std::string& address, int port);
    void StartConnection();
    void CreateControlSession(ConnectBy connectBy = ConnectBy::Worker);
    bool WaitForApplicationList();
    void DestroyControlSession();
    void OnControlSessionLost();
    void OnReconnectTimer();
    void ShowFrame(int id);
    // key_to_screen starts at a key or click the session sent, unless it runs already.
    void BeginKeyToScreen();
    void ShowNoApplicationBox();
    void SendToHost(UINT message);
    void RetireFrontSession();
    void RetireSessionWindow();
    void ScheduleRelease();
    void ReleaseScreens();
    void EndCookies();

    // Host events and server commands (HostEvents.cpp).
    int RaiseEvent(unsigned code, std::intptr_t first, std::intptr_t second, const void* data);
    int RaiseEventWithInstance(unsigned code, std::intptr_t first, std::intptr_t second);
    void OnHostKey(int key);
    int Dial(const std::string& number);
    void DialNumber(const std::string& number);
    void PressKey27();
    int SetStreamMode(std::uint32_t type);
    void ReturnStream1ToIdle();
    void EndStreams();
    void SetIndicators(bool on);
    void ApplyAudioDevice();
    bool RaiseList(StreamList kind, int device, unsigned* refusedCode);
    int ForwardCookie(const CControlMessage& message);
    void SetFailoverServer(const CControlMessage& message);
    bool IsBusy() const;
    bool IsStreamActive() const { return !m_bStream1Idle || m_bStream2Active; }
    bool IsSessionWindowVisible() const;
    static int OnCookieRecord(int kind, void* context, int reserved, const COOKIE_RECORD* record);

    CWnd* m_pHostWnd = nullptr; // not owned
    std::unique_ptr<CSessionWindow> m_pSessionWindow;
    std::unique_ptr<CControlSession> m_pControlSession;
    std::deque<std::unique_ptr<CRFBSession>> m_sessions; // the front one is the current session
    UINT_PTR m_nReconnectTimer = 0;
    UINT_PTR m_nAppKeyTimer = 0;
    UINT_PTR m_nDelayedStartTimer = 0;
    UINT_PTR m_nRetryTimer = 0;
    HWND m_hHostWnd = nullptr;
    bool m_bCookiesRequested = false;
    int m_nCookieKind = 1;
    std::string m_strFailoverAddress = "0.0.0.0";
    int m_nFailoverPort = 0;
    std::string m_strServerAddress;
    int m_nServerPort = 0;
    bool m_bUseFailover = false;
    bool m_bStream1ByKey = false;
    bool m_bStream2ByKey = false;
    STREAM_PARAMS m_stream;
    DWORD m_nListScratch = 0; // the scratch value event 0x2011 points to
    bool m_bStream1Idle = true;
    bool m_bStream2Active = false;
    int m_nAudioDevice = 1;
    int m_nVolume = 10;
    bool m_bLightClient = false;
    bool m_bFirstFrame = true;
    std::uint64_t m_nChangesShown = 0; // the front session's change count at the last picture
    // When the key or click that key_to_screen runs from went out: a picture the session had
    // received before then cannot answer it (a server's own change that crossed the key).
    std::chrono::steady_clock::time_point m_keyToScreenFrom{};
    unsigned m_nUpdateCount = 0;
    bool m_bOneTimeConnection = false;
    std::unique_ptr<CNamedEvent> m_hConnectEvent;

    QString m_strInstanceText; // the data of events that carry the instance text; lives as long as we do
    // Bumped whenever a control session is made or given up: a close posted by a session that is
    // gone already (command 5, host event 0x1027) must not start a reconnection.
    std::atomic<WPARAM> m_nControlGeneration{0};
    // The generation of the last session that reported its close (worker thread): the wait for the
    // application list ends as soon as the session that is to bring it has failed.
    std::atomic<WPARAM> m_nClosedGeneration{0};

    ConnectionManagerId m_nManagerId = 0; // the manager this controller made, and the only one it destroys
    std::string m_strCurrentServer;
    // Closed screens wait here until no handler of theirs is on the stack (their own close handling,
    // or a message box inside it); WM_RELEASE_SCREENS frees them.
    std::vector<std::unique_ptr<CRFBSession>> m_retiredSessions;
    std::vector<std::unique_ptr<CSessionWindow>> m_retiredWindows;
    int m_nScreenCallbackDepth = 0;
    bool m_bReleasePosted = false;
    bool m_bNoApplicationBoxUp = false; // a string-5003 box is showing; no second one opens
    // The shown picture in small for the tester's mosaic; made with the first picture.
    std::unique_ptr<CPictureThumbnail> m_pThumbnail;
    std::vector<FrameArea> m_changedAreas; // ShowFrame's, kept for its capacity
    bool m_bRemakePicture = false;         // a picture failed: the next one is made whole
    int m_nPictureSession = 0;             // the session whose frame the window's bitmap shows
    // The phone's user when the host was given a script; it acts through this controller.
    std::unique_ptr<CScriptedUser> m_pScriptedUser;
    friend class CScriptedUser;
    // What a person does in the session window, when the host was given --record.
    std::unique_ptr<CUserRecorder> m_pUserRecorder;
    friend class CUserRecorder;
    // The screen as a picture of the display's layout, made from the front session's frame now; null
    // without a screen.
    QImage ScreenImage();
};
} // namespace ORVA
