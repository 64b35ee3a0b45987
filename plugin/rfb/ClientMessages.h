#pragma once
// The five client-to-server RFB messages. Each serialises itself into a byte buffer; the base sends
// the bytes through the connection manager, queued (its worker sends them, in queue order) or direct
// (on the calling thread). Built and serialised on the calling thread: the UI thread for every message
// of the session, the worker for the handshake's direct sends.
#include "plugin/base/RfbWire.h"
#include "plugin/control/Session.h"

#include <cstdint>
#include <vector>

namespace ORVA
{
class CClientMessage
{
public:
    explicit CClientMessage(std::uint8_t type) : m_nType(type) {}
    virtual ~CClientMessage() = default;
    // Serialises into a fresh buffer and hands it over in one call. A queued send is always true; a
    // direct send is false when the entry is gone or the send failed (the manager closed the entry).
    virtual bool Send(SOCKET_ENTRY* socket, bool queued) const;
    // Appends the message's bytes; the base appends the type byte.
    virtual void Serialize(std::vector<std::uint8_t>& buffer) const;

protected:
    std::uint8_t m_nType;
};

class CPixelFormatMessage : public CClientMessage
{
public:
    explicit CPixelFormatMessage(const RFBPixelFormat& format);
    void Serialize(std::vector<std::uint8_t>& buffer) const override;

private:
    RFBPixelFormat m_PixelFormat;
};

class CEncodingsMessage : public CClientMessage
{
public:
    // More encodings than the 16-bit count can carry are cut to the first 65535.
    explicit CEncodingsMessage(std::vector<std::int32_t> encodings);
    void Serialize(std::vector<std::uint8_t>& buffer) const override;

private:
    std::vector<std::int32_t> m_Encodings;
};

class CFrameBufferUpdateRequest : public CClientMessage
{
public:
    CFrameBufferUpdateRequest(bool incremental, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                              std::uint16_t height);
    void Serialize(std::vector<std::uint8_t>& buffer) const override;

private:
    std::uint8_t m_bIncremental;
    std::uint16_t m_nX, m_nY, m_nWidth, m_nHeight;
};

class CKeyboardEvent : public CClientMessage
{
public:
    CKeyboardEvent(std::uint32_t key, bool down);
    void Serialize(std::vector<std::uint8_t>& buffer) const override;

private:
    std::uint8_t m_bDown;
    std::uint32_t m_nKey;
};

class CMouseEvent : public CClientMessage
{
public:
    CMouseEvent(std::uint8_t buttons, std::uint16_t x, std::uint16_t y);
    void Serialize(std::vector<std::uint8_t>& buffer) const override;

private:
    std::uint8_t m_nButtons;
    std::uint16_t m_nX, m_nY;
};
} // namespace ORVA
