// The controller's part in the host's telephony: host events, server commands with their result
// codes, dialing, the two audio streams, cookies and the failover server. UI thread only.
#include "plugin/core/ORVAPlugin.h"
#include "plugin/core/ScriptedUser.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "platform/Wnd.h"
#include "plugin/base/ControlWire.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ControlMessage.h"
#include "plugin/control/CookieStore.h"
#include "plugin/core/Dialing.h"
#include "plugin/display/SessionUIStatusBar.h"
#include "plugin/display/SessionWindow.h"

#include <QGuiApplication>
#include <QStyleHints>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace ORVA
{
namespace
{
constexpr UINT IDS_DIAL_QUESTION = 5011;
constexpr DWORD kKeyPressMs = 50;
constexpr int kFallbackDoubleClickMs = 400; // without a Qt application there is no style to ask
constexpr DWORD kKeyAfterToggleMs = 100;

// The state numbers raised on when a stream starts and off when it stops, in this order.
const std::array<std::int32_t, 6> kStreamIndicators = {174, 346, 102, 101, 109, 108};

std::intptr_t Address(const void* p)
{
    return reinterpret_cast<std::intptr_t>(p);
}

// A zero-filled copy of `declared` bytes holding what the message carried: the host reads the
// declared length, which can be more than a cut message kept.
std::vector<char> CookieText(const std::string& carried, std::size_t declared)
{
    // The extra byte keeps a zero at the end even when the text fills the declared length: "abc"
    // with 5 declared gives the three letters and three zeros. The min below cuts a text that is
    // longer than declared.
    std::vector<char> text(declared + 1, '\0');
    std::memcpy(text.data(), carried.data(), std::min(carried.size(), declared));
    return text;
}
} // namespace

int CORVAPlugin::RaiseEvent(unsigned code, std::intptr_t first, std::intptr_t second, const void* data)
{
    // Without a sink the answer is -1, which callers that test for 0 take as a refusal.
    if (m_pSink == nullptr)
        return -1;
    return m_pSink->OnEvent(code, first, second, const_cast<void*>(data), static_cast<C4700Plugin*>(this));
}

int CORVAPlugin::RaiseEventWithInstance(unsigned code, std::intptr_t first, std::intptr_t second)
{
    return RaiseEvent(code, first, second, m_strInstanceText.utf16());
}

bool CORVAPlugin::IsBusy() const
{
    return m_pControlSession && m_pControlSession->IsBusy();
}

bool CORVAPlugin::IsSessionWindowVisible() const
{
    return m_pSessionWindow && m_pSessionWindow->IsWindowVisible();
}

int CORVAPlugin::OnEvent(unsigned code, std::intptr_t first, std::intptr_t second, void* data, void* sender)
{
    switch (code)
    {
    case kEventKey:
        if (second == 0)
            OnHostKey(static_cast<int>(first));
        break;
    case kEventGiveUp:
        if (m_pControlSession)
            EndStreams();
        PostMessage(WM_CLOSE_APPLICATION);
        RaiseEventWithInstance(kEventState, 0, 0);
        DestroyControlSession();
        break;
    case kEventStreamEndKey:
        if ((m_bStream2ByKey && m_bStream2Active) || (m_bStream1ByKey && !m_bStream1Idle))
            PressKey27();
        else
        {
            if (m_bStream2Active && !m_bStream2ByKey)
                SetStreamMode(kControlTypeStopStream2);
            if (!m_bStream1Idle && !m_bStream1ByKey)
                ReturnStream1ToIdle();
        }
        break;
    case kEventCookiesStart:
        EnumCookies(static_cast<int>(first), &CORVAPlugin::OnCookieRecord, this);
        break;
    case kEventSendCookie:
        if (m_pControlSession && first == m_nCookieKind)
            m_pControlSession->SendCookie(static_cast<int>(first), second != 0,
                                          static_cast<const COOKIE_RECORD*>(data));
        break;
    case kEventHideScreen:
        if (m_pSessionWindow)
        {
            if (first != 0)
                m_pSessionWindow->ShowWindow(SW_HIDE);
            else
            {
                m_pSessionWindow->ShowWindow(SW_RESTORE);
                m_pSessionWindow->BringWindowToTop();
            }
        }
        break;
    case kEventStart:
        StartConnection();
        break;
    default:
        break;
    }
    if (m_pControlSession)
        return m_pControlSession->OnHostEvent(code, first, second, data, sender);
    return -1;
}

int CORVAPlugin::OnCookieRecord(int kind, void* context, int /*reserved*/, const COOKIE_RECORD* record)
{
    auto* self = static_cast<CORVAPlugin*>(context);
    return self->OnEvent(kEventSendCookie, kind, 0, const_cast<COOKIE_RECORD*>(record), nullptr);
}

void CORVAPlugin::OnHostKey(int key)
{
    switch (key)
    {
    case 18:
        // The test comes before the step, so the volume never passes 19 here: 18 becomes 19 and
        // raises the event, while a further press raises nothing. The other key stops at 0 in the
        // same way.
        if (!m_bStream1Idle && m_nVolume < 19)
        {
            ++m_nVolume;
            RaiseEvent(kEventVolume, m_nAudioDevice, m_nVolume, nullptr);
        }
        break;
    case 19:
        if (!m_bStream1Idle && m_nVolume > 0)
        {
            --m_nVolume;
            RaiseEvent(kEventVolume, m_nAudioDevice, m_nVolume, nullptr);
        }
        break;
    case 28:
        EndStreams();
        break;
    case 30:
    case 31:
        // The choice is kept even when no stream runs; the next event list is built with it.
        m_nAudioDevice = key == 30 ? 1 : 2;
        if (IsStreamActive())
            ApplyAudioDevice();
        break;
    case 59:
        // A second press within the double-click time is the normal selection; a single one opens
        // the flag-6 application when the timer expires.
        if (IsTimerRunning(kAppKeyTimer))
        {
            // The timer is stopped first, so the single-press action does not follow the
            // selection.
            KillTimer(kAppKeyTimer);
            m_nAppKeyTimer = 0;
            SelectApplication();
        }
        else
        {
            const int interval = QGuiApplication::instance() != nullptr
                                     ? QGuiApplication::styleHints()->mouseDoubleClickInterval()
                                     : kFallbackDoubleClickMs;
            m_nAppKeyTimer = SetTimer(kAppKeyTimer, static_cast<UINT>(interval));
        }
        break;
    default:
        break;
    }
}

int CORVAPlugin::ExecuteCommand(const CControlMessage& message)
{
    const std::uint32_t type = message.GetType();
    int result = kResultDone;
    switch (type)
    {
    case kControlTypeStartStream1:
    case kControlTypeStartStream1ByKey:
        RaiseEvent(kEventScreenShown, 5, 0, nullptr);
        RaiseEvent(kEventVolume, m_nAudioDevice, m_nVolume, nullptr);
        OpenFlag6Application();
        result = SetStreamMode(type);
        break;
    case kControlTypeStartStream2:
    case kControlTypeStopStream1:
    case kControlTypeStopStream2:
    case kControlTypeStartStream2ByKey:
        result = SetStreamMode(type);
        break;
    case kControlTypeEndSession:
        OnWindowClosed();
        RaiseEventWithInstance(kEventState, 0, 0);
        DestroyControlSession();
        break;
    case kControlTypeDial:
        result = Dial(message.GetText0());
        break;
    case kControlTypeStreamParameters:
        StoreStreamParameters(m_stream, message.GetByte4(), message.GetByte5(), message.GetByte6(),
                              message.GetShort16(), message.GetShort18(), message.GetLong20());
        break;
    case kControlTypeShowWindow:
        ShowSessionWindow();
        break;
    case kControlTypeHideWindow:
        if (m_pSessionWindow && m_bStream1Idle && !m_bStream2Active)
            m_pSessionWindow->ShowWindow(SW_HIDE);
        break;
    case kControlTypeDelayedStart:
        ScheduleDelayedStart(message.GetLong0());
        break;
    case kControlTypeCookie:
        if (!m_bCookiesRequested)
        {
            RaiseEvent(kEventCookiesStart, m_nCookieKind, 0, nullptr);
            m_bCookiesRequested = true;
        }
        result = ForwardCookie(message);
        break;
    case kControlTypeSendCookies:
        OnEvent(kEventCookiesStart, m_nCookieKind, 0, nullptr, nullptr);
        m_bCookiesRequested = true;
        break;
    case kControlTypeFailoverServer:
        SetFailoverServer(message);
        break;
    default: // 8, 11 and unknown types: nothing to do
        break;
    }
    // After command 5 the connection is gone and nothing is sent.
    message.SendStatus(static_cast<std::uint32_t>(result), type);
    if (m_pScriptedUser)
        m_pScriptedUser->OnServerCommand(type);
    return result;
}

// ---- Dialing ----

int CORVAPlugin::Dial(const std::string& number)
{
    // A busy session or a running stream refuses the call before the user is asked; the answer No
    // gives the same code.
    if (IsBusy() || IsStreamActive())
        return kResultDialRefused;
    // The number is an argument, never part of the format.
    const QString question = AfxLoadString(IDS_DIAL_QUESTION).arg(FromAnsi(number));
    if (AfxMessageBox(question, MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON1) != IDYES)
        return kResultDialRefused;
    DialNumber(number);
    return kResultDone;
}

// Blocks the UI thread for about 50 ms per key. The text "12#" presses 1, 2, 11 and then the end
// key 31, about 200 ms in all; a character without a key, such as a space, takes no time.
void CORVAPlugin::DialNumber(const std::string& number)
{
    for (int key : DialKeys(number))
    {
        RaiseEventWithInstance(kEventKey, key, 1);
        Sleep(kKeyPressMs);
        // Handlers of sent messages can run here, between press and release, so member state may
        // have changed when the call returns.
        ServeSentMessages();
        RaiseEventWithInstance(kEventKey, key, 0);
    }
    // The end key follows even when no character gave a key. It carries no instance text, unlike
    // the digits.
    RaiseEvent(kEventKey, kKeyDialEnd, 1, nullptr);
    Sleep(kKeyPressMs);
    ServeSentMessages();
    RaiseEvent(kEventKey, kKeyDialEnd, 0, nullptr);
}

// Takes about 150 ms: 50 with the key down and 100 after its release, so the caller's next event
// comes clearly after the key. Messages are served twice meanwhile, so a caller must read members
// such as the window pointer again afterwards.
void CORVAPlugin::PressKey27()
{
    RaiseEvent(kEventKey, kKeyStreamToggle, 1, nullptr);
    Sleep(kKeyPressMs);
    ServeSentMessages();
    RaiseEvent(kEventKey, kKeyStreamToggle, 0, nullptr);
    Sleep(kKeyAfterToggleMs);
    ServeSentMessages();
}

// ---- Streams ----

bool CORVAPlugin::RaiseList(StreamList kind, int device, unsigned* refusedCode)
{
    const std::vector<HOST_EVENT> events = BuildEventList(kind, device, m_stream, m_nListScratch);
    if (m_pSink == nullptr)
    {
        // Nobody to accept the list: its first event counts as refused.
        if (refusedCode != nullptr)
            *refusedCode = events.empty() ? 0 : events.front().nCode;
        return events.empty();
    }
    // Stops at the first event the host answers with anything but 0. The events before it have
    // already gone out and are not taken back. The refused code is written only on a refusal, so
    // the caller sets its variable beforehand.
    for (const HOST_EVENT& event : events)
    {
        if (RaiseEvent(event.nCode, event.nFirst, event.nSecond,
                       reinterpret_cast<const void*>(event.nData)) != 0)
        {
            if (refusedCode != nullptr)
                *refusedCode = event.nCode;
            return false;
        }
    }
    return true;
}

int CORVAPlugin::SetStreamMode(std::uint32_t type)
{
    if (!IsSessionWindowVisible())
        return kResultNoWindow;
    if (IsBusy())
    {
        if (type == kControlTypeStartStream1 || type == kControlTypeStartStream2 ||
            (type == kControlTypeStopStream1 && m_bStream1Idle) ||
            (type == kControlTypeStopStream2 && !m_bStream2Active))
            return kResultBusy;
    }
    if (!m_bStream1Idle && (type == kControlTypeStartStream1 || type == kControlTypeStartStream1ByKey))
        return kResultStreamRefused;
    if (m_bStream2Active && (type == kControlTypeStartStream2 || type == kControlTypeStartStream2ByKey))
        return kResultStreamRefused;
    if (type == kControlTypeStartStream1ByKey || type == kControlTypeStartStream2ByKey)
        PressKey27();

    StreamList kind = StreamList::StopStream2;
    if (type == kControlTypeStartStream1 || type == kControlTypeStartStream1ByKey)
        kind = StreamList::StartStream1;
    else if (type == kControlTypeStartStream2 || type == kControlTypeStartStream2ByKey)
        kind = StreamList::StartStream2;
    else if (type == kControlTypeStopStream1)
        kind = StreamList::StopStream1;
    unsigned refused = 0;
    if (!RaiseList(kind, m_nAudioDevice, &refused))
        return refused == 0x2003 ? kResultRouteRefused : kResultStreamRefused;
    // The key variant's PressKey27 may have ended in a nested loop that closed the window.
    CSessionWindow* window = m_pSessionWindow.get();
    switch (kind)
    {
    case StreamList::StartStream1:
        m_bStream1Idle = false;
        if (window != nullptr)
            window->SetPaneState(0, true);
        SetIndicators(true);
        m_bStream1ByKey = type == kControlTypeStartStream1ByKey;
        return kResultStream1Started;
    case StreamList::StartStream2:
        m_bStream2Active = true;
        if (window != nullptr)
            window->SetPaneState(1, true);
        SetIndicators(true);
        m_bStream2ByKey = type == kControlTypeStartStream2ByKey;
        return kResultStream2Started;
    case StreamList::StopStream1:
        m_bStream1Idle = true;
        if (window != nullptr)
            window->SetPaneState(0, false);
        SetIndicators(false);
        m_bStream1ByKey = false;
        return kResultStream1Stopped;
    default:
        m_bStream2Active = false;
        if (window != nullptr)
            window->SetPaneState(1, false);
        SetIndicators(false);
        m_bStream2ByKey = false;
        return kResultStream2Stopped;
    }
}

void CORVAPlugin::ReturnStream1ToIdle()
{
    // Stops stream 1 like type 3, but gives no result to the caller. When busy, it goes on only if
    // the stream is running; a refused list leaves the flags unchanged.
    if (!IsSessionWindowVisible() || (IsBusy() && m_bStream1Idle))
        return;
    if (!RaiseList(StreamList::StopStream1, m_nAudioDevice, nullptr))
        return;
    m_bStream1Idle = true;
    if (m_pSessionWindow)
        m_pSessionWindow->SetPaneState(0, false);
    SetIndicators(false);
    m_bStream1ByKey = false;
}

void CORVAPlugin::EndStreams()
{
    if (!IsStreamActive())
        return;
    ReturnStream1ToIdle();
    SetStreamMode(kControlTypeStopStream2);
    if (m_pControlSession)
        m_pControlSession->SendEvent(kControlEventStreamsEnded);
}

void CORVAPlugin::SetIndicators(bool on)
{
    // The host gets the address of the number, not the number itself. The array is static, so the
    // address stays valid after the call.
    for (const std::int32_t& state : kStreamIndicators)
        RaiseEventWithInstance(kEventState, Address(&state), on ? 1 : 0);
}

void CORVAPlugin::ApplyAudioDevice()
{
    // Every event goes out whatever the host answers.
    for (const HOST_EVENT& event :
         BuildEventList(StreamList::Device, m_nAudioDevice, m_stream, m_nListScratch))
        RaiseEvent(event.nCode, event.nFirst, event.nSecond, reinterpret_cast<const void*>(event.nData));
}

// ---- Cookies and the failover server ----

int CORVAPlugin::ForwardCookie(const CControlMessage& message)
{
    const BYTE flags = message.GetCookieFlags();
    const std::string name = message.GetCookieName();
    COOKIE_EVENT event;
    event.nKind = message.GetCookieKind();
    // The bit 2 turns the option on and the bit 4 chooses between its two values: flags 2 give
    // option 1, flags 6 give 2, and flags 4 alone give 0. The bit 1 sets the scope separately, so
    // flags 7 give option 2 and scope 2.
    event.nOption = (flags & 2) == 0 ? 0 : ((flags & 4) != 0 ? 2 : 1);
    event.nScope = (flags & 1) != 0 ? 2 : 1;
    event.nNameLength = message.GetCookieNameLength();
    // The name "*" discards any value the message carries, so the event goes out as
    // kEventCookieNoValue.
    event.nValueLength = name == "*" ? 0 : message.GetCookieValueLength();
    // The copies live until the event call has returned.
    std::vector<char> nameCopy = CookieText(name, event.nNameLength);
    std::vector<char> valueCopy;
    event.pName = nameCopy.data();
    if (event.nValueLength > 0)
    {
        valueCopy = CookieText(message.GetCookieValue(), event.nValueLength);
        event.pValue = valueCopy.data();
    }
    // The host answers through this variable, and the return value of RaiseEvent is not used. As
    // it starts at 0, a host that writes nothing counts as success. Without a value the answer is
    // not looked at.
    int hostResult = 0;
    if (event.nValueLength > 0)
    {
        RaiseEvent(kEventCookieValue, Address(&event), Address(&hostResult), nullptr);
        if (hostResult == 0)
            return kResultDone;
        return hostResult == -2 ? kResultCookieRefused : kResultCookieFailed;
    }
    RaiseEvent(kEventCookieNoValue, Address(&event), Address(&hostResult), nullptr);
    return kResultDone;
}

void CORVAPlugin::SetFailoverServer(const CControlMessage& message)
{
    // The address word holds the four bytes as they came off the wire.
    const std::uint32_t raw = message.GetLong0();
    // Copying the memory instead of shifting the word keeps the wire order whatever the machine's
    // byte order, so the first byte received becomes the first number of the dotted text.
    std::array<BYTE, 4> bytes{};
    std::memcpy(bytes.data(), &raw, bytes.size());
    m_strFailoverAddress = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    m_nFailoverPort = message.GetShort4();
    WriteFailoverServer(bytes, static_cast<std::uint32_t>(m_nFailoverPort));
    LogLine("failover server %s:%d", m_strFailoverAddress.c_str(), m_nFailoverPort);
}
} // namespace ORVA
