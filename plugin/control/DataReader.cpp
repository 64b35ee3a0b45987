#include "plugin/control/DataReader.h"

#include "plugin/base/ByteOrder.h"

#include <sys/socket.h>

#include <algorithm>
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
    m_pEnd = m_pPos; // nothing more is handed out; the position shows where it stopped
    return false;
}

bool DataReader::EnsureMore(std::size_t count)
{
    if (Failed() || m_bWaiting)
        return false;
    while (Buffered() < count)
        if (!Refill(count))
            return false;
    return true;
}

void DataReader::Relocate(const std::uint8_t* to)
{
    const std::uint8_t* keep = KeepFrom();
    const std::size_t pos = static_cast<std::size_t>(m_pPos - keep);
    const std::size_t end = static_cast<std::size_t>(m_pEnd - keep);
    if (m_pRestore != nullptr)
        m_pRestore = to;
    m_pPos = to + pos;
    m_pEnd = to + end;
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
    if (Failed() || m_bWaiting)
        return {};
    if (Buffered() == 0 && !Refill(1))
        return {};
    return {m_pPos, Buffered()};
}

MemoryDataReader::MemoryDataReader(const void* data, std::uint32_t size)
    : m_pData(static_cast<const std::uint8_t*>(data))
{
    m_pPos = m_pData;
    m_pEnd = m_pData == nullptr ? m_pData : m_pData + size;
}

bool MemoryDataReader::Refill(std::size_t)
{
    return Fail(EReadFailure::Closed, "the input ends");
}

SocketDataReader::SocketDataReader(int socket, std::size_t capacity, std::size_t maxCapacity)
    : m_hSocket(socket), m_nCapacity(capacity),
      m_nMaxCapacity(maxCapacity < capacity ? capacity : maxCapacity)
{
}

void SocketDataReader::Resume()
{
    DataReader::Resume();
    m_bDrained = false;
}

bool SocketDataReader::MakeRoom(std::size_t wanted)
{
    if (!m_pBuffer)
    {
        m_pBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(m_nCapacity);
        m_pPos = m_pEnd = m_pBuffer.get();
    }
    std::uint8_t* const buffer = m_pBuffer.get();
    const std::uint8_t* keep = KeepFrom();
    const std::size_t kept = static_cast<std::size_t>(m_pEnd - keep);
    // The bytes from the kept start that must fit side by side: what is kept, and at least one more.
    const std::size_t before = static_cast<std::size_t>(m_pPos - keep);
    const std::size_t need = std::max(before + wanted, kept + 1);
    if (need > m_nMaxCapacity)
        return Fail(EReadFailure::OverBound, "a piece of " + std::to_string(need) +
                                                 " bytes does not fit the receive buffer's bound of " +
                                                 std::to_string(m_nMaxCapacity) + " bytes");
    const std::size_t offset = static_cast<std::size_t>(keep - buffer);
    if (kept == 0 || (offset > 0 && offset + need > m_nCapacity))
    {
        // To the front: nothing to move, or the kept bytes and what is wanted after them do not fit
        // where they are.
        if (kept != 0)
            std::memmove(buffer, keep, kept);
        Relocate(buffer);
    }
    if (kept == m_nCapacity)
    {
        // Full of kept bytes: it grows as they arrive (doubling, so a rectangle that comes in many
        // pieces costs a few copies), never to more than is wanted, so an announced size alone
        // allocates little.
        const std::size_t capacity = std::min(2 * m_nCapacity, need);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        std::memcpy(grown.get(), KeepFrom(), kept);
        Relocate(grown.get());
        m_pBuffer = std::move(grown);
        m_nCapacity = capacity;
    }
    return true;
}

long SocketDataReader::ReceiveOnce(std::uint8_t* into, std::size_t room)
{
    for (;;)
    {
        const ssize_t got = ::recv(m_hSocket, into, room, MSG_DONTWAIT);
        const int error = got < 0 ? errno : 0;
        OnRecv(static_cast<long>(got), error);
        if (got < 0 && error == EINTR)
            continue;
        if (got > 0)
            m_nReceived += static_cast<std::uint64_t>(got);
        else if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
            return -1;
        else
            Fail(EReadFailure::Closed, got == 0 ? std::string("the peer closed the connection")
                                                : std::string("recv failed: ") + std::strerror(error));
        return static_cast<long>(got);
    }
}

bool SocketDataReader::Refill(std::size_t wanted)
{
    if (!MakeRoom(wanted))
        return false;
    // A recv that left room had emptied the kernel's queue: another one this turn would only say so
    // (bytes or a close arriving meanwhile make the socket readable for the next turn).
    if (m_bDrained)
    {
        SetWaiting();
        return false;
    }
    std::uint8_t* const end = m_pBuffer.get() + (m_pEnd - m_pBuffer.get());
    const std::size_t room = static_cast<std::size_t>(m_pBuffer.get() + m_nCapacity - end);
    const long got = ReceiveOnce(end, room);
    if (got <= 0)
    {
        if (!Failed())
            SetWaiting();
        return false;
    }
    m_pEnd += got;
    m_bDrained = static_cast<std::size_t>(got) < room;
    return true;
}
} // namespace ORVA
