#pragma once
// CControlSession: the phone's control connection. On connect it sends APPCONFIG with the phone's
// identity; the response body is the application list; afterwards the connection carries control
// messages both ways (server commands in, status and cookie messages out).
//
// Threads: the connection manager's worker calls OnConnect / OnReceive / OnClose (with the manager's
// dispatch lock held); the UI thread constructs and destroys the session and calls OnHostEvent,
// SendEvent, SendCookie and GetApplications. Locks: m_csSocket around every operation, then the
// manager's entry lock or m_csAppList inside it.
#include "platform/Sync.h"
#include "plugin/control/AppData.h"
#include "plugin/control/ControlMessage.h"
#include "plugin/control/HttpResponse.h"
#include "plugin/control/Session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ORVA
{
struct COOKIE_RECORD;

// Messages handed to the handler that it has not destroyed yet (the UI thread carries them out, and
// may be waiting for the application list meanwhile). Above either bound the session closes the
// connection with one log line; the controller reconnects as after any loss.
inline constexpr std::size_t kMaxWaitingMessages = 1000;
inline constexpr std::size_t kMaxWaitingMessageBytes = 256 * 1024; // headers and kept payloads

// Implemented by the controller. Called on the manager's worker thread only (a failure found on
// another thread is reported by the worker in its next cycle).
class IControlSessionEventHandler
{
public:
    // The control connection failed, was closed, or its response was refused. Reported once.
    virtual void OnControlSessionClosed() = 0;
    virtual void OnControlValue1(int value) = 0; // never called by the session
    virtual void OnControlValue2(int value) = 0; // never called by the session
    // A complete server message; the handler owns it from now on.
    virtual void OnControlMessage(std::unique_ptr<CControlMessage> message) = 0;

protected:
    ~IControlSessionEventHandler() = default;
};

// Who connects a new control session: the manager's worker (the ordinary way), or the creating thread
// itself, which then sends APPCONFIG before the constructor returns (CConnectionManager::ConnectNow).
enum class ConnectBy
{
    Worker,
    CallingThread
};

class CControlSession : public ISession
{
public:
    // UI thread. Asks the held connection manager to connect the session at once.
    explicit CControlSession(IControlSessionEventHandler* handler, ConnectBy connectBy = ConnectBy::Worker);
    // UI thread. Cancels a pending connect and closes the connection; no callback runs afterwards.
    ~CControlSession() override;

    void OnConnect(SOCKET_ENTRY* entry) override;
    ReceiveResult OnReceive(DataReader& reader) override;
    void OnClose() override;
    // Host events: 0x2003 / 0x2011 set busy, 0x2004 / 0x2012 clear it, 0x2059 / 0x2060 report status
    // events 8 / 9. Always -1.
    virtual int OnHostEvent(unsigned code, std::intptr_t first, std::intptr_t second, void* data,
                            void* sender);

    // A status message (value 1 = code, value 2 = 0), when connected.
    void SendEvent(std::uint32_t code);
    // A cookie message for the record, when connected; `kind` is not used.
    void SendCookie(int kind, bool omitValue, const COOKIE_RECORD* record);
    // A copy of the list, taken under m_csAppList (the worker may still be appending after a time-out).
    std::vector<AppDataPtr> GetApplications() const;
    // Messages handed over and not yet destroyed, and their bytes (any thread).
    std::size_t GetWaitingMessages() const;
    std::size_t GetWaitingMessageBytes() const;
    // Manual reset: set once the list has been parsed, and stays set for every waiter.
    CEvent& GetAppListReadyEvent() { return m_hAppListReady; }
    bool IsBusy() const { return m_bBusy.load(); }

    // Worker thread (and tests): parses an APPCONFIG body into the list and sets the list event.
    // `arrivedNs`: when the body's last byte reached the machine (monotonic; 0: now), where the
    // appconfig phase ends.
    void ParseApplications(std::span<const BYTE> body, std::int64_t arrivedNs = 0);

private:
    ReceiveResult ReceiveConfigResponse(DataReader& reader);
    ReceiveResult ReceiveControlMessage(DataReader& reader);
    // Closes the connection from the session's side and reports it (once).
    void CloseConnection();
    // The phone's results for a close reported by the manager: a failed connect, or a lost connection.
    void RecordClose(bool socketWasOpen);

    struct CBacklog
    {
        std::atomic<std::size_t> nMessages{0};
        std::atomic<std::size_t> nBytes{0};
    };

    CEvent m_hAppListReady{true, false};
    // Shared with every message handed over, so a message outliving the session still counts down.
    std::shared_ptr<CBacklog> m_pBacklog = std::make_shared<CBacklog>();
    mutable CCriticalSection m_csSocket;
    mutable CCriticalSection m_csAppList;
    SOCKET_ENTRY* m_pSocket = nullptr;       // guarded by m_csSocket
    IControlSessionEventHandler* m_pHandler; // not owned, never null
    std::vector<AppDataPtr> m_apps;          // guarded by m_csAppList
    std::atomic<bool> m_bBusy{false};
    HttpResponse m_response;        // guarded by m_csSocket: the APPCONFIG response as far as it came
    bool m_bResponseDone = false;   // guarded by m_csSocket
    bool m_bClosedReported = false; // guarded by m_csSocket
    bool m_bConnected = false; // guarded by m_csSocket: OnConnect came (else a close is a failed connect)
};
} // namespace ORVA
