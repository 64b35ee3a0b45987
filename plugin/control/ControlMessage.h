#pragma once
// One message of the control connection: a 20-byte header of five big-endian 32-bit words (length of
// the payload, type, reserved, value 1, value 2) and the kept part of its payload.
//
// Threads: Read runs on the connection manager's worker (inside the control session's OnReceive); the
// accessors and the Send operations on whichever thread holds the message (the controller's UI thread).
#include "platform/Types.h"
#include "plugin/base/ControlWire.h"
#include "plugin/control/DataReader.h"
#include "plugin/control/Session.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ORVA
{
struct COOKIE_RECORD;

// Payload bytes a message keeps; the rest is read and dropped.
inline constexpr std::size_t kControlPayloadKept = 280;
// A cookie message carries name and value of at most this many bytes together.
inline constexpr std::size_t kMaxCookieMessageData = 250;

enum class ControlReadResult
{
    Ok,
    NeedMore,      // the message has not all arrived; nothing of it is taken (read it again next turn)
    ReceiveFailed, // the reader failed (for a connection: the manager has closed it, the session heard it)
    TooLong,       // nLength above kMaxControlMessageLength: the reader fails OverBound, the caller closes
    AlreadyRead,   // the message already holds a record
};

class CControlMessage
{
public:
    explicit CControlMessage(SOCKET_ENTRY* entry) : m_pSocket(entry) {}

    // Reads one server message, whole or not at all.
    ControlReadResult Read(DataReader& reader);

    // Queue a status (type 11) or cookie (type 13) message on the entry through the manager.
    void SendStatus(std::uint32_t value1, std::uint32_t value2) const;
    void SendCookie(bool omitValue, const COOKIE_RECORD* record) const;
    // The bytes those send; empty for a cookie that is not sent (null record, more than 250 bytes).
    static std::vector<BYTE> BuildStatus(std::uint32_t value1, std::uint32_t value2);
    static std::vector<BYTE> BuildCookie(bool omitValue, const COOKIE_RECORD* record);

    // Something the message keeps until it is destroyed: the control session's count of messages
    // that the handler has not carried out yet.
    void SetHold(std::shared_ptr<void> hold) { m_pHold = std::move(hold); }

    bool HasRecord() const { return m_bHasRecord; }
    const CONTROL_MESSAGE_HEADER& GetHeader() const { return m_header; }
    std::size_t GetKeptLength() const { return m_nKept; }

    // Payload accessors. Bytes the message did not carry read as 0. Multi-byte fields are in host order
    // where the type says so (type 7: words at 0, 8, 12, 20 and halves at 16, 18; type 12: the word at 0;
    // type 15: the half at 4), otherwise as the bytes stand.
    std::uint32_t GetType() const { return m_header.nType; }
    std::uint32_t GetLong0() const { return Long(0); }
    std::uint16_t GetShort4() const { return Short(4); }
    // Payload bytes 0-63 up to the first zero byte; 64 bytes when there is none.
    std::string GetText0() const;
    BYTE GetByte4() const { return m_payload[4]; }
    BYTE GetByte5() const { return m_payload[5]; }
    BYTE GetByte6() const { return m_payload[6]; }
    std::uint16_t GetShort16() const { return Short(16); }
    std::uint16_t GetShort18() const { return Short(18); }
    std::uint32_t GetLong20() const { return Long(20); }
    BYTE GetCookieFlags() const { return m_payload[0]; }
    BYTE GetCookieKind() const { return m_payload[1]; }
    BYTE GetCookieNameLength() const { return m_payload[2]; }
    BYTE GetCookieValueLength() const { return m_payload[3]; }
    // Name-length bytes from payload byte 4, and the value-length bytes after them, cut at the end of
    // the kept payload.
    std::string GetCookieName() const;
    std::string GetCookieValue() const;

private:
    std::uint32_t Long(std::size_t offset) const;
    std::uint16_t Short(std::size_t offset) const;
    void ConvertPayload();

    SOCKET_ENTRY* m_pSocket; // not owned
    bool m_bHasRecord = false;
    CONTROL_MESSAGE_HEADER m_header;
    std::size_t m_nKept = 0;
    std::array<BYTE, kControlPayloadKept> m_payload{}; // zero beyond m_nKept
    std::shared_ptr<void> m_pHold;
};
} // namespace ORVA
