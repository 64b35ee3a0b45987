#pragma once
// CConnectionManager owns every TCP socket of the plug-in and the one worker thread that serves them:
// one poll over all watched sockets with no time-out, woken by an eventfd.
// Reads never wait: each entry's receive buffer refills with what the kernel holds, and a session
// whose message is incomplete says so and is called again when more arrives, so a slow peer never
// holds the others. Sends wait until the kernel has taken the bytes.
//
// Threads: the worker makes every OnConnect / OnReceive / OnClose call. Any thread may call the
// operations below. Locks, outermost first: m_csDispatch (worker, around every session callback;
// RequestClose and CancelConnect to wait out a running callback), a session's own lock, m_csEntries
// (short sections only; never held during a blocking socket call or a callback).
// Rule for callers: do not call RequestClose or CancelConnect on a thread other than the worker while
// holding a lock that the session's callbacks take (the worker may be waiting for it in a callback).
#include "platform/Sync.h"
#include "platform/Types.h"
#include "plugin/control/DataReader.h"
#include "plugin/control/LoopLagProbe.h"
#include "plugin/control/Session.h"
#include "plugin/core/HostInterface.h"

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ORVA
{
// The watch set's size: the wake event plus at most 63 connections are watched; further
// connections work for Send/Receive but never get OnReceive.
inline constexpr std::size_t kMaxWatchedSockets = 64;

// How long ConnectNow waits on the calling thread for the connect; a loopback connect completes at
// once unless the server's backlog is full, and then the worker's ordinary connect takes over.
inline constexpr int kConnectNowWaitMs = 500;

// GetCloseError when no socket call failed (a connect that failed, a close after an exception).
inline constexpr int kCloseErrorNone = -1;

// Worker thread, inside a session's OnClose: why the manager closed the entry. 0 when the peer closed
// the connection in order (recv returned 0), an errno value when a socket call failed (ECONNRESET for
// a reset, the socket's pending error when poll reported it), kCloseErrorNone otherwise.
int GetCloseError();

class CConnectionManager
{
public:
    // UI thread. Makes the wake event and starts the worker; without one there is no worker
    // (requests are accepted but never served).
    CConnectionManager();
    // UI thread. Stops the worker (shutting every socket down, so a worker blocked in a send to a
    // stalled peer returns) and waits for it while serving messages sent to this thread's windows, so a
    // worker inside a session's SendMessage to them never deadlocks with it. Sessions are not called.
    virtual ~CConnectionManager();
    CConnectionManager(const CConnectionManager&) = delete;
    CConnectionManager& operator=(const CConnectionManager&) = delete;

    // Resolves host:port (IPv4) and replaces the server address on success; the old one stays otherwise.
    bool SetServerAddress(std::string_view host, int port);
    // Queues a connect for the session; the worker connects it and calls OnConnect or OnClose.
    void Connect(ISession* session);
    // Connects the session on the calling thread and calls its OnConnect there before it returns, then
    // wakes the worker to watch the socket: the session's first request leaves without a round of
    // wake-ups (a thousand phones released at once). A connect that does not complete within
    // kConnectNowWaitMs, or fails, becomes an ordinary Connect: the worker tries afresh and reports.
    // UI thread, holding none of the session's locks.
    void ConnectNow(ISession* session);
    // Removes every queued connect of the session. When it returns, no OnConnect/OnClose of a connect
    // request of that session is running or will start.
    void CancelConnect(ISession* session);
    // Sends all bytes on the calling thread. False when the entry is not open or the send failed; a
    // failure closes the entry (the session hears OnClose). `startedNs`, when given, is set to the
    // moment (monotonic) just before the first byte was handed to the kernel, for a phase it begins.
    bool Send(SOCKET_ENTRY* entry, const void* data, int length, std::int64_t* startedNs = nullptr);
    bool Send(SOCKET_ENTRY* entry, std::span<const BYTE> bytes)
    {
        return Send(entry, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Sends in queue order without waiting: what the kernel takes at once leaves on the calling thread
    // when nothing of the entry is queued still; the rest is copied and the worker sends it. Nothing
    // for an entry not open.
    void QueueSend(SOCKET_ENTRY* entry, const void* data, int length);
    void QueueSend(SOCKET_ENTRY* entry, std::span<const BYTE> bytes)
    {
        QueueSend(entry, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Exactly `length` bytes of the entry's receive buffer (0 succeeds at once), when all of them have
    // arrived; it never waits and otherwise takes nothing. For a connection the worker does not watch;
    // a watched session reads the reader its OnReceive is given. False when the entry is not open, the
    // bytes are not all there, or the reader failed (Closed: the entry is closed, OnClose follows).
    bool Receive(SOCKET_ENTRY* entry, void* buffer, unsigned length);
    // Detaches the session from the entry and queues the close. When it returns, no callback of that
    // entry is running (unless it is the caller's own) or will start. Sends queued before it leave
    // first; then the socket sends FIN, and input already received is read away so that the close
    // does not answer it with RST.
    void RequestClose(SOCKET_ENTRY* entry);
    bool IsOpen(SOCKET_ENTRY* entry) const;
    // The window told WM_HOST_REFRESH after worker cycles (posted, one at a time: a notice still
    // waiting stands for the cycles since); null: none.
    void SetNotifyWindow(HWND hWnd) { m_hNotifyWnd.store(hWnd); }

    // Whether the worker runs (false without a wake event, or after it ended).
    bool IsRunning() const { return m_bRunning.load(); }
    // Inside the OnClose of a failed connect request (worker thread): the errno of that connect;
    // 0 when there was no server address to connect to.
    static int GetConnectError();
    // Inside OnConnect: the moment (monotonic ns) just before the connect was begun, for a phase that
    // starts where the connection's first packet leaves; 0 elsewhere.
    static std::int64_t GetConnectStartNs();

    // recv() calls made on this manager's connections and the bytes they returned (the wake event
    // and the input drained at a requested close are not counted). Any thread; also logged when the
    // manager is destroyed.
    std::uint64_t GetRecvCalls() const { return m_nRecvCalls.load(std::memory_order_relaxed); }
    std::uint64_t GetRecvBytes() const { return m_nRecvBytes.load(std::memory_order_relaxed); }

private:
    struct Entry;
    class EntryReader;
    struct SendRequest;
    using EntryPtr = std::shared_ptr<Entry>;

    void Run();
    void Wake();
    void ProcessConnectRequests();
    // m_csDispatch and m_csEntries (`entriesLock`, released here) held: the connected socket becomes an
    // open entry of the session, which hears OnConnect.
    void OpenEntry(ISession* session, int socket, CSingleLock& entriesLock, std::int64_t connectStartNs);
    void ProcessSendQueue();
    void ProcessCloseRequests();
    void ProcessPendingCloses();
    EntryPtr FindOpen(SOCKET_ENTRY* entry) const;
    // queued: the bytes of a request QueueSend counted for the entry; startedNs: set to the moment
    // just before the first send().
    bool SendOn(const EntryPtr& entry, const BYTE* data, std::size_t length, bool queued = false,
                std::int64_t* startedNs = nullptr);
    // graceful: the close a session asked for (FIN after the written bytes, unread input drained).
    void CloseEntry(const EntryPtr& entry, bool graceful = false);
    // m_csEntries held; false when the entry was closed already.
    bool CloseEntryLocked(const EntryPtr& entry, bool graceful = false);
    // Closes the entry after a failed call and tells its session (on the worker at once, from another
    // thread in the worker's next cycle). `error` is the cause GetCloseError reports in that OnClose.
    void CloseAndReport(const EntryPtr& entry, int error = kCloseErrorNone);
    // Worker thread, m_csDispatch held: the one OnClose of the entry, unless detached or stopping.
    void DeliverClose(const EntryPtr& entry);
    bool IsWorkerThread() const;
    // Worker thread: OnReceive of the entry, again while its buffer still holds bytes (poll would not
    // wake for bytes already read out of the kernel) and the session takes some and is done, at most
    // kMaxDispatchesPerCycle times. True when bytes are left for the next cycle.
    bool Dispatch(const EntryPtr& entry);
    // False with `error` set to the errno of the failure; `waitMs` -1 waits as long as the system does.
    bool ConnectSocket(int socket, const sockaddr_in& address, int& error, int waitMs = -1) const;

    mutable CCriticalSection m_csEntries; // guards everything up to m_serverAddress
    std::vector<EntryPtr> m_entries;      // open connections, in the order they were opened
    std::deque<ISession*> m_connectRequests;
    std::deque<EntryPtr> m_closeRequests;
    std::deque<SendRequest> m_sendQueue;
    std::deque<EntryPtr> m_pendingCloses; // closed off the worker; OnClose still to be delivered
    std::size_t m_nWatched = 1;           // the wake event and the watched entries
    sockaddr_in m_serverAddress{};
    bool m_bHaveServer = false;

    CCriticalSection m_csDispatch;
    std::atomic<std::uint64_t> m_nDispatching{0}; // the entry whose OnReceive runs now; 0: none
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bRunning{false};
    std::atomic<HWND> m_hNotifyWnd{nullptr};
    std::atomic<std::uint64_t> m_nRecvCalls{0};
    std::atomic<std::uint64_t> m_nRecvBytes{0};
    int m_wakeEvent = -1;                    // eventfd: requests are queued for the worker
    std::atomic<bool> m_bWakePending{false}; // m_wakeEvent written and not yet taken back
    int m_stopEvent = -1;   // eventfd set by destruction; ends the poll and a connect in progress
    int m_stampKeeper = -1; // a socket that keeps the kernel's receive stamps on (see the constructor)
    CEvent m_workerDone{true, false};
    std::thread m_worker;
    // The phone's UI thread lateness, sampled while its connections can be served.
    CLoopLagProbe m_loopLag;
};

// The process-wide holder. Every user calls GetConnectionManager at the point of use; nobody keeps
// the pointer. On a manager's own worker thread it answers that manager (sessions called back by a
// manager being replaced never reach its successor). Any thread; Create/Destroy on the UI thread.
CConnectionManager* GetConnectionManager();

// A manager's identity in the holder; never reused within the process (a freed manager's address can
// come back for its successor, an identity cannot). 0 means none.
using ConnectionManagerId = std::uint64_t;
// Makes a new manager and holds it; a different manager held before is destroyed. Returns its identity.
ConnectionManagerId CreateConnectionManager();
// Destroys the held manager only if it is the one `id` names, and empties the holder; any other id
// does nothing, so a controller destroys only the manager it created.
void DestroyConnectionManager(ConnectionManagerId id);
// Destroys the held manager, if any (module unload).
void DestroyConnectionManager();

// Detaches a session that is being destroyed (UI thread): closes its socket, withdraws a connect still
// queued, and closes again a socket that a connect delivered meanwhile. `takeEntry` hands out the
// session's socket entry and clears it under the session's own lock; no lock of the session is held
// while the manager waits out a callback that may be waiting for that lock.
void DetachSession(ISession* session, const std::function<SOCKET_ENTRY*()>& takeEntry);
} // namespace ORVA
