#pragma once
// The connection manager's handle of one open connection and the interface of a session it serves.
#include <cstdint>

namespace ORVA
{
// Opaque handle of one open connection. The pointer value is the connection's identity: it is never
// dereferenced and never reused within the process, so a stale handle can never reach a newer
// connection (IsOpen on it answers false). Null means "no connection".
struct SOCKET_ENTRY;
class DataReader;

// What a session's OnReceive made of the bytes it was given.
enum class ReceiveResult
{
    Done,     // a whole message (or a step of one) was taken; more may be buffered behind it
    NeedMore, // the rest has not arrived: call again when the socket is readable
};

// The never-reused identity behind a handle (0 for null); for logs and tests.
inline std::uint64_t GetEntryId(const SOCKET_ENTRY* entry)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry));
}

// A session served by the connection manager. Every callback runs on the manager's worker thread with
// the manager's dispatch lock held and no other manager lock; a session may call any manager operation
// from inside a callback. Once RequestClose (for the entry) or CancelConnect (for a pending connect)
// has returned, the manager calls the session no more for it.
class ISession
{
public:
    // The connect request succeeded; `entry` is the session's handle from now on.
    virtual void OnConnect(SOCKET_ENTRY* entry) = 0;
    // Bytes have arrived on the entry (or the peer closed it): `reader` is the entry's receive buffer,
    // which never waits. The session parses what is there, keeps what it needs to resume, and returns
    // NeedMore when a message is still incomplete; it is called again while Done leaves bytes
    // buffered. A reader that fails Closed has closed the entry: OnClose comes from inside the read.
    virtual ReceiveResult OnReceive(DataReader& reader) = 0;
    // The connect request failed, or the entry was closed because a send or receive failed, the peer
    // reset it, or the socket reported an error. A failure found on another thread is reported here
    // in the worker's next cycle.
    virtual void OnClose() = 0;
    virtual ~ISession() = default;
};
} // namespace ORVA
