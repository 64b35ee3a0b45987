#include "plugin/control/ControlMessage.h"

#include "platform/Log.h"
#include "plugin/base/ByteOrder.h"
#include "plugin/base/ControlWire.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/CookieStore.h"

#include <algorithm>
#include <cstring>

namespace ORVA
{
namespace
{
// Rewrites a big-endian field of the payload in host order, in place.
void ToHost32(BYTE* p)
{
    // The value is taken out before its bytes are overwritten, and memcpy stores it because p need
    // not be aligned for a 32-bit access.
    const std::uint32_t value = ReadBE32(p);
    std::memcpy(p, &value, sizeof(value));
}
void ToHost16(BYTE* p)
{
    const std::uint16_t value = ReadBE16(p);
    std::memcpy(p, &value, sizeof(value));
}

// An empty vector is how BuildCookie refuses a record, so nothing is queued for it. Without a held
// manager the message is dropped silently.
void Queue(SOCKET_ENTRY* entry, const std::vector<BYTE>& bytes)
{
    if (bytes.empty())
        return;
    if (CConnectionManager* manager = GetConnectionManager())
        manager->QueueSend(entry, bytes);
}
} // namespace

ControlReadResult CControlMessage::Read(DataReader& reader)
{
    if (m_bHasRecord)
        return ControlReadResult::AlreadyRead;
    // Whole or not at all: a message whose bytes have not all arrived is read again from its start on
    // the next turn (at most kMaxControlMessageLength bytes stay buffered for it).
    CRestorePoint restore(reader);
    const auto stopped = [&]
    {
        if (!reader.Waiting())
            return ControlReadResult::ReceiveFailed;
        m_bHasRecord = false;
        return ControlReadResult::NeedMore;
    };
    BYTE header[kControlHeaderSize];
    if (!reader.Read(header, sizeof header))
        return stopped();
    m_header.nLength = ReadBE32(header);
    m_header.nType = ReadBE32(header + 4);
    m_header.nReserved = ReadBE32(header + 8);
    m_header.nValue1 = ReadBE32(header + 12);
    m_header.nValue2 = ReadBE32(header + 16);
    if (m_header.nLength > kMaxControlMessageLength)
    {
        LogLine("control: message of type %u announces %u payload bytes (limit %u); closing the connection",
                m_header.nType, m_header.nLength, kMaxControlMessageLength);
        reader.Fail(EReadFailure::OverBound,
                    "control message of " + std::to_string(m_header.nLength) + " payload bytes is too long");
        return ControlReadResult::TooLong;
    }
    m_bHasRecord = true;
    m_nKept = std::min<std::size_t>(m_header.nLength, kControlPayloadKept);
    if (!reader.Read(m_payload.data(), m_nKept))
        return stopped();
    // The payload beyond what is kept is dropped.
    if (!reader.Skip(m_header.nLength - m_nKept))
        return stopped();
    ConvertPayload();
    return ControlReadResult::Ok;
}

void CControlMessage::ConvertPayload()
{
    BYTE* p = m_payload.data();
    switch (m_header.nType)
    {
    case kControlTypeStreamParameters:
        for (std::size_t offset : {0, 8, 12, 20})
            ToHost32(p + offset);
        ToHost16(p + 16);
        ToHost16(p + 18);
        break;
    case kControlTypeDelayedStart:
        ToHost32(p);
        break;
    case kControlTypeFailoverServer:
        ToHost16(p + kFailoverPortOffset); // bytes 0-3, an IPv4 address, stay in network order
        break;
    default:
        break;
    }
}

std::uint32_t CControlMessage::Long(std::size_t offset) const
{
    std::uint32_t value;
    std::memcpy(&value, m_payload.data() + offset, sizeof(value));
    return value;
}

std::uint16_t CControlMessage::Short(std::size_t offset) const
{
    std::uint16_t value;
    std::memcpy(&value, m_payload.data() + offset, sizeof(value));
    return value;
}

std::string CControlMessage::GetText0() const
{
    const char* text = reinterpret_cast<const char*>(m_payload.data());
    return std::string(text, std::find(text, text + kDialNumberSize, '\0'));
}

std::string CControlMessage::GetCookieName() const
{
    const std::size_t begin = kCookiePrefixSize;
    const std::size_t end = std::min(begin + GetCookieNameLength(), kControlPayloadKept);
    return std::string(reinterpret_cast<const char*>(m_payload.data()) + begin, end - begin);
}

std::string CControlMessage::GetCookieValue() const
{
    const std::size_t begin =
        std::min<std::size_t>(kCookiePrefixSize + GetCookieNameLength(), kControlPayloadKept);
    const std::size_t end = std::min(begin + GetCookieValueLength(), kControlPayloadKept);
    return std::string(reinterpret_cast<const char*>(m_payload.data()) + begin, end - begin);
}

std::vector<BYTE> CControlMessage::BuildStatus(std::uint32_t value1, std::uint32_t value2)
{
    std::vector<BYTE> bytes(kControlHeaderSize, 0);
    CONTROL_MESSAGE_HEADER{0, kControlTypeStatus, 0, value1, value2}.ToWire(bytes.data());
    return bytes;
}

std::vector<BYTE> CControlMessage::BuildCookie(bool omitValue, const COOKIE_RECORD* record)
{
    if (record == nullptr)
        return {};
    const std::size_t nameLength = record->nNameLength;
    const std::size_t valueLength = record->nValueLength;
    if (nameLength + valueLength > kMaxCookieMessageData)
        return {};
    const std::size_t payloadLength = kCookiePrefixSize + nameLength + valueLength;
    std::vector<BYTE> bytes(kControlHeaderSize + payloadLength, 0);
    CONTROL_MESSAGE_HEADER{static_cast<std::uint32_t>(payloadLength), kControlTypeCookie}.ToWire(
        bytes.data());
    BYTE* payload = bytes.data() + kControlHeaderSize;
    payload[0] = record->nScope != 1 ? 1 : 0;
    payload[1] = static_cast<BYTE>(record->nKind);
    payload[2] = static_cast<BYTE>(nameLength);
    payload[3] = static_cast<BYTE>(valueLength);
    if (nameLength > 0 && record->pName != nullptr)
        std::memcpy(payload + kCookiePrefixSize, record->pName, nameLength);
    if (!omitValue && valueLength > 0 && record->pValue != nullptr)
        std::memcpy(payload + kCookiePrefixSize + nameLength, record->pValue, valueLength);
    return bytes;
}

void CControlMessage::SendStatus(std::uint32_t value1, std::uint32_t value2) const
{
    Queue(m_pSocket, BuildStatus(value1, value2));
}

void CControlMessage::SendCookie(bool omitValue, const COOKIE_RECORD* record) const
{
    Queue(m_pSocket, BuildCookie(omitValue, record));
}
} // namespace ORVA
