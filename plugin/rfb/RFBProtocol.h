#pragma once
// The message protocol of a screen connection: reads ServerInit, tells the session that the stream is
// usable, then reads and dispatches server messages. A message whose bytes have not all arrived stays
// the current one and goes on where it stopped on the next notice (an update keeps the rectangles it
// has read), so the worker serves the phone's other connection meanwhile.
//
// Threads: worker thread only, inside the connection's OnReceive and under its protocol lock. The
// fields are private to the protocol and read by nobody else.
#include "plugin/base/RfbWire.h"
#include "plugin/control/Session.h"
#include "plugin/rfb/IRFBProtocol.h"
#include "plugin/rfb/RFBSecurity.h"
#include "plugin/rfb/ServerMessages.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ORVA
{
class CRFBConnection;

// A desktop name is a short title; more is a broken or hostile server.
inline constexpr std::uint32_t kMaxDesktopName = 4096;
// A refusal reason is a sentence; longer ones are not read at all (the connection closes either way).
inline constexpr std::uint32_t kMaxRefusalReason = 64 * 1024;

class CRFBProtocol : public IRFBProtocol
{
public:
    CRFBProtocol(SOCKET_ENTRY* socket, CRFBConnection* connection);
    ~CRFBProtocol() override;

    // ServerInit until it has been read, afterwards one server message (or its next part) per call.
    ReceiveResult OnReceive(DataReader& in) override;
    bool SendMessage(const CClientMessage& message) override;
    bool Authenticate(DataReader& in) override = 0;
    bool Initialize(bool shared) override;

    // Replaces the security handler; whether one exists for the type.
    bool SetSecurity(std::uint32_t type);
    // Whole or not at all (false with the reader Waiting: not yet).
    bool ReadServerInit(DataReader& in);

    bool IsInitialized() const { return m_bInitialized; }

protected:
    // Logs the reason, closes the connection and forgets the socket.
    void Close(const std::string& reason);
    // Fails the reader with the kind and reason, then Close. Always false.
    bool Refuse(DataReader& in, EReadFailure failure, const std::string& reason);

    // The message after its type byte, or NeedMore when its bytes have not all arrived.
    ReceiveResult ReadMessageBody(DataReader& in);
    void OnFramebufferUpdate(DataReader& in, EReadResult result);
    void OnSetColourMapEntries(DataReader& in, EReadResult result);
    void OnServerCutText(DataReader& in, EReadResult result);
    // After a message whose reader failed: closes what cannot be parsed any further (a connection that
    // ended is closed already).
    void HandleReadFailure(const DataReader& in);

    SOCKET_ENTRY* m_pSocket;
    CRFBConnection* m_pConnection;
    std::unique_ptr<ISecurity> m_pSecurity;
    bool m_bInitialized = false;
    std::uint16_t m_nWidth = 0;
    std::uint16_t m_nHeight = 0;
    RFBPixelFormat m_PixelFormat;
    std::uint32_t m_nNameLength = 0;
    std::string m_strName;
    RFBColourMap m_ColourMap;
    // The message being read, of type m_nMessageType; null between messages.
    std::unique_ptr<ServerMessage> m_pMessage;
    std::uint8_t m_nMessageType = 0;
};

// RFB 3.3: the server chooses the security type, a 32-bit number.
class CRFBProtocol33 : public CRFBProtocol
{
public:
    using CRFBProtocol::CRFBProtocol;
    bool Authenticate(DataReader& in) override;
};
} // namespace ORVA
