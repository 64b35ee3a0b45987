#pragma once
// The message protocol of a screen connection: reads ServerInit, tells the session that the stream is
// usable, then reads and dispatches one server message per notice of readable data.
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

    // ServerInit until it has been read, afterwards one server message per call.
    bool OnReceive() override;
    bool SendMessage(const CClientMessage& message) override;
    bool Authenticate() override = 0;
    bool Initialize(bool shared) override;

    // Replaces the security handler; whether one exists for the type.
    bool SetSecurity(std::uint32_t type);
    bool ReadServerInit();

    bool IsInitialized() const { return m_bInitialized; }

protected:
    // The connection's reader, for the length of one notice; null once the socket is gone.
    std::shared_ptr<DataReader> Input() const;
    // Logs the reason, closes the connection and forgets the socket.
    void Close(const std::string& reason);
    // Fails the reader with the kind and reason, then Close. Always false.
    bool Refuse(DataReader& in, EReadFailure failure, const std::string& reason);

    bool OnFramebufferUpdate(DataReader& in);
    bool OnSetColourMapEntries(DataReader& in);
    bool OnServerCutText(DataReader& in);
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
};

// RFB 3.3: the server chooses the security type, a 32-bit number.
class CRFBProtocol33 : public CRFBProtocol
{
public:
    using CRFBProtocol::CRFBProtocol;
    bool Authenticate() override;
};
} // namespace ORVA
