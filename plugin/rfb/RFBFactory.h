#pragma once
// The first stage: reads the server's ProtocolVersion, chooses 3.3, installs the security stage and
// answers with its own ProtocolVersion. Worker thread, under the connection's protocol lock.
#include "plugin/control/Session.h"
#include "plugin/rfb/IRFBProtocol.h"

#include <cstdint>

namespace ORVA
{
class CRFBConnection;

// A version as major * 65536 + minor.
constexpr std::int32_t MakeRfbVersion(int major, int minor)
{
    return major * 65536 + minor;
}
inline constexpr std::int32_t kRfbVersion33 = MakeRfbVersion(3, 3);

class CRFBFactory : public IRFBProtocol
{
public:
    CRFBFactory(SOCKET_ENTRY* socket, CRFBConnection* connection)
        : m_pSocket(socket), m_pConnection(connection)
    {
    }
    ReceiveResult OnReceive(DataReader& in) override;
    // Only 3.3 is spoken: installs the security stage around a CRFBProtocol33. False for any other.
    bool SelectProtocol(std::int32_t version);

    // The version named by a 12-byte ProtocolVersion ("RFB xxx.yyy\n"), or -1 when it does not start
    // with "RFB ". Versions above 3.3 come back as 3.3.
    static std::int32_t ParseVersion(const std::uint8_t (&message)[12]);

private:
    SOCKET_ENTRY* m_pSocket;
    CRFBConnection* m_pConnection;
};
} // namespace ORVA
