#include "plugin/rfb/RFBSession.h"

#include "plugin/rfb/ClientMessages.h"
#include "plugin/rfb/RFBConnection.h"

#include <algorithm>

namespace ORVA
{
namespace
{
// The window class is registered once per process.
bool RegisterSessionClass()
{
    // A function-local static runs its initializer once, even with several threads, so a failure
    // is remembered too. A class that is already registered counts as success.
    static const bool registered =
        RegisterWindowClass(kRFBSessionWindowClass) || IsWindowClassRegistered(kRFBSessionWindowClass);
    return registered;
}
} // namespace

CRFBSession::CRFBSession(int id, IRFBSessionEventHandler* handler, std::string application)
    : m_nId(id), m_pHandler(handler)
{
    m_Frame.Clear();
    OnMessage(WM_RFB_CONNECTED, [this](WPARAM w, LPARAM l) { return OnRfbConnected(w, l); });
    OnMessage(WM_RFB_DISCONNECTED, [this](WPARAM w, LPARAM l) { return OnRfbDisconnected(w, l); });
    OnMessage(WM_RFB_UPDATE, [this](WPARAM w, LPARAM l) { return OnRfbUpdate(w, l); });
    OnMessage(WM_RFB_UPDATE_DROPPED, [this](WPARAM w, LPARAM l) { return OnRfbUpdateDropped(w, l); });
    // If either step fails, m_hWindow stays null: the connection is still created, but its reports
    // are dropped and its updates are not merged.
    if (RegisterSessionClass() && CreateMessageWindow(kRFBSessionWindowClass))
        m_hWindow = GetSafeHwnd();
    m_pConnection = std::make_unique<CRFBConnection>(this, std::move(application));
}

CRFBSession::~CRFBSession()
{
    m_pConnection.reset();
    DestroyWindow();
}

CEvent& CRFBSession::GetConnectedEvent()
{
    return m_pConnection->GetConnectedEvent();
}

void CRFBSession::PostToWindow(UINT message, WPARAM wParam)
{
    // A dead handle goes nowhere; without a window the report is dropped.
    if (m_hWindow != nullptr)
        ::PostMessage(m_hWindow, message, wParam, 0);
}

void CRFBSession::OnConnected(SOCKET_ENTRY* socket)
{
    PostToWindow(WM_RFB_CONNECTED, reinterpret_cast<WPARAM>(socket));
}

void CRFBSession::OnDisconnected()
{
    PostToWindow(WM_RFB_DISCONNECTED);
}

void CRFBSession::OnFramebufferUpdate(std::unique_ptr<FramebufferUpdateMsg> message)
{
    if (m_hWindow == nullptr || !message)
        return;
    CSingleLock lock(m_csFrame);
    if (m_bFirstUpdate)
    {
        if (message->m_Rectangles.empty())
        {
            // Nothing to start the frame with: it stays empty and the next update still starts it.
            PostToWindow(WM_RFB_UPDATE_DROPPED);
            return;
        }
        m_Frame = message->GetRectangle(0); // the other rectangles of the first update are not used
        m_bFirstUpdate = false;
        m_bAllChanged = true;
        m_ChangedAreas.clear();
        ++m_nChanges;
        m_lastChange = std::chrono::steady_clock::now();
    }
    else
    {
        bool changed = false;
        for (const RFBRectangle& rect : message->m_Rectangles)
        {
            FrameArea area;
            if (m_Frame.Blit(rect, &area)) // clipped to the frame
            {
                changed = true;
                NoteChange(area);
            }
        }
        m_nChanges += changed;
        if (changed)
            m_lastChange = std::chrono::steady_clock::now();
    }
    PostToWindow(WM_RFB_UPDATE);
}

void CRFBSession::NoteChange(const FrameArea& area)
{
    if (m_bAllChanged)
        return;
    // Past a few areas their bounds stand for them all: repainting more costs less than tracking it.
    constexpr std::size_t kMaxAreas = 16;
    if (m_ChangedAreas.size() < kMaxAreas)
    {
        m_ChangedAreas.push_back(area);
        return;
    }
    FrameArea& bounds = m_ChangedAreas.front();
    for (const FrameArea& other : m_ChangedAreas)
    {
        const int right = std::max(bounds.x + bounds.width, other.x + other.width);
        const int bottom = std::max(bounds.y + bounds.height, other.y + other.height);
        bounds.x = std::min(bounds.x, other.x);
        bounds.y = std::min(bounds.y, other.y);
        bounds.width = right - bounds.x;
        bounds.height = bottom - bounds.y;
    }
    m_ChangedAreas.resize(1);
    NoteChange(area);
}

void CRFBSession::OnUpdateDropped()
{
    PostToWindow(WM_RFB_UPDATE_DROPPED);
}

LRESULT CRFBSession::OnRfbConnected(WPARAM wParam, LPARAM)
{
    // Set first, so the controller's sends in its handler go out.
    m_pSocket = reinterpret_cast<SOCKET_ENTRY*>(wParam);
    if (m_pHandler != nullptr)
        m_pHandler->OnSessionConnected(m_nId);
    return 0;
}

LRESULT CRFBSession::OnRfbDisconnected(WPARAM, LPARAM)
{
    m_pSocket = nullptr;
    // Last: the handler may destroy this session.
    if (m_pHandler != nullptr)
        m_pHandler->OnSessionClosed(m_nId);
    return 0;
}

LRESULT CRFBSession::OnRfbUpdate(WPARAM, LPARAM)
{
    // The session is used again after this call, so OnFrameUpdated must not destroy it, unlike
    // OnSessionClosed. The handler goes first and can take the frame before more data is
    // requested.
    if (m_pHandler != nullptr)
        m_pHandler->OnFrameUpdated(m_nId);
    if (m_pSocket != nullptr)
        SendUpdateRequest(0, 0, kRequestWidth, kRequestHeight, true);
    return 0;
}

LRESULT CRFBSession::OnRfbUpdateDropped(WPARAM, LPARAM)
{
    // A dropped update still needs a new request: an RFB server sends updates on request, so
    // staying silent here could stall the screen. The handler is not told, as the frame has not
    // changed.
    if (m_pSocket != nullptr)
        SendUpdateRequest(0, 0, kRequestWidth, kRequestHeight, true);
    return 0;
}

void CRFBSession::SendUpdateRequest(std::uint16_t x, std::uint16_t y, std::uint16_t width,
                                    std::uint16_t height, bool incremental)
{
    if (m_pSocket != nullptr)
        CFrameBufferUpdateRequest(incremental, x, y, width, height).Send(m_pSocket, true);
}

void CRFBSession::SendKey(std::uint32_t key, bool released)
{
    if (m_pSocket != nullptr)
        CKeyboardEvent(key, !released).Send(m_pSocket, true);
}

void CRFBSession::SendPointer(POINT position, std::uint8_t buttons)
{
    if (m_pSocket != nullptr)
        CMouseEvent(buttons, static_cast<std::uint16_t>(position.x), static_cast<std::uint16_t>(position.y))
            .Send(m_pSocket, true);
}

void CRFBSession::SetPixelFormat(const RFBPixelFormat& format)
{
    if (m_pSocket != nullptr)
        CPixelFormatMessage(format).Send(m_pSocket, true);
}

void CRFBSession::SetEncodings(const std::vector<std::int32_t>& encodings)
{
    if (m_pSocket != nullptr)
        CEncodingsMessage(encodings).Send(m_pSocket, true);
}

void CRFBSession::GetFrame(RFBRectangle& frame)
{
    CSingleLock lock(m_csFrame);
    frame = m_Frame;
}
} // namespace ORVA
