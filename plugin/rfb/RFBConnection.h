#pragma once
// The transport of one application screen: an ISession of the connection manager that sends
// APPCONNECT once connected, reads the response header when it arrives and, on a 2xx status, turns the socket
// into an RFB 3.3 stream run by protocol stages (CRFBFactory, CRFBSecurity, CRFBProtocol33).
//
// Threads: the UI thread constructs and destroys it (through CRFBSession). The worker thread calls
// OnConnect, OnReceive and OnClose; the stages call SetProtocol, NotifyConnected, OnNotify,
// NotifyUpdateDropped and CloseOnError from inside OnReceive, on the worker.
// Locks, outermost first: m_csProtocol (a stage's OnReceive, stage switches), m_csListener (every call
// into the listener, which may take the session's frame lock), m_csSocket (short: reading or
// clearing m_pSocket). No lock of the connection is held while it asks the manager to cancel or
// close, so the manager can always finish a callback that waits for one of them.
#include "common/results/ResultsModel.h"
#include "platform/Sync.h"
#include "plugin/control/HttpResponse.h"
#include "plugin/control/Session.h"
#include "plugin/rfb/IRFBProtocol.h"
#include "plugin/rfb/IRFBSession.h"
#include "plugin/rfb/ServerMessages.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ORVA
{
class CRFBConnection : public ISession
{
public:
    // UI thread. Registers with the held connection manager, which connects asynchronously; the
    // event exists before that, so a connection that completes at once can always signal it.
    CRFBConnection(IRFBSession* listener, std::string application);
    // UI thread. Asks the manager to close an open socket and withdraws a pending connect (no callback
    // runs after that), then destroys the stages. The listener may still hear OnDisconnected from a
    // callback running while this runs, never after.
    ~CRFBConnection() override;
    CRFBConnection(const CRFBConnection&) = delete;
    CRFBConnection& operator=(const CRFBConnection&) = delete;

    void OnConnect(SOCKET_ENTRY* socket) override;
    ReceiveResult OnReceive(DataReader& in) override;
    void OnClose() override;
    // A complete update from the message protocol; ownership passes to the listener.
    virtual void OnNotify(std::unique_ptr<FramebufferUpdateMsg> message);

    // Takes ownership; the replaced stage lives on until the next switch (it may be the caller).
    void SetProtocol(std::unique_ptr<IRFBProtocol> protocol);
    // ServerInit has been read.
    // `arrivedNs`: when ServerInit's last byte reached the machine (monotonic; 0: now), where
    // screen_connect ends and first_frame begins.
    void NotifyConnected(std::int64_t arrivedNs = 0);
    // An update was read but dropped; the stream is intact.
    void NotifyUpdateDropped();
    // Worker thread. Bytes that leave the stream unusable: one log line, the socket is closed and the
    // listener hears OnDisconnected (once; nothing when the socket was already gone). An empty reason
    // logs nothing, for a caller that has logged already.
    void CloseOnError(std::string_view reason);
    // Worker thread: the step the stream is at once the APPCONNECT response has been read (a static
    // text: "ProtocolVersion", "security type", "ServerInit", "server message", ...). A close or reset
    // by the server logs one line naming it and the errno text.
    void SetStep(const char* step) { m_pszStep.store(step); }
    // Worker thread: logs "screen connection: <cause>" unless it is the cause logged last; a repeated
    // cause is counted, and the count is logged once, when another cause is logged or the connection
    // ends. A server that repeats the same fault fills the log with two lines, not one per repeat.
    void LogRepeatable(const std::string& cause);

    // Worker thread. The phase a failure of this screen belongs to now: screen_connect until ServerInit,
    // first_frame until the first picture, update afterwards.
    Results::Phase CurrentPhase() const;

    // Auto-reset; set once when APPCONNECT answered 2xx. Waited on by the controller (UI thread).
    CEvent& GetConnectedEvent() { return m_hConnectedEvent; }

    // The APPCONNECT request as sent: request line and identity headers, ended by a blank line.
    // Empty when a value holds a control character that would break the header framing, or the
    // credentials could not be read; why (when given) says which.
    static std::string ComposeRequest(std::string_view application, std::string* why = nullptr);

private:
    // The APPCONNECT response header, as far as it has arrived; a 2xx status installs the first stage
    // and sets the event.
    ReceiveResult ReadResponseStatus(SOCKET_ENTRY* socket, DataReader& in);
    // The count of repeats of the last cause, if any, as one line.
    void FlushRepeats();

    CEvent m_hConnectedEvent{false, false};
    std::string m_strApplication;
    CCriticalSection m_csSocket;
    CCriticalSection m_csProtocol;
    CCriticalSection m_csListener;
    SOCKET_ENTRY* m_pSocket = nullptr;                // m_csSocket
    std::unique_ptr<IRFBProtocol> m_pProtocol;        // m_csProtocol
    std::unique_ptr<IRFBProtocol> m_pRetiredProtocol; // m_csProtocol
    IRFBSession* m_pListener;                         // calls under m_csListener
    HttpResponse m_response;                          // m_csProtocol: the APPCONNECT header so far
    bool m_bStatusRead = false;                       // m_csProtocol
    std::atomic<const char*> m_pszStep{nullptr};      // null until the APPCONNECT response was read
    std::string m_strLastCause;                       // worker thread (and destruction)
    std::uint64_t m_nRepeats = 0;                     // of m_strLastCause, not yet logged
    bool m_bConnected = false;     // m_csSocket: OnConnect came (else a close is a failed connect)
    bool m_bHandshakeDone = false; // worker thread only
};
} // namespace ORVA
