#pragma once
// The one way bytes from outside are read: a buffer with inline reads, refilled without waiting, a
// restore point to go back to, and a failure that sticks. The socket form is the receive buffer of one
// connection (owned by the connection manager's entry, so bytes after one reader's message stay for
// the next reader); the memory form reads bytes already here (a kept rectangle, a fuzz input, a
// recorded stream).
//
// A read that cannot complete because the bytes have not arrived yet takes nothing and leaves the
// reader Waiting: every further read of this turn answers false too, so a parser never takes a later
// field before an earlier one. The parser returns "need more"; on the next notice of readable data the
// owner calls Resume and the parser starts over from what it kept (its own state, or the restore
// point). A parser of bytes in memory never sees Waiting: their end is a Closed failure.
//
// Threads: one thread reads a reader at a time; for a connection that is the manager's worker, inside
// the session's callbacks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

struct msghdr;

namespace ORVA
{
// Why a reader stopped. The first failure recorded sticks: every later read fails with it, so a parser
// several calls deep and the session above it see the same cause.
enum class EReadFailure : std::uint8_t
{
    None,
    Closed,      // the connection (or the input) ended, or recv failed
    Malformed,   // the bytes cannot be what they claim
    Unsupported, // a message type, encoding or format this client does not handle
    OverBound,   // a size above one of the named limits
};
const char* ReadFailureName(EReadFailure failure);

class DataReader
{
public:
    virtual ~DataReader() = default;
    DataReader() = default;
    DataReader(const DataReader&) = delete;
    DataReader& operator=(const DataReader&) = delete;

    // True when exactly `count` bytes were copied to `dest`. Otherwise nothing is taken and the reader
    // has failed or is Waiting.
    bool Read(void* dest, std::size_t count)
    {
        if (dest == nullptr && count > 0)
            return false;
        if (!Ensure(count))
            return false;
        if (count > 0)
            std::memcpy(dest, m_pPos, count);
        m_pPos += count;
        return true;
    }
    bool ReadU8(std::uint8_t& value) { return Read(&value, 1); }
    // Big-endian, as on both connections.
    bool ReadU16(std::uint16_t& value);
    bool ReadU32(std::uint32_t& value);
    // Reads and drops `count` bytes; what has arrived is dropped even when the rest has not.
    bool Skip(std::size_t count);
    // Whether `count` bytes are buffered side by side at Data(), refilling without waiting for them.
    // Nothing is taken. The buffer grows for them up to the reader's bound; a count above it fails the
    // reader OverBound.
    bool Ensure(std::size_t count)
    {
        if (count <= Buffered() && !Failed() && !m_bWaiting)
            return true;
        return EnsureMore(count);
    }
    const std::uint8_t* Data() const { return m_pPos; }
    // The bytes buffered now, refilling only when there are none; empty once the reader failed or is
    // Waiting.
    std::span<const std::uint8_t> Peek();
    // Takes `count` bytes of what Peek or Ensure showed.
    void Consume(std::size_t count) { m_pPos += count < Buffered() ? count : Buffered(); }
    std::size_t Buffered() const { return static_cast<std::size_t>(m_pEnd - m_pPos); }

    // A read this turn came up short for bytes that have not arrived yet (not a failure).
    bool Waiting() const { return m_bWaiting && !Failed(); }
    // A new turn: more bytes may have arrived. Called by the reader's owner before each parse.
    virtual void Resume() { m_bWaiting = false; }

    // When the last byte taken reached this machine (monotonic ns, as the phases are timed), for a
    // phase that begins or ends at a byte: 0 when the reader cannot tell (bytes in memory, a failed
    // reader), and the caller takes the time now.
    virtual std::int64_t TakenArrivalNs() const { return 0; }

    // One restore point at a time: the bytes from it stay buffered (refills keep them), and
    // GotoRestorePoint gives them back to be parsed again. CRestorePoint below is the usual form.
    void SetRestorePoint() { m_pRestore = m_pPos; }
    void GotoRestorePoint()
    {
        if (m_pRestore != nullptr && !Failed())
            m_pPos = m_pRestore;
        m_pRestore = nullptr;
    }
    void ClearRestorePoint() { m_pRestore = nullptr; }

    // Records why the stream cannot go on; a failure recorded earlier stays. Always false, so a
    // parser can `return reader.Fail(...)`.
    bool Fail(EReadFailure failure, std::string reason);
    bool Failed() const { return m_eFailure != EReadFailure::None; }
    EReadFailure Failure() const { return m_eFailure; }
    const std::string& Reason() const { return m_strReason; }

protected:
    // Adds at least one byte after m_pEnd and returns true; or fails the reader, or calls SetWaiting
    // when no byte is there yet, and returns false. `wanted` is the count the caller needs from m_pPos,
    // for a buffer that grows. Bytes from KeepFrom() on must stay; a buffer that moves them calls
    // Relocate.
    virtual bool Refill(std::size_t wanted) = 0;
    void SetWaiting() { m_bWaiting = true; }
    // The first byte a refill must keep: the restore point, else the position.
    const std::uint8_t* KeepFrom() const { return m_pRestore != nullptr ? m_pRestore : m_pPos; }
    // The kept bytes now start at `to` (they were at KeepFrom()).
    void Relocate(const std::uint8_t* to);

    const std::uint8_t* m_pPos = nullptr;
    const std::uint8_t* m_pEnd = nullptr;

private:
    bool EnsureMore(std::size_t count);

    const std::uint8_t* m_pRestore = nullptr;
    bool m_bWaiting = false;
    EReadFailure m_eFailure = EReadFailure::None;
    std::string m_strReason;
};

// A parse from a restore point: when it comes up Waiting, the reader goes back to where the scope
// began, so the next turn parses the same bytes again with more after them.
class CRestorePoint
{
public:
    explicit CRestorePoint(DataReader& reader) : m_reader(reader) { reader.SetRestorePoint(); }
    ~CRestorePoint()
    {
        if (m_reader.Waiting())
            m_reader.GotoRestorePoint();
        else
            m_reader.ClearRestorePoint();
    }
    CRestorePoint(const CRestorePoint&) = delete;
    CRestorePoint& operator=(const CRestorePoint&) = delete;

private:
    DataReader& m_reader;
};

// Reads from a byte range it does not own; the range must outlive the reader. Its end is Closed.
class MemoryDataReader : public DataReader
{
public:
    MemoryDataReader(const void* data, std::uint32_t size);
    std::uint32_t GetPosition() const { return static_cast<std::uint32_t>(m_pPos - m_pData); }

protected:
    bool Refill(std::size_t wanted) override;

private:
    const std::uint8_t* m_pData;
};

// A receive buffer on one socket: a refill is one recv() of what the kernel holds, without waiting
// (nothing there: Waiting). It starts at `capacity` and grows, for a piece that must be whole before
// it is parsed, up to `maxCapacity`.
//
// Every refill also reads the kernel's receive stamp (SO_TIMESTAMPNS, enabled on the socket here):
// when the bytes reached the machine, not when this thread got to read them. TCP keeps one stamp for
// bytes it merged while they waited unread, the latest; so the stamp of a refill is when its last
// piece arrived, exact for a piece the reader took before the next one came. A socket without stamps
// (not TCP, or stamps refused) gives the time of the read.
class SocketDataReader : public DataReader
{
public:
    SocketDataReader(int socket, std::size_t capacity, std::size_t maxCapacity);
    // Bytes received so far; with Buffered() it tells how far the readers have got.
    std::uint64_t GetReceived() const { return m_nReceived; }
    // The buffer's size now (it grows for large pieces and stays grown).
    std::size_t GetCapacity() const { return m_nCapacity; }
    void Resume() override;
    // The arrival of the refill that brought the last byte taken (of the oldest refill remembered, for
    // a byte older than kArrivalsKept refills).
    std::int64_t TakenArrivalNs() const override;
    // The latest refill with bytes: when they arrived and when the recv returned them (monotonic ns,
    // arrival <= read; 0 before the first), for the owner's read lag.
    std::int64_t LastArrivalNs() const;
    std::int64_t LastReadNs() const { return m_nLastReadNs; }
    // Whether that arrival is the kernel's stamp (else it is the time of the read).
    bool LastArrivalStamped() const { return m_bLastStamped; }
    // How many refills keep their arrival. A phase's byte is read as soon as it is here, within the
    // last few refills; one older than all of them gets the oldest kept, a later time.
    static constexpr std::size_t kArrivalsKept = 32;

protected:
    bool Refill(std::size_t wanted) override;
    // One recv() returned `result` (bytes, 0 for an orderly close, -1 with errno): for the owner's
    // counters and its handling of a closed or failed connection.
    virtual void OnRecv(long result, int error) = 0;

private:
    // Room after m_pEnd for `wanted` bytes from m_pPos: moves the kept bytes to the front or into a
    // larger buffer. False (the reader failed) above maxCapacity.
    bool MakeRoom(std::size_t wanted);
    // The one recv of a refill, into [into, into + room).
    long ReceiveOnce(std::uint8_t* into, std::size_t room);
    // Remembers when the bytes just received arrived, from the control data of their recvmsg.
    void NoteArrival(msghdr& message);

    int m_hSocket;
    std::size_t m_nCapacity;
    std::size_t m_nMaxCapacity;
    std::unique_ptr<std::uint8_t[]> m_pBuffer; // allocated at the first refill
    std::uint64_t m_nReceived = 0;
    bool m_bDrained = false; // this turn's last recv left room: the kernel held no more
    // The latest refills, a ring: the stream offset just past each one's bytes and their arrival.
    struct Arrival
    {
        std::uint64_t endOffset = 0;
        std::int64_t arrivedNs = 0;
    };
    Arrival m_arrivals[kArrivalsKept];
    std::size_t m_nArrivals = 0; // refills with bytes so far; the newest is at (m_nArrivals - 1) % kept
    std::int64_t m_nLastReadNs = 0;
    bool m_bLastStamped = false;
};

// A receive buffer large enough for a small update, a response header or a batch of control messages
// in one recv, and for most of a full-screen update; pages the kernel never fills are never touched.
inline constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// What a receive buffer may grow to: a rectangle is parsed only once it is here whole, and its pixel
// bytes are bounded by RectangleBytes (plugin/rfb, 64 MiB); this leaves room for its header and
// encoding. Nothing else on either connection comes near it.
inline constexpr std::size_t kMaxReceiveBufferSize = 64 * 1024 * 1024 + 64 * 1024;
} // namespace ORVA
