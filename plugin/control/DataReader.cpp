/*
 * Hands out bytes from a buffer and gets more only when the buffer is empty. The base class holds
 * the copying loop and the failure state; a derived class supplies bytes through Refill and, for
 * large reads, ReadDirect. Fail empties the buffer as well as recording the cause, so a parser can
 * make several reads in a row and look at the failure once.
 */
#include "plugin/control/DataReader.h"

#include "plugin/base/ByteOrder.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace ORVA
{
const char* ReadFailureName(EReadFailure failure)
{
    switch (failure)
    {
    case EReadFailure::None:
        return "none";
    case EReadFailure::Closed:
        return "closed";
    case EReadFailure::Malformed:
        return "malformed";
    case EReadFailure::Unsupported:
        return "unsupported";
    case EReadFailure::OverBound:
        return "over a bound";
    }
    return "unknown";
}

bool DataReader::Fail(EReadFailure failure, std::string reason)
{
    if (!Failed() && failure != EReadFailure::None)
    {
        m_eFailure = failure;
        m_strReason = std::move(reason);
    }
    // Read's inline path tests only Buffered(), so emptying the buffer is what sends later reads
    // to ReadMore, where the failure is seen.
    m_pEnd = m_pPos; // nothing more is handed out; the position shows where it stopped
    return false;
}

bool DataReader::ReadMore(std::uint8_t* dest, std::size_t count)
{
    if (dest == nullptr || Failed())
        return false;
    // Example with a 65536-byte socket buffer, 100 bytes buffered and 70000 wanted: the 100 are
    // copied, the remaining 69900 are received straight into dest, and if 40000 of them arrive,
    // the last 29900 are below the buffer size and go through Refill.
    while (count > 0)
    {
        const std::size_t have = Buffered();
        if (have > 0)
        {
            const std::size_t n = have < count ? have : count;
            std::memcpy(dest, m_pPos, n);
            m_pPos += n;
            dest += n;
            count -= n;
            continue;
        }
        if (const std::size_t direct = ReadDirect(dest, count); direct > 0)
        {
            dest += direct;
            count -= direct;
            continue;
        }
        // ReadDirect returns 0 both for no direct read and for a failed one; the Failed() test
        // keeps a failed socket from a second recv.
        if (Failed() || !Refill())
            return false;
    }
    return true;
}

std::size_t DataReader::ReadDirect(std::uint8_t*, std::size_t)
{
    return 0;
}

bool DataReader::ReadU16(std::uint16_t& value)
{
    std::uint8_t bytes[2];
    if (!Read(bytes, sizeof bytes))
        return false;
    value = ReadBE16(bytes);
    return true;
}

bool DataReader::ReadU32(std::uint32_t& value)
{
    std::uint8_t bytes[4];
    if (!Read(bytes, sizeof bytes))
        return false;
    value = ReadBE32(bytes);
    return true;
}

bool DataReader::Skip(std::size_t count)
{
    while (count > 0)
    {
        const std::span<const std::uint8_t> bytes = Peek();
        if (bytes.empty())
            return false;
        const std::size_t n = bytes.size() < count ? bytes.size() : count;
        Consume(n);
        count -= n;
    }
    return !Failed();
}

std::span<const std::uint8_t> DataReader::Peek()
{
    if (Failed())
        return {};
    if (Buffered() == 0 && !Refill())
        return {};
    return {m_pPos, Buffered()};
}

MemoryDataReader::MemoryDataReader(const void* data, std::uint32_t size)
    : m_pData(static_cast<const std::uint8_t*>(data))
{
    m_pPos = m_pData;
    // A null pointer gives an empty range whatever the size says.
    m_pEnd = m_pData == nullptr ? m_pData : m_pData + size;
}

bool MemoryDataReader::Refill()
{
    return Fail(EReadFailure::Closed, "the input ends");
}

SocketDataReader::SocketDataReader(int socket, std::size_t capacity)
    : m_hSocket(socket), m_nCapacity(capacity)
{
}

std::size_t SocketDataReader::ReceiveOnce(std::uint8_t* into, std::size_t room)
{
    for (;;)
    {
        const ssize_t got = ::recv(m_hSocket, into, room, 0);
        // errno is saved before OnRecv, which may make calls that change it. An interrupted call
        // is reported to OnRecv too and then repeated.
        const int error = got < 0 ? errno : 0;
        OnRecv(static_cast<long>(got), error);
        if (got < 0 && error == EINTR)
            continue;
        if (got > 0)
        {
            m_nReceived += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        Fail(EReadFailure::Closed, got == 0 ? std::string("the peer closed the connection")
                                            : std::string("recv failed: ") + std::strerror(error));
        return 0;
    }
}

bool SocketDataReader::Refill()
{
    if (!m_pBuffer)
        m_pBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(m_nCapacity);
    const std::size_t got = ReceiveOnce(m_pBuffer.get(), m_nCapacity);
    if (got == 0)
        return false;
    // Refill runs only with the buffer empty, so writing from its start overwrites no unread byte.
    m_pPos = m_pBuffer.get();
    m_pEnd = m_pPos + got;
    return true;
}

std::size_t SocketDataReader::ReadDirect(std::uint8_t* dest, std::size_t count)
{
    // Below the buffer's size the bytes after the read may come with it and stay buffered.
    if (count < m_nCapacity)
        return 0;
    return ReceiveOnce(dest, count);
}
} // namespace ORVA
