#include "plugin/control/ConnectionManager.h"

#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Wnd.h"

#include "common/results/PhoneRecorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace ORVA
{
namespace
{
// A connection whose buffer holds many messages is served this many in a row; then the other
// connections and the queued requests have their turn, and it goes on in the next cycle.
constexpr unsigned kMaxDispatchesPerCycle = 64;
// Entry identities are process-wide, so a handle of one manager never names an entry of another.
std::atomic<std::uint64_t> g_nextEntryId{1};
// The manager whose worker runs on this thread, if any.
thread_local CConnectionManager* t_pWorkerManager = nullptr;
// Why the entry whose OnClose runs on this thread was closed (GetCloseError).
thread_local int t_nCloseError = kCloseErrorNone;
// The errno of the connect whose failure is being reported (GetConnectError).
thread_local int t_nConnectError = 0;
// When the connect whose OnConnect runs on this thread was begun (GetConnectStartNs).
thread_local std::int64_t t_nConnectStartNs = 0;
// Unread input discarded at a requested close, so the kernel ends the connection with a FIN (a close
// with unread input sends RST); a peer that floods us beyond this gets the RST.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;

// FIN after everything written so far, then whatever input is already here is read away.
void ShutDownGracefully(int socket)
{
    ::shutdown(socket, SHUT_WR);
    char buffer[4096];
    std::size_t drained = 0;
    while (drained < kMaxDrainBytes)
    {
        const ssize_t got = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        drained += static_cast<std::size_t>(got);
    }
}

SOCKET_ENTRY* HandleOf(std::uint64_t id)
{
    return reinterpret_cast<SOCKET_ENTRY*>(static_cast<std::uintptr_t>(id));
}

// The pending socket error of a socket that poll reported in error (ECONNRESET after a reset).
int SocketError(int socket)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error != 0 ? error : EIO;
}

// What a session callback threw, copied without allocating (memory may have run out).
struct Thrown
{
    char text[160] = {};
};

// One session callback at the worker's boundary: whatever it throws (std::bad_alloc when memory runs
// out in the middle of an update) ends at this connection; `thrown` says what was thrown.
template <typename Callback> bool CallSession(Callback&& callback, Thrown& thrown)
{
    try
    {
        callback();
        return true;
    }
    catch (const std::exception& error)
    {
        std::snprintf(thrown.text, sizeof thrown.text, "%s", error.what());
    }
    catch (...)
    {
        std::snprintf(thrown.text, sizeof thrown.text, "an exception of unknown type");
    }
    return false;
}
} // namespace

int GetCloseError()
{
    return t_nCloseError;
}

// The receive buffer of one entry: counts every recv() for the manager and closes the entry when the
// peer has closed it or recv failed.
class CConnectionManager::EntryReader : public SocketDataReader
{
public:
    EntryReader(CConnectionManager& manager, Entry& entry, int socket)
        : SocketDataReader(socket, kReceiveBufferSize, kMaxReceiveBufferSize), m_manager(manager),
          m_entry(entry)
    {
    }

protected:
    void OnRecv(long result, int error) override;

private:
    CConnectionManager& m_manager;
    Entry& m_entry;
};

struct CConnectionManager::Entry : std::enable_shared_from_this<Entry>
{
    Entry(CConnectionManager& manager, std::uint64_t id, int socket, ISession* session)
        : nId(id), hSocket(socket), pSession(session), reader(manager, *this, socket)
    {
    }
    // The descriptor closes only when nobody uses the entry any more, so a thread still blocked in a
    // call on it can never reach a descriptor number reused for another socket.
    ~Entry() { ::close(hSocket); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    const std::uint64_t nId;
    const int hSocket;
    ISession* pSession; // guarded by m_csDispatch; null once detached or told OnClose
    bool bOpen = true;  // guarded by m_csEntries
    bool bWatched = false;
    bool bDispatchAgain = false;                   // worker only: bytes left buffered after a cycle
    std::atomic<bool> bClosing{false};             // RequestClose has begun: no new OnReceive
    std::atomic<int> nCloseError{kCloseErrorNone}; // the first failure found on the entry (GetCloseError)
    std::mutex sendLock; // keeps one send's bytes together against a send from another thread
    std::atomic<unsigned> nQueuedSends{0}; // requests of this entry queued and not yet sending
    EntryReader reader;                    // read on one thread at a time (the worker, inside callbacks)
};

void CConnectionManager::EntryReader::OnRecv(long result, int error)
{
    m_manager.m_nRecvCalls.fetch_add(1, std::memory_order_relaxed);
    if (result > 0)
    {
        m_manager.m_nRecvBytes.fetch_add(static_cast<std::uint64_t>(result), std::memory_order_relaxed);
        // How long the bytes waited in the kernel for this thread: the phone's own lateness, apart
        // from the server's time (which the stamps leave out of the phases).
        if (LastArrivalStamped())
            Results::CPhoneRecorder::Get().Sample(Results::Phase::ReadLag, LastReadNs() - LastArrivalNs());
    }
    else if (result == 0)
        m_manager.CloseAndReport(m_entry.shared_from_this(), 0);        // the peer closed in order
    else if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) // those: nothing there yet
        m_manager.CloseAndReport(m_entry.shared_from_this(), error);    // ECONNRESET, ...
}

struct CConnectionManager::SendRequest
{
    EntryPtr pEntry;
    std::vector<BYTE> data;
};

CConnectionManager::CConnectionManager()
{
    m_wakeEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stopEvent = ::eventfd(0, EFD_CLOEXEC);
    // The kernel begins to stamp received packets a moment after the machine's first socket asks for
    // it, and stops when the last one is gone: asked here by a socket of its own, held for the
    // manager's whole life, the stamps are on before the first connection's first bytes
    // (SocketDataReader). Without it the readers fall back to their own clock.
    m_stampKeeper = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_stampKeeper >= 0)
    {
        const int on = 1;
        ::setsockopt(m_stampKeeper, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    if (m_wakeEvent < 0 || m_stopEvent < 0)
    {
        for (int* fd : {&m_wakeEvent, &m_stopEvent, &m_stampKeeper})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        return;
    }
    m_bRunning = true;
    m_worker = std::thread([this] { Run(); });
}

CConnectionManager::~CConnectionManager()
{
    m_bStop = true;
    {
        // A worker blocked in a send to a stalled peer returns once its socket is shut down.
        CSingleLock lock(m_csEntries);
        for (const EntryPtr& entry : m_entries)
            ::shutdown(entry->hSocket, SHUT_RDWR);
    }
    if (m_worker.joinable())
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_stopEvent, &one, sizeof(one));
        // The worker may be inside SendMessage to this thread's window: this wait serves it.
        m_workerDone.Wait(INFINITE);
        m_worker.join();
    }
    LogLine("connection manager: %llu recv() calls, %llu bytes received",
            static_cast<unsigned long long>(GetRecvCalls()), static_cast<unsigned long long>(GetRecvBytes()));
    m_sendQueue.clear();
    m_closeRequests.clear();
    m_pendingCloses.clear();
    m_connectRequests.clear();
    m_entries.clear();
    for (int fd : {m_wakeEvent, m_stopEvent, m_stampKeeper})
        if (fd >= 0)
            ::close(fd);
}

bool CConnectionManager::IsWorkerThread() const
{
    return t_pWorkerManager == this;
}

bool CConnectionManager::SetServerAddress(std::string_view host, int port)
{
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string node(host);
    const std::string service = std::to_string(port & 0xFFFF);
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &result);
    if (rc != 0 || result == nullptr || result->ai_addrlen != sizeof(sockaddr_in))
    {
        if (result != nullptr)
            ::freeaddrinfo(result);
        return false;
    }
    CSingleLock lock(m_csEntries);
    std::memcpy(&m_serverAddress, result->ai_addr, sizeof(sockaddr_in));
    m_bHaveServer = true;
    lock.Unlock();
    ::freeaddrinfo(result);
    return true;
}

void CConnectionManager::Connect(ISession* session)
{
    if (session == nullptr)
        return;
    CSingleLock lock(m_csEntries);
    m_connectRequests.push_back(session);
    lock.Unlock();
    Wake();
}

void CConnectionManager::CancelConnect(ISession* session)
{
    // The dispatch lock waits out an OnConnect/OnClose of this session's request being delivered.
    CSingleLock dispatch(m_csDispatch);
    CSingleLock lock(m_csEntries);
    std::erase(m_connectRequests, session);
}

CConnectionManager::EntryPtr CConnectionManager::FindOpen(SOCKET_ENTRY* handle) const
{
    if (handle == nullptr)
        return nullptr;
    const std::uint64_t id = GetEntryId(handle);
    CSingleLock lock(m_csEntries);
    for (const EntryPtr& entry : m_entries)
        if (entry->nId == id)
            return entry;
    return nullptr;
}

bool CConnectionManager::IsOpen(SOCKET_ENTRY* entry) const
{
    return FindOpen(entry) != nullptr;
}

bool CConnectionManager::Send(SOCKET_ENTRY* handle, const void* data, int length, std::int64_t* startedNs)
{
    const EntryPtr entry = FindOpen(handle);
    if (!entry || length < 0 || (data == nullptr && length > 0))
        return false;
    return SendOn(entry, static_cast<const BYTE*>(data), static_cast<std::size_t>(length), false, startedNs);
}

bool CConnectionManager::SendOn(const EntryPtr& entry, const BYTE* data, std::size_t length, bool queued,
                                std::int64_t* startedNs)
{
    bool ok = true;
    int sendError = kCloseErrorNone;
    {
        std::lock_guard<std::mutex> guard(entry->sendLock);
        if (queued)
            --entry->nQueuedSends; // under the lock of the send: a direct send never overtakes it
        if (startedNs != nullptr)
            *startedNs = Results::MonotonicNs();
        while (length > 0)
        {
            const ssize_t sent = ::send(entry->hSocket, data, length, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
            {
                sendError = sent < 0 ? errno : EIO;
                ok = false;
                break;
            }
            data += sent;
            length -= static_cast<std::size_t>(sent);
        }
    }
    if (!ok)
        CloseAndReport(entry, sendError);
    return ok;
}

void CConnectionManager::QueueSend(SOCKET_ENTRY* handle, const void* data, int length)
{
    if (length < 0 || (data == nullptr && length > 0))
        return;
    const EntryPtr entry = FindOpen(handle);
    if (!entry)
        return;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    std::size_t left = static_cast<std::size_t>(length);
    // Nothing of this entry waits for the worker and no send of it is under way: what the kernel takes
    // now leaves at once, without a worker pass. The rest (a full socket buffer) is queued, and so is
    // everything after a failure, which the worker's send then meets and reports. A send under way
    // (the worker's, perhaps blocked by a stalled peer) is never waited for.
    std::unique_lock<std::mutex> guard(entry->sendLock, std::try_to_lock);
    if (guard.owns_lock() && entry->nQueuedSends.load() == 0 && !m_bStop)
    {
        ssize_t sent;
        do
            sent = ::send(entry->hSocket, bytes, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        if (sent > 0)
        {
            bytes += sent;
            left -= static_cast<std::size_t>(sent);
        }
        if (left == 0)
            return;
    }
    ++entry->nQueuedSends;
    if (guard.owns_lock())
        guard.unlock();
    CSingleLock lock(m_csEntries);
    m_sendQueue.push_back(SendRequest{entry, std::vector<BYTE>(bytes, bytes + left)});
    lock.Unlock();
    Wake();
}

bool CConnectionManager::Receive(SOCKET_ENTRY* handle, void* buffer, unsigned length)
{
    const EntryPtr entry = FindOpen(handle);
    if (!entry || (buffer == nullptr && length > 0))
        return false;
    entry->reader.Resume();
    return entry->reader.Read(buffer, length);
}

void CConnectionManager::RequestClose(SOCKET_ENTRY* handle)
{
    if (handle == nullptr)
        return;
    const std::uint64_t id = GetEntryId(handle);
    bool queued = false;
    if (!IsWorkerThread())
    {
        // Reads never wait, but a worker inside OnReceive of this entry may be blocked in a send to a
        // peer that stopped reading, holding the dispatch lock: shut the socket down so that it ends.
        // Only the receive side while sends of the entry are queued: they leave before the close, and
        // a FIN now would lose them.
        // bClosing and m_nDispatching pair up so that either the worker skips the dispatch or this
        // thread sees it running.
        if (const EntryPtr entry = FindOpen(handle))
        {
            entry->bClosing = true;
            if (m_nDispatching.load() == id)
            {
                bool queued = false;
                {
                    CSingleLock lock(m_csEntries);
                    queued = std::ranges::any_of(m_sendQueue, [&](const SendRequest& request)
                                                 { return request.pEntry == entry; });
                }
                // Nothing queued and a send under way (its lock held): a send blocked on a peer that
                // stopped reading is ended too. Otherwise the FIN waits for the graceful close, after
                // the unread input is drained.
                const bool sending = !queued && !entry->sendLock.try_lock();
                if (!queued && !sending)
                    entry->sendLock.unlock();
                ::shutdown(entry->hSocket, sending ? SHUT_RDWR : SHUT_RD);
            }
        }
    }
    {
        // Under the dispatch lock: a callback of this entry running on the worker ends first, and
        // none starts afterwards because the session is detached here.
        CSingleLock dispatch(m_csDispatch);
        CSingleLock lock(m_csEntries);
        for (const EntryPtr& entry : m_entries)
            if (entry->nId == id)
            {
                entry->pSession = nullptr;
                m_closeRequests.push_back(entry);
                queued = true;
            }
        for (const EntryPtr& entry : m_pendingCloses)
            if (entry->nId == id)
                entry->pSession = nullptr;
    }
    if (queued)
        Wake();
}

void CConnectionManager::Wake()
{
    if (!m_bRunning)
        return; // nothing would serve the request; without a wake event there is nothing to report
    // One write per worker cycle: a wake still pending serves every request queued before the worker
    // takes it back (it clears the flag before it looks at the queues).
    if (m_bWakePending.exchange(true))
        return;
    const std::uint64_t one = 1;
    ssize_t written;
    do
        written = ::write(m_wakeEvent, &one, sizeof one);
    while (written < 0 && errno == EINTR);
    if (written != sizeof one)
    {
        const int error = errno;
        AfxMessageBox(QString::asprintf("Socket error %d is happened", error), MB_OK);
    }
}

void CConnectionManager::CloseEntry(const EntryPtr& entry, bool graceful)
{
    CSingleLock lock(m_csEntries);
    CloseEntryLocked(entry, graceful);
}

bool CConnectionManager::CloseEntryLocked(const EntryPtr& entry, bool graceful)
{
    if (!entry->bOpen)
        return false;
    entry->bOpen = false;
    if (entry->bWatched)
        --m_nWatched;
    std::erase(m_entries, entry);
    if (graceful)
        ShutDownGracefully(entry->hSocket);
    // Shut down rather than close: the descriptor goes when the last user lets the entry go, and a
    // thread still blocked on it returns.
    ::shutdown(entry->hSocket, SHUT_RDWR);
    return true;
}

void CConnectionManager::CloseAndReport(const EntryPtr& entry, int error)
{
    int none = kCloseErrorNone;
    entry->nCloseError.compare_exchange_strong(none, error); // the first cause found is the cause
    // RequestClose has begun and will queue the close: a read that failed because it shut the receive
    // side down must not drop the sends still queued before that close.
    if (entry->bClosing)
        return;
    if (!IsWorkerThread())
    {
        // Session callbacks run on the worker only: calling one here could meet a caller that holds
        // the session's lock while the worker waits for it under the dispatch lock. Closing and
        // queueing the report happen in one section, so a RequestClose on a third thread finds the
        // entry either open or pending and detaches the session in both cases.
        CSingleLock lock(m_csEntries);
        const bool wasOpen = CloseEntryLocked(entry);
        if (!wasOpen || m_bStop)
            return;
        m_pendingCloses.push_back(entry);
        lock.Unlock();
        Wake();
        return;
    }
    // Held from the close to the report: a RequestClose meanwhile waits, then finds the session gone.
    CSingleLock dispatch(m_csDispatch);
    CloseEntry(entry);
    DeliverClose(entry);
}

void CConnectionManager::DeliverClose(const EntryPtr& entry)
{
    // Worker thread, m_csDispatch held.
    if (m_bStop || entry->bClosing)
        return; // stopping, or the session is being detached: it hears nothing more
    ISession* session = entry->pSession;
    entry->pSession = nullptr; // one OnClose per entry
    if (session == nullptr)
        return;
    t_nCloseError = entry->nCloseError.load();
    Thrown thrown;
    if (!CallSession([&] { session->OnClose(); }, thrown))
        LogLine("connection %llu: %s in its close handling on the worker",
                static_cast<unsigned long long>(entry->nId), thrown.text);
    t_nCloseError = kCloseErrorNone;
}

int CConnectionManager::GetConnectError()
{
    return t_nConnectError;
}

std::int64_t CConnectionManager::GetConnectStartNs()
{
    return t_nConnectStartNs;
}

bool CConnectionManager::ConnectSocket(int socket, const sockaddr_in& address, int& error, int waitMs) const
{
    // Non-blocking connect waited for together with the stop event, so destruction never waits for
    // the system's connect time-out.
    error = ECANCELED;
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        error = errno;
        return false;
    }
    // A phone's messages are small and each waits for its answer (a key, then the request for the
    // screen that answers it): sent at once, not held back for the server's ACK of the one before.
    const int noDelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (rc != 0)
    {
        error = errno;
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        pollfd fds[2] = {{socket, POLLOUT, 0}, {m_stopEvent, POLLIN, 0}};
        for (;;)
        {
            rc = ::poll(fds, 2, waitMs);
            if (rc < 0 && errno == EINTR)
                continue;
            break;
        }
        if (rc == 0)
            error = ETIMEDOUT;
        if (rc <= 0 || fds[1].revents != 0 || m_bStop)
            return false;
        error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            return false;
    }
    if (::fcntl(socket, F_SETFL, flags) != 0)
    {
        error = errno;
        return false;
    }
    error = 0;
    return true;
}

void CConnectionManager::ProcessConnectRequests()
{
    for (;;)
    {
        {
            CSingleLock lock(m_csEntries);
            if (m_connectRequests.empty() || m_bStop)
                return;
        }
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        bool connected = false;
        std::int64_t startNs = 0;
        int error = socket >= 0 ? 0 : errno;
        if (socket >= 0)
        {
            sockaddr_in address{};
            bool haveServer = false;
            {
                CSingleLock lock(m_csEntries);
                address = m_serverAddress;
                haveServer = m_bHaveServer;
            }
            // No lock here: other threads go on queueing (and cancelling) while connect runs.
            startNs = Results::MonotonicNs();
            if (haveServer)
                connected = ConnectSocket(socket, address, error);
        }

        CSingleLock dispatch(m_csDispatch);
        CSingleLock lock(m_csEntries);
        if (m_connectRequests.empty() || m_bStop)
        {
            // Everything was cancelled meanwhile: the socket belongs to nobody.
            if (socket >= 0)
                ::close(socket);
            return;
        }
        // The socket goes to the request now at the front, not necessarily the one that was there.
        ISession* session = m_connectRequests.front();
        m_connectRequests.pop_front();
        if (!connected)
        {
            if (socket >= 0)
                ::close(socket);
            lock.Unlock();
            t_nConnectError = error;
            Thrown thrown;
            if (!CallSession([&] { session->OnClose(); }, thrown))
                LogLine("connect failed; %s in the session's close handling on the worker", thrown.text);
            t_nConnectError = 0;
            continue;
        }
        OpenEntry(session, socket, lock, startNs);
    }
}

void CConnectionManager::OpenEntry(ISession* session, int socket, CSingleLock& entriesLock,
                                   std::int64_t connectStartNs)
{
    auto entry = std::make_shared<Entry>(*this, g_nextEntryId++, socket, session);
    if (m_nWatched < kMaxWatchedSockets)
    {
        entry->bWatched = true;
        ++m_nWatched;
    }
    m_entries.push_back(entry);
    entriesLock.Unlock();
    Thrown thrown;
    t_nConnectStartNs = connectStartNs;
    const bool called = CallSession([&] { session->OnConnect(HandleOf(entry->nId)); }, thrown);
    t_nConnectStartNs = 0;
    if (!called)
    {
        LogLine("connection %llu: %s while connecting; closing this connection",
                static_cast<unsigned long long>(entry->nId), thrown.text);
        CloseAndReport(entry);
    }
}

void CConnectionManager::ConnectNow(ISession* session)
{
    if (session == nullptr)
        return;
    sockaddr_in address{};
    bool haveServer = false;
    {
        CSingleLock lock(m_csEntries);
        address = m_serverAddress;
        haveServer = m_bHaveServer;
    }
    // Without a worker nobody would watch the socket; without a server there is nothing to try here.
    const int socket =
        haveServer && m_bRunning ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP) : -1;
    int error = 0;
    const std::int64_t startNs = Results::MonotonicNs();
    if (socket < 0 || !ConnectSocket(socket, address, error, kConnectNowWaitMs))
    {
        // The worker tries afresh, waits as long as the system lets it and reports how it ended.
        if (socket >= 0)
            ::close(socket);
        Connect(session);
        return;
    }
    {
        // As the worker delivers OnConnect: under the dispatch lock, with the entry already open.
        CSingleLock dispatch(m_csDispatch);
        CSingleLock lock(m_csEntries);
        if (m_bStop)
        {
            ::close(socket);
            return;
        }
        OpenEntry(session, socket, lock, startNs);
    }
    // After the session's first request has left: the worker's wake-up overlaps the server's answer.
    Wake();
}

void CConnectionManager::ProcessSendQueue()
{
    for (;;)
    {
        SendRequest request;
        bool open = false;
        {
            CSingleLock lock(m_csEntries);
            if (m_sendQueue.empty() || m_bStop)
                return;
            request = std::move(m_sendQueue.front());
            m_sendQueue.pop_front();
            open = request.pEntry->bOpen;
        }
        // Closed meanwhile: the bytes are dropped.
        SendOn(request.pEntry, request.data.data(), open ? request.data.size() : 0, true);
    }
}

void CConnectionManager::ProcessCloseRequests()
{
    for (;;)
    {
        {
            CSingleLock lock(m_csEntries);
            if (m_closeRequests.empty())
                return;
        }
        // Everything queued before the close request goes out first, in queue order: a session that
        // queues its last status and closes loses nothing.
        ProcessSendQueue();
        EntryPtr entry;
        {
            CSingleLock lock(m_csEntries);
            if (m_closeRequests.empty())
                return;
            entry = std::move(m_closeRequests.front());
            m_closeRequests.pop_front();
        }
        // The session was detached by RequestClose: nothing to report.
        CloseEntry(entry, true);
    }
}

void CConnectionManager::ProcessPendingCloses()
{
    for (;;)
    {
        // The dispatch lock is taken before the entry leaves the list, so a RequestClose either finds
        // it there (and detaches the session) or waits until its OnClose has returned.
        CSingleLock dispatch(m_csDispatch);
        EntryPtr entry;
        {
            CSingleLock lock(m_csEntries);
            if (m_pendingCloses.empty())
                return;
            entry = std::move(m_pendingCloses.front());
            m_pendingCloses.pop_front();
        }
        DeliverClose(entry);
    }
}

void CConnectionManager::Run()
{
    t_pWorkerManager = this;
    std::vector<pollfd> fds;
    std::vector<EntryPtr> watched;
    while (!m_bStop)
    {
        fds.clear();
        watched.clear();
        fds.push_back({m_wakeEvent, POLLIN, 0});
        fds.push_back({m_stopEvent, POLLIN, 0});
        bool buffered = false;
        {
            CSingleLock lock(m_csEntries);
            for (const EntryPtr& entry : m_entries)
                if (entry->bWatched)
                {
                    fds.push_back({entry->hSocket, POLLIN, 0});
                    watched.push_back(entry);
                    buffered = buffered || entry->bDispatchAgain;
                }
        }
        // Bytes already buffered do not wake poll: look without waiting, then serve them.
        const int rc = ::poll(fds.data(), fds.size(), buffered ? 0 : -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (m_bStop || rc < 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0 || fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) != 0)
        {
            // Taken back before the queues are read: a request queued from here on writes again.
            std::uint64_t wakes = 0;
            [[maybe_unused]] ssize_t got = ::read(m_wakeEvent, &wakes, sizeof wakes);
            m_bWakePending.store(false);
            ProcessConnectRequests();
            ProcessSendQueue();
            ProcessCloseRequests();
            ProcessPendingCloses();
        }
        // The snapshot keeps every entry alive through the walk, whoever closes it meanwhile.
        for (std::size_t i = 0; i < watched.size() && !m_bStop; ++i)
        {
            const short events = fds[i + 2].revents;
            const EntryPtr& entry = watched[i];
            const bool again = std::exchange(entry->bDispatchAgain, false);
            if ((events & (POLLERR | POLLNVAL)) != 0)
                CloseAndReport(entry, SocketError(entry->hSocket));
            else if ((events & (POLLIN | POLLHUP)) != 0 || again)
                entry->bDispatchAgain = Dispatch(entry);
        }
        watched.clear();
        // One notice stands for every cycle the window has not looked at yet.
        const HWND hWnd = m_hNotifyWnd.load();
        if (hWnd != nullptr && !m_bStop)
            ::PostMessageCoalesced(hWnd, WM_HOST_REFRESH);
    }
    m_bRunning = false;
    t_pWorkerManager = nullptr;
    m_workerDone.SetEvent();
}

bool CConnectionManager::Dispatch(const EntryPtr& entry)
{
    for (unsigned round = 1;; ++round)
    {
        CSingleLock dispatch(m_csDispatch);
        bool open;
        {
            CSingleLock lock(m_csEntries);
            open = entry->bOpen;
        }
        if (!open || m_bStop || entry->bClosing || entry->pSession == nullptr)
            return false;
        const std::uint64_t takenBefore = entry->reader.GetReceived() - entry->reader.Buffered();
        m_nDispatching = entry->nId;
        Thrown thrown;
        ReceiveResult result = ReceiveResult::Done;
        entry->reader.Resume(); // a new turn: bytes may have arrived since the session last waited
        const bool thrownOut =
            !CallSession([&] { result = entry->pSession->OnReceive(entry->reader); }, thrown);
        m_nDispatching = 0;
        if (thrownOut)
        {
            // The phone lives on: only this connection ends, and its session hears OnClose.
            LogLine("connection %llu: %s on the worker; closing this connection",
                    static_cast<unsigned long long>(entry->nId), thrown.text);
            CloseAndReport(entry);
            return false;
        }
        // A session waiting for the rest of a message, or one that took nothing, waits for the socket
        // (or it would be called for ever); the other connections are served meanwhile.
        const std::uint64_t takenAfter = entry->reader.GetReceived() - entry->reader.Buffered();
        if (result == ReceiveResult::NeedMore || entry->reader.Buffered() == 0 || takenAfter == takenBefore)
            return false;
        if (round == kMaxDispatchesPerCycle)
            return true;
    }
}

// The holder.
namespace
{
std::mutex g_holderLock;
CConnectionManager* g_pHeld = nullptr;
ConnectionManagerId g_heldId = 0;
ConnectionManagerId g_lastId = 0;
} // namespace

CConnectionManager* GetConnectionManager()
{
    if (t_pWorkerManager != nullptr)
        return t_pWorkerManager;
    std::lock_guard<std::mutex> guard(g_holderLock);
    return g_pHeld;
}

ConnectionManagerId CreateConnectionManager()
{
    auto created = std::make_unique<CConnectionManager>();
    std::unique_ptr<CConnectionManager> previous;
    ConnectionManagerId id;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        previous.reset(g_pHeld);
        g_pHeld = created.release();
        g_heldId = id = ++g_lastId;
    }
    previous.reset(); // outside the holder lock: its worker may still ask the holder
    return id;
}

void DestroyConnectionManager(ConnectionManagerId id)
{
    std::unique_ptr<CConnectionManager> held;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        if (id == 0 || id != g_heldId)
            return;
        held.reset(g_pHeld);
        g_pHeld = nullptr;
        g_heldId = 0;
    }
}

void DestroyConnectionManager()
{
    std::unique_ptr<CConnectionManager> held;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        held.reset(g_pHeld);
        g_pHeld = nullptr;
        g_heldId = 0;
    }
}
void DetachSession(ISession* session, const std::function<SOCKET_ENTRY*()>& takeEntry)
{
    CConnectionManager* manager = GetConnectionManager();
    if (manager == nullptr)
        return;
    if (SOCKET_ENTRY* entry = takeEntry())
        manager->RequestClose(entry);
    manager->CancelConnect(session);
    if (SOCKET_ENTRY* entry = takeEntry())
        manager->RequestClose(entry);
}
} // namespace ORVA
