#include "plugin/rfb/RFBSecurity.h"

#include "plugin/rfb/RFBConnection.h"
#include "plugin/rfb/RFBProtocol.h"

namespace ORVA
{
std::unique_ptr<ISecurity> CreateSecurity(std::uint32_t type)
{
    if (type == kSecurityNone)
        return std::make_unique<CSecurityNone>();
    return nullptr;
}

CRFBSecurity::CRFBSecurity(CRFBConnection* connection, std::unique_ptr<CRFBProtocol> protocol)
    : m_pConnection(connection), m_pProtocol(std::move(protocol))
{
}

CRFBSecurity::~CRFBSecurity() = default;

bool CRFBSecurity::Authenticate(DataReader& in)
{
    if (!m_pProtocol || m_pConnection == nullptr)
        return false;
    if (!m_pProtocol->Authenticate(in))
        return false;
    // Shared: the server may keep its other clients connected.
    m_pProtocol->Initialize(true);
    m_pConnection->SetStep("ServerInit");
    // From here on this stage is the retired one; nothing of it is touched after the switch.
    m_pConnection->SetProtocol(std::move(m_pProtocol));
    return true;
}
} // namespace ORVA
