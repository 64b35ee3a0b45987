#include "plugin/control/DataReader.h"

#include "plugin/base/ByteOrder.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ORVA
{
namespace
{
std::int64_t ClockNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The receive stamp in a recvmsg's control data (CLOCK_REALTIME), or 0 when there is none.
std::int64_t RealtimeStampNs(msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec)))
        {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    return 0;
}
} // namespace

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
    // A null pointer gives an empty range whatever the size says.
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
    // Refused (not a socket that stamps): every refill is timed when it is read instead.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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
        iovec buffer{into, room};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(m_hSocket, &message, MSG_DONTWAIT);
        const int error = got < 0 ? errno : 0;
        if (got > 0)
        {
            m_nReceived += static_cast<std::uint64_t>(got);
            NoteArrival(message);
        }
        OnRecv(static_cast<long>(got), error);
        if (got < 0 && error == EINTR)
            continue;
        if (got > 0)
            return static_cast<long>(got);
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
            return -1;
        Fail(EReadFailure::Closed, got == 0 ? std::string("the peer closed the connection")
                                            : std::string("recv failed: ") + std::strerror(error));
        return static_cast<long>(got);
    }
}

void SocketDataReader::NoteArrival(msghdr& message)
{
    // The stamp is on the wall clock, which may be set or slewed: it is turned into monotonic time by
    // the two clocks' offset read now, around the same instant.
    const std::int64_t monoBefore = ClockNs(CLOCK_MONOTONIC);
    const std::int64_t realNow = ClockNs(CLOCK_REALTIME);
    const std::int64_t readNs = ClockNs(CLOCK_MONOTONIC);
    const std::int64_t stampNs = RealtimeStampNs(message);
    std::int64_t arrivedNs = readNs;
    if (stampNs != 0)
    {
        const std::int64_t offset = realNow - (monoBefore + (readNs - monoBefore) / 2);
        // Never after the read (nor before the previous refill's arrival: bytes arrive in order).
        arrivedNs = std::min(stampNs - offset, readNs);
        if (m_nArrivals > 0)
            arrivedNs = std::max(arrivedNs, LastArrivalNs());
    }
    m_arrivals[m_nArrivals % kArrivalsKept] = Arrival{m_nReceived, arrivedNs};
    ++m_nArrivals;
    m_nLastReadNs = readNs;
    m_bLastStamped = stampNs != 0;
}

std::int64_t SocketDataReader::LastArrivalNs() const
{
    return m_nArrivals == 0 ? 0 : m_arrivals[(m_nArrivals - 1) % kArrivalsKept].arrivedNs;
}

std::int64_t SocketDataReader::TakenArrivalNs() const
{
    if (Failed() || m_nArrivals == 0 || m_pEnd == nullptr)
        return 0;
    // m_pEnd is always the stream's byte m_nReceived; the byte taken last is the one before m_pPos.
    const std::uint64_t behind = static_cast<std::uint64_t>(m_pEnd - m_pPos);
    if (behind >= m_nReceived)
        return 0; // nothing taken yet
    const std::uint64_t taken = m_nReceived - behind - 1;
    // The refill that brought it is the oldest one whose bytes end after it.
    const std::size_t kept = std::min(m_nArrivals, kArrivalsKept);
    std::int64_t arrivedNs = 0;
    for (std::size_t back = 1; back <= kept; ++back)
    {
        const Arrival& arrival = m_arrivals[(m_nArrivals - back) % kArrivalsKept];
        if (arrival.endOffset <= taken)
            break;
        arrivedNs = arrival.arrivedNs;
    }
    return arrivedNs;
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
