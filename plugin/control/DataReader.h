#pragma once
// The one way bytes from outside are read: a buffer with inline reads, refilled only when it runs dry,
// and a failure that sticks. The socket form is the receive buffer of one connection (owned by the
// connection manager's entry, so bytes after one reader's message stay for the next reader); the
// memory form reads bytes already here (a kept rectangle, a fuzz input, a recorded stream).
//
// Threads: one thread reads a reader at a time; for a connection that is the manager's worker, inside
// the session's callbacks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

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

    // True when exactly `count` bytes were copied to `dest`. A read that cannot complete fails the
    // reader (what it had may be copied already).
    bool Read(void* dest, std::size_t count)
    {
        if (count == 0)
            return !Failed();
        if (dest != nullptr && count <= Buffered())
        {
            std::memcpy(dest, m_pPos, count);
            m_pPos += count;
            return true;
        }
        return ReadMore(static_cast<std::uint8_t*>(dest), count);
    }
    bool ReadU8(std::uint8_t& value) { return Read(&value, 1); }
    // Big-endian, as on both connections.
    bool ReadU16(std::uint16_t& value);
    bool ReadU32(std::uint32_t& value);
    // Reads and drops `count` bytes.
    bool Skip(std::size_t count);
    // The bytes buffered now, waiting for more only when there are none; empty once the reader failed.
    std::span<const std::uint8_t> Peek();
    // Takes `count` bytes of what Peek showed.
    void Consume(std::size_t count) { m_pPos += count < Buffered() ? count : Buffered(); }
    std::size_t Buffered() const { return static_cast<std::size_t>(m_pEnd - m_pPos); }

    // Records why the stream cannot go on; a failure recorded earlier stays. Always false, so a
    // parser can `return reader.Fail(...)`.
    bool Fail(EReadFailure failure, std::string reason);
    bool Failed() const { return m_eFailure != EReadFailure::None; }
    EReadFailure Failure() const { return m_eFailure; }
    const std::string& Reason() const { return m_strReason; }

protected:
    // Makes Buffered() non-zero and returns true, or fails the reader and returns false. Called only
    // when the buffer is empty.
    virtual bool Refill() = 0;
    // For a read of at least `count` bytes with the buffer empty: may place bytes straight into `dest`
    // instead (no copy through the buffer). Returns the count placed, 0 to go through Refill.
    virtual std::size_t ReadDirect(std::uint8_t* dest, std::size_t count);

    const std::uint8_t* m_pPos = nullptr;
    const std::uint8_t* m_pEnd = nullptr;

private:
    bool ReadMore(std::uint8_t* dest, std::size_t count);

    EReadFailure m_eFailure = EReadFailure::None;
    std::string m_strReason;
};

// Reads from a byte range it does not own; the range must outlive the reader. Its end is Closed.
class MemoryDataReader : public DataReader
{
public:
    MemoryDataReader(const void* data, std::uint32_t size);
    std::uint32_t GetPosition() const { return static_cast<std::uint32_t>(m_pPos - m_pData); }

protected:
    bool Refill() override;

private:
    const std::uint8_t* m_pData;
};

// A receive buffer on one socket: a refill is one recv() of what the kernel holds, up to the buffer's
// size, blocking only when nothing is there (a blocking recv returns what has arrived, it does not
// wait for the whole buffer). Large reads go straight into the destination.
class SocketDataReader : public DataReader
{
public:
    SocketDataReader(int socket, std::size_t capacity);
    // Bytes received so far; with Buffered() it tells how far the readers have got.
    std::uint64_t GetReceived() const { return m_nReceived; }

protected:
    bool Refill() override;
    std::size_t ReadDirect(std::uint8_t* dest, std::size_t count) override;
    // One recv() returned `result` (bytes, 0 for an orderly close, -1 with errno): for the owner's
    // counters and its handling of a closed or failed connection.
    virtual void OnRecv(long result, int error) = 0;

private:
    // One recv into `into`; > 0 bytes, or 0 after the reader failed.
    std::size_t ReceiveOnce(std::uint8_t* into, std::size_t room);

    int m_hSocket;
    std::size_t m_nCapacity;
    std::unique_ptr<std::uint8_t[]> m_pBuffer; // allocated at the first refill
    std::uint64_t m_nReceived = 0;
};

// A receive buffer large enough for a small update, a response header or a batch of control messages
// in one recv, and for most of a full-screen update; pages the kernel never fills are never touched.
inline constexpr std::size_t kReceiveBufferSize = 64 * 1024;
} // namespace ORVA
