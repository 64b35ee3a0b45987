#include "plugin/rfb/ClientMessages.h"

#include "plugin/base/RfbWire.h"
#include "plugin/control/ConnectionManager.h"

#include <algorithm>
#include <limits>

namespace ORVA
{
namespace
{
void Append16(std::vector<std::uint8_t>& buffer, std::uint16_t value)
{
    std::uint8_t bytes[2];
    WriteBE16(bytes, value);
    buffer.insert(buffer.end(), bytes, bytes + 2);
}
void Append32(std::vector<std::uint8_t>& buffer, std::uint32_t value)
{
    std::uint8_t bytes[4];
    WriteBE32(bytes, value);
    buffer.insert(buffer.end(), bytes, bytes + 4);
}
void AppendPadding(std::vector<std::uint8_t>& buffer, std::size_t count)
{
    buffer.insert(buffer.end(), count, 0);
}
} // namespace

bool CClientMessage::Send(SOCKET_ENTRY* socket, bool queued) const
{
    CConnectionManager* manager = GetConnectionManager();
    if (manager == nullptr || socket == nullptr)
        return false;
    std::vector<std::uint8_t> buffer;
    Serialize(buffer);
    // A queued send reports true without waiting for a result; only a direct send passes the
    // manager's answer back.
    if (queued)
    {
        manager->QueueSend(socket, buffer);
        return true;
    }
    return manager->Send(socket, buffer);
}

void CClientMessage::Serialize(std::vector<std::uint8_t>& buffer) const
{
    buffer.push_back(m_nType);
}

CPixelFormatMessage::CPixelFormatMessage(const RFBPixelFormat& format)
    : CClientMessage(kMsgSetPixelFormat), m_PixelFormat(format)
{
}

void CPixelFormatMessage::Serialize(std::vector<std::uint8_t>& buffer) const
{
    CClientMessage::Serialize(buffer);
    AppendPadding(buffer, 3);
    std::uint8_t format[RFBPixelFormat::kWireSize];
    m_PixelFormat.ToWire(format);
    buffer.insert(buffer.end(), format, format + sizeof format);
}

CEncodingsMessage::CEncodingsMessage(std::vector<std::int32_t> encodings)
    : CClientMessage(kMsgSetEncodings), m_Encodings(std::move(encodings))
{
    // The wire count has 16 bits: 65536 entries would be announced as 0, and the server would read
    // the list as further messages.
    if (m_Encodings.size() > std::numeric_limits<std::uint16_t>::max())
        m_Encodings.resize(std::numeric_limits<std::uint16_t>::max());
}

void CEncodingsMessage::Serialize(std::vector<std::uint8_t>& buffer) const
{
    CClientMessage::Serialize(buffer);
    AppendPadding(buffer, 1);
    // The count precedes the list, so two encodings give 1 + 1 + 2 + 8 = 12 bytes. Negative
    // encodings keep their bit pattern: -239 goes out as FF FF FF 11.
    Append16(buffer, static_cast<std::uint16_t>(m_Encodings.size()));
    for (const std::int32_t encoding : m_Encodings)
        Append32(buffer, static_cast<std::uint32_t>(encoding));
}

CFrameBufferUpdateRequest::CFrameBufferUpdateRequest(bool incremental, std::uint16_t x, std::uint16_t y,
                                                     std::uint16_t width, std::uint16_t height)
    : CClientMessage(kMsgFramebufferUpdateRequest), m_bIncremental(incremental ? 1 : 0), m_nX(x), m_nY(y),
      m_nWidth(width), m_nHeight(height)
{
}

void CFrameBufferUpdateRequest::Serialize(std::vector<std::uint8_t>& buffer) const
{
    // Ten bytes in all: type, flag and four 16-bit fields.
    CClientMessage::Serialize(buffer);
    buffer.push_back(m_bIncremental);
    Append16(buffer, m_nX);
    Append16(buffer, m_nY);
    Append16(buffer, m_nWidth);
    Append16(buffer, m_nHeight);
}

CKeyboardEvent::CKeyboardEvent(std::uint32_t key, bool down)
    : CClientMessage(kMsgKeyEvent), m_bDown(down ? 1 : 0), m_nKey(key)
{
}

void CKeyboardEvent::Serialize(std::vector<std::uint8_t>& buffer) const
{
    CClientMessage::Serialize(buffer);
    buffer.push_back(m_bDown);
    // Two padding bytes put the key at offset 4, for 8 bytes in all.
    AppendPadding(buffer, 2);
    Append32(buffer, m_nKey);
}

CMouseEvent::CMouseEvent(std::uint8_t buttons, std::uint16_t x, std::uint16_t y)
    : CClientMessage(kMsgPointerEvent), m_nButtons(buttons), m_nX(x), m_nY(y)
{
}

void CMouseEvent::Serialize(std::vector<std::uint8_t>& buffer) const
{
    CClientMessage::Serialize(buffer);
    buffer.push_back(m_nButtons);
    Append16(buffer, m_nX);
    Append16(buffer, m_nY);
}
} // namespace ORVA
