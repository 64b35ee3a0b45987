#include "plugin/core/ORVAPlugin.h"

#include "common/BitmapEx.h"
#include "common/results/PhoneRecorder.h"
#include "platform/Bitmap.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/StopSignal.h"
#include "platform/Sync.h"
#include "plugin/base/RfbWire.h"
#include "plugin/base/Settings.h"
#include "plugin/control/AppData.h"
#include "plugin/control/ControlMessage.h"
#include "plugin/control/PhoneFailure.h"
#include "plugin/core/Module.h"
#include "plugin/core/PictureThumbnail.h"
#include "plugin/core/ScriptedUser.h"
#include "plugin/core/UserRecorder.h"
#include "plugin/dialogs/AppChooserDlg.h"
#include "plugin/display/SessionUIStatusBar.h"
#include "plugin/display/SessionWindow.h"
#include "plugin/rfb/FramePicture.h"
#include "plugin/rfb/RFBRectangle.h"
#include "plugin/rfb/RFBSession.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <span>

namespace ORVA
{
using Results::Phase;
using Results::PhoneState;

namespace
{
Results::CPhoneRecorder& Phone()
{
    return Results::CPhoneRecorder::Get();
}

// The phone's place in its tester's run, which makes its identity one no other phone of the run has.
std::optional<RunPlace> PlaceInRun()
{
    if (!Phone().IsShared())
        return std::nullopt;
    return RunPlace{Phone().Area().GetRunKey(), Phone().PhoneIndex() - 1, Phone().Area().GetSlotCount()};
}

// Work every phone does right after it is released, when a thousand of them are released together:
// loading the image-format plug-ins (the first icon) and the fonts (the first window). Done while
// waiting for the start event instead, it no longer competes with the phones still to be answered.
void LoadWhatTheFirstScreenNeeds()
{
    static constexpr unsigned char kOnePixelPng[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
        0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9C, 0x63, 0x60, 0x60, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0xF6, 0x17, 0x38,
        0x55, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    QImage image;
    image.loadFromData(kOnePixelPng, sizeof kOnePixelPng);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr)
        (void)QFontMetrics(QGuiApplication::font()).height();
}

constexpr UINT IDS_PLUGIN_NAME = 5000;
constexpr UINT IDS_PLUGIN_DESCRIPTION = 5001;
constexpr UINT IDS_NO_APPLICATIONS = 5003;
constexpr const char* kConnectEventName = "ConnectToORVA";

// State number 156: "connecting", raised on at every connection start.
const std::int32_t kStateConnecting = 156;

// What the phone asks the server to send, whatever ServerInit declared.
RFBPixelFormat RequestedPixelFormat()
{
    return RFBPixelFormat::Rgb565(true);
}

// A bitmap of the display's depth showing the frame, or null when it cannot be shown. Called under
// the session's frame lock.
HBITMAP MakeFrameBitmap(const RFBRectangle& frame, int depth)
{
    if (!ConvertsPixels(frame.m_PixelFormat, depth))
    {
        // The format cannot be converted: the frame holds a device image.
        HBITMAP bitmap = nullptr;
        CBitmapEx image;
        image.LoadFromImage(frame.m_Pixels.data(), frame.m_Pixels.size());
        if (image.GetPixels() != nullptr)
        {
            if (depth == 16)
                image.CreateDeviceBitmap565(&bitmap);
            else
                image.CreateDeviceBitmap(&bitmap);
        }
        return bitmap;
    }
    // A raw frame: only a complete picture is shown. The decoders hand on decoded rectangles; a frame
    // in another encoding is decoded here first.
    const std::uint64_t expected = frame.PixelCount() * frame.m_PixelFormat.BytesPerPixel();
    std::vector<std::uint8_t> decoded;
    std::span<const std::uint8_t> pixels;
    bool extracted = true;
    if (frame.m_nEncoding == kEncodingRaw)
    {
        if (frame.m_Pixels.size() >= expected)
            pixels = std::span<const std::uint8_t>(frame.m_Pixels).first(static_cast<std::size_t>(expected));
    }
    else
    {
        extracted = frame.ExtractPixels(decoded);
        pixels = decoded;
    }
    if (!extracted || pixels.size() != expected || expected == 0)
    {
        LogLine("screen update of %ux%u decoded to %zu bytes, not %llu; not shown", frame.m_nWidth,
                frame.m_nHeight, pixels.size(), static_cast<unsigned long long>(expected));
        return nullptr;
    }
    return CreateBitmapFromPicture(
        MakeFramePicture(frame.m_PixelFormat, depth, pixels, frame.m_nWidth, frame.m_nHeight),
        static_cast<UINT>(depth));
}
// Makes the changed areas of `shown` (the bitmap MakeFrameBitmap made from an earlier state of this
// frame) anew in place, each pixel as MakeFrameBitmap makes it. False when only a new bitmap can show
// the frame: a device image, a frame not kept as raw pixels, other sides or another depth. Called
// under the session's frame lock.
bool UpdateFrameBitmap(HBITMAP shown, const RFBRectangle& frame, int depth,
                       std::span<const FrameArea> changed)
{
    BITMAP info{};
    if (shown == nullptr || frame.m_nEncoding != kEncodingRaw ||
        !ConvertsPixels(frame.m_PixelFormat, depth) || GetObject(shown, &info) == 0 ||
        info.bmWidth != frame.m_nWidth || info.bmHeight != frame.m_nHeight || info.bmBitsPixel != depth)
        return false;
    struct Update
    {
        const RFBRectangle& frame;
        int depth;
        std::span<const FrameArea> changed;
        bool done = false;
    } update{frame, depth, changed};
    WriteBitmapPictureInPlace(
        shown,
        [](void* context, QImage& picture)
        {
            auto& u = *static_cast<Update*>(context);
            u.done = UpdateFramePicture(u.frame.m_PixelFormat, u.depth, u.frame.m_Pixels, u.changed, picture);
        },
        &update);
    return update.done;
}
} // namespace

CORVAPlugin::CORVAPlugin() : m_strInstanceText(GetInstanceText())
{
    CreatePluginWindow();
    CreateHardwareId(PlaceInRun());
    m_nManagerId = CreateConnectionManager();
}

CORVAPlugin::~CORVAPlugin()
{
    // Destroyed by the host (Delete or the last Release) or at unload: the module must not hand
    // this object out again.
    GetModule().ForgetPlugin(this);
    m_pScriptedUser.reset(); // it acts through everything below
    m_pUserRecorder.reset(); // written while the screen it takes its last picture from is there
    Phone().SetState(PhoneState::Ended);
    EndCookies();
    if (m_pSessionWindow)
    {
        m_pSessionWindow->DestroyWindow();
        m_pSessionWindow.reset();
    }
    DestroyControlSession();
    m_sessions.clear();
    m_retiredSessions.clear();
    m_retiredWindows.clear();
    DestroyConnectionManager(m_nManagerId);
    for (CPropertyPageInfo*& info : m_pageInfos)
    {
        delete info;
        info = nullptr;
    }
    m_pageInfos.clear();
    DestroyWindow();
}

void CORVAPlugin::CreatePluginWindow()
{
    if (!IsWindowClassRegistered(kPluginWindowClass) && !RegisterWindowClass(kPluginWindowClass))
    {
        LogLine("the plug-in's window class could not be registered");
        return;
    }
    if (!CreateMessageWindow(kPluginWindowClass))
        LogLine("the plug-in's hidden window could not be created");
}

int CORVAPlugin::Connect(std::uint32_t address, int port, CWnd* hostWindow)
{
    Phone().Mark(Results::Milestone::Started);
    Phone().SetState(PhoneState::Starting);
    CScriptedUser::TakeIdentityFromData();
    m_pHostWnd = hostWindow;
    m_hHostWnd = hostWindow != nullptr ? hostWindow->GetSafeHwnd() : nullptr;
    SetServer(address, port);
    m_bOneTimeConnection = ReadOneTimeConnection();
    if (m_bOneTimeConnection)
    {
        // The tester normally made it (manual reset) and its mode applies; otherwise ours does.
        bool existed = false;
        m_hConnectEvent = CNamedEvent::Create(kConnectEventName, false, false, &existed);
        if (!m_hConnectEvent)
            LogLine("the start event \"%s\" could not be opened; connecting at once", kConnectEventName);
    }
    OnEvent(kEventStart, 0, 0, nullptr, nullptr);
    // Asked to stop in the start wait: the host unwinds at once, without a selection or its boxes.
    if (platform::IsStopRequested())
        return 0;
    // Before the first screen: the recording starts at it.
    m_pUserRecorder = CUserRecorder::FromEnvironment(*this);
    const int selected = SelectApplication();
    // The user starts once the phone shows what it opens first (or its list).
    m_pScriptedUser = CScriptedUser::FromEnvironment(*this);
    if (m_pScriptedUser && !platform::IsStopRequested())
        m_pScriptedUser->Start();
    return selected;
}

void CORVAPlugin::SetServer(std::uint32_t address, int port)
{
    const in_addr addr{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    m_strServerAddress = text;
    m_nServerPort = port & 0xFFFF;
    UseServer(m_strServerAddress, m_nServerPort);
}

void CORVAPlugin::UseServer(const std::string& address, int port)
{
    m_strCurrentServer = address + ":" + std::to_string(port);
    if (CConnectionManager* manager = GetConnectionManager())
    {
        if (!manager->SetServerAddress(address, port))
            LogLine("the server address %s could not be used", m_strCurrentServer.c_str());
    }
}

void CORVAPlugin::StartConnection()
{
    RaiseEventWithInstance(kEventState, reinterpret_cast<std::intptr_t>(&kStateConnecting), 1);
    if (m_bOneTimeConnection && m_hConnectEvent)
    {
        Phone().SetState(PhoneState::Waiting);
        LoadWhatTheFirstScreenNeeds();
        LogLine("waiting for the start event");
        if (m_hConnectEvent->WaitUnlessStopped(INFINITE) == WaitResult::Stopped)
        {
            LogLine("asked to stop while waiting for the start event");
            return;
        }
        Phone().Released();
    }
    // Connect blocks this thread until the list comes anyway: it connects and sends APPCONFIG itself
    // rather than waking the worker to do it.
    if (!m_pControlSession)
        CreateControlSession(ConnectBy::CallingThread);
}

void CORVAPlugin::CreateControlSession(ConnectBy connectBy)
{
    ++m_nControlGeneration;
    // Before the session exists: its worker may connect it at once.
    Phone().Mark(Results::Milestone::ControlRequested);
    Phone().Begin(Phase::ControlConnect);
    Phone().SetState(PhoneState::Connecting);
    m_pControlSession = std::make_unique<CControlSession>(this, connectBy);
}

void CORVAPlugin::DestroyControlSession()
{
    // The destructor waits out a running callback, so a close reported before this point carries
    // the old generation.
    m_pControlSession.reset();
    ++m_nControlGeneration;
}

QString CORVAPlugin::GetName()
{
    return LoadStringFrom(GetModule().GetResourceHandle(), IDS_PLUGIN_NAME);
}

QString CORVAPlugin::GetDescription()
{
    return LoadStringFrom(GetModule().GetResourceHandle(), IDS_PLUGIN_DESCRIPTION);
}

void CORVAPlugin::OnHostWindowPosChanged(HWND hostWindow, int state, int x, int y, int width, int height)
{
    m_hHostWnd = hostWindow;
    if (m_pSessionWindow)
        m_pSessionWindow->OnHostWindowChanged(hostWindow, state, x, y, width, height);
}

void CORVAPlugin::OnLanguageChanged(int /*language: always US English*/)
{
    // A module that cannot be loaded stops the change here: the panes keep their texts.
    if (!GetModule().LoadLanguage("i4700orva"))
        return;
    if (m_pSessionWindow)
        m_pSessionWindow->RefreshPanes();
}

// ---- Hidden window ----

LRESULT CORVAPlugin::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_CONTROL_CLOSED:
        if (wParam == m_nControlGeneration.load())
            OnControlSessionLost();
        return 0;
    case WM_CONTROL_VALUE1:
    case WM_CONTROL_VALUE2:
        return 0;
    case WM_CLOSE_APPLICATION:
        CloseApplication();
        return 0;
    case WM_CONTROL_MESSAGE:
    {
        std::unique_ptr<CControlMessage> command(reinterpret_cast<CControlMessage*>(wParam));
        if (command)
            ExecuteCommand(*command);
        return 0;
    }
    case WM_RELEASE_SCREENS:
        m_bReleasePosted = false;
        ReleaseScreens();
        return 0;
    case WM_START_SIGNAL:
        if (m_hConnectEvent)
            m_hConnectEvent->SetEvent();
        return 0;
    default:
        return CWnd::WindowProc(message, wParam, lParam);
    }
}

void CORVAPlugin::OnTimer(UINT_PTR id)
{
    switch (id)
    {
    case kReconnectTimer:
        OnReconnectTimer();
        break;
    case kAppKeyTimer:
        KillTimer(kAppKeyTimer);
        m_nAppKeyTimer = 0;
        OpenFlag6Application();
        break;
    case kDelayedStartTimer:
        KillTimer(kDelayedStartTimer);
        m_nDelayedStartTimer = 0;
        OpenFlag5Application();
        break;
    case kRetryTimer:
        // Keeps running: OpenApplication stops it once a screen connects.
        OpenFlag5Application();
        break;
    default:
        CWnd::OnTimer(id);
        break;
    }
}

// ---- Control session (worker thread: post only) ----

void CORVAPlugin::OnControlSessionClosed()
{
    const WPARAM generation = m_nControlGeneration.load();
    m_nClosedGeneration.store(generation);
    ::PostMessage(GetSafeHwnd(), WM_CONTROL_CLOSED, generation, 0);
}

void CORVAPlugin::OnControlValue1(int value)
{
    ::PostMessage(GetSafeHwnd(), WM_CONTROL_VALUE1, static_cast<WPARAM>(value), 0);
}

void CORVAPlugin::OnControlValue2(int value)
{
    ::PostMessage(GetSafeHwnd(), WM_CONTROL_VALUE2, static_cast<WPARAM>(value), 0);
}

void CORVAPlugin::OnControlMessage(std::unique_ptr<CControlMessage> message)
{
    if (!message)
        return;
    // Ownership travels with the message; a message that cannot be posted is freed here.
    CControlMessage* raw = message.release();
    if (!::PostMessage(GetSafeHwnd(), WM_CONTROL_MESSAGE, reinterpret_cast<WPARAM>(raw), 0))
        delete raw;
}

void CORVAPlugin::OnControlSessionLost()
{
    DestroyControlSession();
    EndCookies();
    // Before anything that can show a message box: a phone nobody watches still reconnects.
    m_nReconnectTimer = SetTimer(kReconnectTimer, kReconnectPeriodMs);
    // Not failed for good: the next attempt is on its way.
    Phone().SetState(PhoneState::Reconnecting);
    LogLine("control connection lost; reconnecting in %u s", kReconnectPeriodMs / 1000);
    CloseApplication();
}

void CORVAPlugin::OnReconnectTimer()
{
    KillTimer(kReconnectTimer);
    m_nReconnectTimer = 0;
    RaiseEventWithInstance(kEventState, reinterpret_cast<std::intptr_t>(&kStateConnecting), 1);
    SwitchServer();
    LogLine("reconnecting to %s", m_strCurrentServer.c_str());
    Phone().Reconnecting();
    if (!m_pControlSession)
        CreateControlSession();
}

void CORVAPlugin::SwitchServer()
{
    if (m_bUseFailover && m_strFailoverAddress != "0.0.0.0")
        UseServer(m_strFailoverAddress, m_nFailoverPort);
    else
        UseServer(m_strServerAddress, m_nServerPort);
    m_bUseFailover = !m_bUseFailover;
}

void CORVAPlugin::EndCookies()
{
    if (m_bCookiesRequested)
        RaiseEvent(kEventCookiesEnd, m_nCookieKind, 0, nullptr);
    m_bCookiesRequested = false;
}

// ---- Selecting and opening ----

void CORVAPlugin::SendToHost(UINT message)
{
    if (m_pHostWnd != nullptr)
        ::SendMessage(m_pHostWnd->GetSafeHwnd(), message, 0, 0);
}

void CORVAPlugin::ShowNoApplicationBox()
{
    // Timer 510 keeps trying while the box may still be up: one box at a time.
    if (m_bNoApplicationBoxUp)
        return;
    m_bNoApplicationBoxUp = true;
    QString text = LoadStringFrom(GetModule().GetResourceHandle(), IDS_NO_APPLICATIONS);
    if (text.isEmpty())
        text = AfxLoadString(IDS_NO_APPLICATIONS); // the rest of the resource chain
    AfxMessageBox(text, MB_OK);
    m_bNoApplicationBoxUp = false;
}

int CORVAPlugin::SelectApplication()
{
    if (!m_pControlSession)
    {
        ShowNoApplicationBox();
        return 0;
    }
    if (!WaitForApplicationList())
    {
        if (platform::IsStopRequested())
        {
            LogLine("asked to stop while waiting for the application list");
            return 0;
        }
        // A list still awaited timed out; otherwise the connection failed, and that is recorded.
        if (Phone().IsRunning(Phase::AppConfig))
            ReportFailure(Phase::AppConfig, {Results::Cause::ListTimeout, 0}, "no application list received",
                          "none within " + std::to_string(kAppListWaitMs / 1000) + " s");
        else
            LogLine("no application list received");
    }
    const std::vector<AppDataPtr> apps = m_pControlSession->GetApplications();
    if (apps.empty())
    {
        ShowNoApplicationBox();
        SendToHost(WM_HOST_NO_APPLICATION);
        return 0;
    }
    const unsigned defaultApp = ReadDefaultApp();
    m_bLightClient = ReadUseLightClient();
    const HWND notify = m_pHostWnd != nullptr ? m_pHostWnd->GetSafeHwnd() : nullptr;
    int result = 0;
    if (defaultApp != 0)
    {
        SendToHost(WM_HOST_REFRESH);
        const int index = defaultApp > apps.size() ? 0 : static_cast<int>(defaultApp - 1);
        result = OpenApplication(index);
        if (CConnectionManager* manager = GetConnectionManager())
            manager->SetNotifyWindow(notify);
        return result;
    }
    // The chooser runs a modal loop in which the control session may go away: it shows its own copy.
    // No parent, and the language manager's own handle variable, so that a language module
    // reloaded while the chooser runs is the one its texts come from.
    CAppChooserDlg chooser(apps, nullptr);
    const HMODULE* language = GetModule().GetResourceHandleVariable();
    if (language != nullptr && *language != nullptr)
        chooser.SetResourceModule(language);
    if (chooser.DoModal() == IDOK)
    {
        SendToHost(WM_HOST_REFRESH);
        const int index = chooser.GetSelection();
        if (CConnectionManager* manager = GetConnectionManager())
            manager->SetNotifyWindow(notify);
        result = OpenApplication(index);
    }
    else
        SendToHost(WM_HOST_NO_APPLICATION);
    return result;
}

bool CORVAPlugin::WaitForApplicationList()
{
    // In short steps, so a control connection that failed ends the wait at once rather than after
    // the full time-out (the outcome is the same: selection goes on with the list there is). Each
    // step serves messages the worker sends to this thread's windows, so nothing deadlocks.
    constexpr DWORD kStepMs = 50;
    CEvent& ready = m_pControlSession->GetAppListReadyEvent();
    const std::uint64_t start = GetTickCount64();
    while (GetTickCount64() - start < kAppListWaitMs)
    {
        const WaitResult waited = ready.WaitUnlessStopped(kStepMs);
        if (waited != WaitResult::TimedOut)
            return waited == WaitResult::Signalled;
        if (m_nClosedGeneration.load() == m_nControlGeneration.load())
            return ready.Wait(0);
    }
    return ready.Wait(0);
}

int CORVAPlugin::OpenApplication(int index)
{
    if (!m_pControlSession)
        return 0;
    const bool held = !m_sessions.empty();
    // The list may have changed since the index was chosen (a new control session): check it now.
    const std::vector<AppDataPtr> apps = m_pControlSession->GetApplications();
    if (index < 0 || static_cast<std::size_t>(index) >= apps.size() || !apps[index])
    {
        LogLine("application %d is not in the list of %zu", index, apps.size());
        return 0;
    }
    const AppDataPtr app = apps[static_cast<std::size_t>(index)];
    if (!held)
    {
        ReleaseScreens();
        Phone().Mark(Results::Milestone::ScreenRequested);
        Phone().Begin(Phase::ScreenConnect);
        Phone().SetState(PhoneState::Screen);
        auto session = std::make_unique<CRFBSession>(index, this, app->GetId());
        const WaitResult connected = session->GetConnectedEvent().WaitUnlessStopped(kScreenConnectWaitMs);
        if (connected == WaitResult::Stopped)
        {
            // No retry and no window: the host is unwinding.
            LogLine("asked to stop while waiting for the screen of application %d", index);
            return 0;
        }
        if (connected == WaitResult::Signalled)
        {
            if (IsTimerRunning(kRetryTimer))
                KillTimer(kRetryTimer);
            m_nRetryTimer = 0;
            m_sessions.push_back(std::move(session));
        }
        else
        {
            // A screen connection that failed has recorded why; one that is still trying timed out.
            const std::string what = "the screen of application " + std::to_string(index);
            const std::string why =
                "not connected within " + std::to_string(kScreenConnectWaitMs / 1000) + " s";
            if (Phone().IsRunning(Phase::ScreenConnect))
                ReportFailure(Phase::ScreenConnect, {Results::Cause::ScreenTimeout, 0}, what, why);
            else
                LogLine("%s: %s", what.c_str(), why.c_str());
            session.reset();
            if (!IsTimerRunning(kRetryTimer))
                m_nRetryTimer = SetTimer(kRetryTimer, kRetryPeriodMs);
        }
    }
    const DeviceModel model = GetDeviceModel(GetDeviceTypeCode(), ReadFullScreen());
    QString prefix = QString::fromLatin1(model.pszName);
    if (!prefix.isEmpty())
        prefix += QStringLiteral(" - ");
    if (!m_pSessionWindow)
    {
        auto window =
            std::make_unique<CSessionWindow>(this, m_hHostWnd, model.nWidth, model.nHeight, nullptr);
        if (!window->IsWindow())
        {
            LogLine("the session window could not be created");
            return 0;
        }
        window->SetHostWnd(m_pHostWnd);
        m_pSessionWindow = std::move(window);
        SendToHost(WM_HOST_REFRESH);
    }
    if (!m_pSessionWindow->IsWindowVisible())
        m_pSessionWindow->ShowWindow(SW_SHOW);
    m_pSessionWindow->BringWindowToTop();
    if (!held)
    {
        const QString title = prefix + app->GetName();
        m_pSessionWindow->SetWindowText(title);
        m_pSessionWindow->SetBaseTitle(title);
    }
    return 1;
}

void CORVAPlugin::OpenFlag5Application()
{
    if (!m_pControlSession)
    {
        ShowNoApplicationBox();
        return;
    }
    const std::vector<AppDataPtr> apps = m_pControlSession->GetApplications();
    for (std::size_t i = 0; i < apps.size(); ++i)
    {
        if (apps[i] && apps[i]->GetFlag5())
        {
            OpenApplication(static_cast<int>(i));
            return;
        }
    }
}

int CORVAPlugin::OpenFlag6Application()
{
    const std::vector<AppDataPtr> apps =
        m_pControlSession ? m_pControlSession->GetApplications() : std::vector<AppDataPtr>{};
    if (apps.empty())
    {
        ShowNoApplicationBox();
        return 0;
    }
    for (std::size_t i = 0; i < apps.size(); ++i)
    {
        if (apps[i] && apps[i]->GetFlag6())
            return OpenApplication(static_cast<int>(i));
    }
    return 0;
}

void CORVAPlugin::ScheduleDelayedStart(std::uint32_t seconds)
{
    if (IsTimerRunning(kDelayedStartTimer))
    {
        KillTimer(kDelayedStartTimer);
        m_nDelayedStartTimer = 0;
        OpenFlag5Application();
        return;
    }
    // In 64 bits: n x 1000 overflows 32 bits from 4 294 968 s on.
    const std::uint64_t ms = std::min<std::uint64_t>(
        std::uint64_t{std::max(seconds, kMinDelayedStartSeconds)} * 1000, kMaxTimerPeriodMs);
    m_nDelayedStartTimer = SetTimer(kDelayedStartTimer, static_cast<UINT>(ms));
}

void CORVAPlugin::ShowSessionWindow()
{
    if (!m_pSessionWindow)
        return;
    if (!m_pSessionWindow->IsWindowVisible())
        m_pSessionWindow->ShowWindow(SW_SHOW);
    m_pSessionWindow->BringWindowToTop();
}

// ---- Closing ----

int CORVAPlugin::CloseApplication()
{
    if (m_pSessionWindow)
    {
        OnWindowClosed();
        if (!m_pControlSession)
            ShowNoApplicationBox();
    }
    return 0;
}

void CORVAPlugin::OnWindowClosed()
{
    ++m_nScreenCallbackDepth;
    // A screen closed by the user or the server leaves a connected phone without one; a failed screen
    // stays failed.
    if (Phone().GetState() == PhoneState::Shown || Phone().GetState() == PhoneState::Screen)
        Phone().SetState(PhoneState::Idle);
    EndStreams();
    RetireSessionWindow();
    RetireFrontSession();
    --m_nScreenCallbackDepth;
    ScheduleRelease();
}

void CORVAPlugin::RetireSessionWindow()
{
    if (!m_pSessionWindow)
        return;
    m_pSessionWindow->DestroyWindow();
    m_retiredWindows.push_back(std::move(m_pSessionWindow));
}

void CORVAPlugin::RetireFrontSession()
{
    if (m_sessions.empty())
        return;
    m_retiredSessions.push_back(std::move(m_sessions.front()));
    m_sessions.pop_front();
}

void CORVAPlugin::ScheduleRelease()
{
    if (m_nScreenCallbackDepth != 0 || m_bReleasePosted)
        return;
    if (m_retiredSessions.empty() && m_retiredWindows.empty())
        return;
    m_bReleasePosted = PostMessage(WM_RELEASE_SCREENS);
}

void CORVAPlugin::ReleaseScreens()
{
    // Inside a screen's own handler (or a box it opened) the objects are still on the stack.
    if (m_nScreenCallbackDepth != 0)
        return;
    m_retiredSessions.clear();
    m_retiredWindows.clear();
}

// ---- Screen sessions ----

void CORVAPlugin::OnSessionClosed(int /*id: every screen close ends the application*/)
{
    ++m_nScreenCallbackDepth;
    CloseApplication();
    --m_nScreenCallbackDepth;
    ScheduleRelease();
}

void CORVAPlugin::OnFrameUpdated(int id)
{
    ++m_nScreenCallbackDepth;
    ShowFrame(id);
    --m_nScreenCallbackDepth;
    ScheduleRelease();
}

void CORVAPlugin::OnSessionConnected(int id)
{
    CRFBSession* session = GetFrontSession();
    if (!m_pSessionWindow || session == nullptr || session->GetId() != id)
        return;
    session->SetPixelFormat(RequestedPixelFormat());
    session->SetEncodings({kEncodingRaw, kEncodingHextile});
    session->SendUpdateRequest(0, 0, kRequestWidth, kRequestHeight, false);
}

void CORVAPlugin::ShowFrame(int id)
{
    CRFBSession* session = GetFrontSession();
    if (session == nullptr || !m_pSessionWindow || session->GetId() != id)
        return;
    const std::uint64_t changes = session->GetChangeCount();
    if (changes != m_nChangesShown)
    {
        m_nChangesShown = changes;
        // The answer to a key is a picture received after the key went out. One the session had
        // received before (a server's own change, as a clock's tick, that crossed the key on the
        // way) only waited for the UI thread to show it: the key's answer is still to come.
        const std::chrono::steady_clock::time_point received = session->GetLastChangeTime();
        if (received >= m_keyToScreenFrom)
            Phone().ScreenChanged();
        if (m_pScriptedUser)
            m_pScriptedUser->OnPicture(changes, received);
        if (m_pUserRecorder)
            m_pUserRecorder->OnPicture();
    }
    if (m_bLightClient && !m_bFirstFrame)
    {
        ++m_nUpdateCount;
        m_pSessionWindow->SetUpdateCount(m_nUpdateCount);
        Phone().PictureShown(); // the count in the title is what a light client shows of an update
        return;
    }
    const int depth = GetDisplayBitsPerPixel();
    HBITMAP shown = m_pSessionWindow->GetFrameBitmap();
    HBITMAP bitmap = nullptr;
    bool updated = false;
    m_changedAreas.clear();
    // Only what the update changed is made anew in the bitmap shown (raw pixels, converted where
    // they lie); a new frame, a device image or a failed picture get a new bitmap, made straight
    // from the session's frame.
    session->ReadFrameChanges(
        [&](const RFBRectangle& frame, std::span<const FrameArea> changed, bool all)
        {
            if (!all && !m_bRemakePicture && m_nPictureSession == id &&
                UpdateFrameBitmap(shown, frame, depth, changed))
            {
                updated = true;
                m_changedAreas.assign(changed.begin(), changed.end());
                return;
            }
            bitmap = MakeFrameBitmap(frame, depth);
        });
    if (!updated && bitmap == nullptr)
    {
        m_bRemakePicture = true; // what changed meanwhile is not known: the next picture is made whole
        return;                  // the next update is tried afresh
    }
    m_bRemakePicture = false;
    if (!m_pThumbnail)
        m_pThumbnail = std::make_unique<CPictureThumbnail>();
    if (updated)
    {
        if (!m_changedAreas.empty())
        {
            m_pThumbnail->PictureChanged(shown, m_changedAreas);
            QRegion region;
            for (const FrameArea& area : m_changedAreas)
                region += QRect(area.x, area.y, area.width, area.height);
            m_pSessionWindow->FramePictureChanged(region);
        }
    }
    else
    {
        m_pThumbnail->PictureShown(bitmap); // before the window owns it: it is read in place
        m_pSessionWindow->SetFrameBitmap(bitmap);
        m_nPictureSession = id;
    }
    Phone().PictureShown();
    m_bFirstFrame = false;
}

QImage CORVAPlugin::ScreenImage()
{
    CRFBSession* session = GetFrontSession();
    if (session == nullptr)
        return {};
    HBITMAP bitmap = nullptr;
    session->ReadFrame([&](const RFBRectangle& frame) { bitmap = MakeFrameBitmap(frame, 32); });
    if (bitmap == nullptr)
        return {};
    QImage image = BitmapToImage(bitmap);
    DeleteObject(bitmap);
    return image;
}

// ---- Session window ----

void CORVAPlugin::OnKey(UINT nKeySym, UINT nReleased)
{
    if (CRFBSession* session = GetFrontSession())
    {
        if (m_pUserRecorder)
            m_pUserRecorder->OnKey(nKeySym, nReleased != 0);
        session->SendKey(nKeySym, nReleased != 0);
        session->SendUpdateRequest(0, 0, kRequestWidth, kRequestHeight, false);
        if (session->IsUsable())
            BeginKeyToScreen();
    }
}

void CORVAPlugin::OnPointer(const POINT* pPoint, UINT nPressed)
{
    CRFBSession* session = GetFrontSession();
    if (session == nullptr || pPoint == nullptr)
        return;
    if (m_pUserRecorder)
        m_pUserRecorder->OnPointer(pPoint->x, pPoint->y, nPressed != 0);
    session->SendPointer(*pPoint, static_cast<std::uint8_t>(nPressed));
    session->SendUpdateRequest(0, 0, kRequestWidth, kRequestHeight, false);
    if (session->IsUsable())
        BeginKeyToScreen();
}

void CORVAPlugin::BeginKeyToScreen()
{
    if (Phone().IsRunning(Phase::KeyToScreen))
        return; // it runs from the first key not yet answered
    m_keyToScreenFrom = std::chrono::steady_clock::now();
    Phone().BeginIfIdle(Phase::KeyToScreen);
}
} // namespace ORVA
