#pragma once
// One application screen session: owns the screen connection, keeps the remote screen as one
// accumulated frame, and carries the connection's reports from the worker thread to the UI thread
// through messages posted to its own hidden window ("ORVARFBSession").
//
// Threads: constructed, used and destroyed on the UI thread; the IRFBSession operations are called
// on the connection manager's worker thread (under the connection's protocol and listener locks) and
// only merge into the frame under m_csFrame and post. m_pSocket is read and written on the UI thread
// only.
#include "platform/Sync.h"
#include "platform/Types.h"
#include "platform/Wnd.h"
#include "plugin/base/RfbWire.h"
#include "plugin/control/Session.h"
#include "plugin/rfb/IRFBSession.h"
#include "plugin/rfb/RFBRectangle.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ORVA
{
class CRFBConnection;

inline constexpr const char* kRFBSessionWindowClass = "ORVARFBSession";
inline constexpr UINT WM_RFB_CONNECTED = WM_USER + 101; // wParam: the socket entry
inline constexpr UINT WM_RFB_DISCONNECTED = WM_USER + 102;
inline constexpr UINT WM_RFB_UPDATE = WM_USER + 103;
inline constexpr UINT WM_RFB_UPDATE_DROPPED = WM_USER + 104; // no frame change; ask for the next one

// The region every update request names, whatever the model's screen size.
inline constexpr std::uint16_t kRequestWidth = 240;
inline constexpr std::uint16_t kRequestHeight = 255;

class CRFBSession : public CWnd, public IRFBSession
{
public:
    // UI thread: the hidden window, then the connection, which starts connecting at once.
    CRFBSession(int id, IRFBSessionEventHandler* handler, std::string application);
    // UI thread: the connection first (no report arrives after that), then the window (messages still
    // queued for it are discarded).
    ~CRFBSession() override;

    // Set when APPCONNECT answered 2xx; the controller waits on it right after construction.
    CEvent& GetConnectedEvent();

    // UI thread. Each sends queued, and only while the session is usable (between WM_RFB_CONNECTED
    // and WM_RFB_DISCONNECTED); otherwise nothing is sent.
    void SendUpdateRequest(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                           bool incremental);
    void SendKey(std::uint32_t key, bool released);
    // The low 16 bits of each coordinate are sent.
    void SendPointer(POINT position, std::uint8_t buttons);
    void SetPixelFormat(const RFBPixelFormat& format);
    void SetEncodings(const std::vector<std::int32_t>& encodings);

    // Any thread; a copy of the frame taken under m_csFrame.
    void GetFrame(RFBRectangle& frame);
    // Any thread: `read` sees the frame under m_csFrame, so a picture can be made from it without
    // copying it first; the worker's next merge waits until `read` returns.
    template <class Reader> void ReadFrame(Reader&& read)
    {
        CSingleLock lock(m_csFrame);
        read(static_cast<const RFBRectangle&>(m_Frame));
    }
    // Any thread: as ReadFrame, and `read` is also told what changed since the last of these calls:
    // read(frame, areas, all), `all` when the frame was made anew (then the areas are not used). The
    // areas are then forgotten.
    template <class Reader> void ReadFrameChanges(Reader&& read)
    {
        CSingleLock lock(m_csFrame);
        read(static_cast<const RFBRectangle&>(m_Frame), std::span<const FrameArea>(m_ChangedAreas),
             m_bAllChanged);
        m_ChangedAreas.clear();
        m_bAllChanged = false;
    }
    // Any thread: how many updates have changed the frame so far (the first one included). An update
    // that repaints what is there already (the answer to a full request) changes nothing.
    std::uint64_t GetChangeCount()
    {
        CSingleLock lock(m_csFrame);
        return m_nChanges;
    }
    // Any thread: when the last update that changed the frame was received (merged into it).
    std::chrono::steady_clock::time_point GetLastChangeTime()
    {
        CSingleLock lock(m_csFrame);
        return m_lastChange;
    }
    int GetId() const { return m_nId; }
    bool IsUsable() const { return m_pSocket != nullptr; }

    // IRFBSession, worker thread.
    void OnConnected(SOCKET_ENTRY* socket) override;
    void OnDisconnected() override;
    void OnFramebufferUpdate(std::unique_ptr<FramebufferUpdateMsg> message) override;
    void OnUpdateDropped() override;

private:
    LRESULT OnRfbConnected(WPARAM wParam, LPARAM lParam);
    LRESULT OnRfbDisconnected(WPARAM wParam, LPARAM lParam);
    LRESULT OnRfbUpdate(WPARAM wParam, LPARAM lParam);
    LRESULT OnRfbUpdateDropped(WPARAM wParam, LPARAM lParam);
    void PostToWindow(UINT message, WPARAM wParam = 0);
    // m_csFrame held: one more changed area.
    void NoteChange(const FrameArea& area);

    int m_nId;
    SOCKET_ENTRY* m_pSocket = nullptr; // UI thread only
    IRFBSessionEventHandler* m_pHandler;
    HWND m_hWindow = nullptr; // written before the connection exists, read by the worker
    std::unique_ptr<CRFBConnection> m_pConnection;
    CCriticalSection m_csFrame;
    RFBRectangle m_Frame;                                 // m_csFrame
    bool m_bFirstUpdate = true;                           // m_csFrame
    std::uint64_t m_nChanges = 0;                         // m_csFrame
    std::chrono::steady_clock::time_point m_lastChange{}; // m_csFrame
    // What changed since ReadFrameChanges last looked (m_csFrame): a few areas, or all of the frame.
    std::vector<FrameArea> m_ChangedAreas;
    bool m_bAllChanged = false;
};
} // namespace ORVA
