#pragma once
// The security step: CRFBSecurity wraps the message protocol while the server chooses the security
// type, sends ClientInit when that succeeded and hands the protocol over to the connection.
// Worker thread, under the connection's protocol lock.
#include "plugin/base/RfbWire.h"
#include "plugin/rfb/IRFBProtocol.h"

#include <cstdint>
#include <memory>

namespace ORVA
{
class CRFBConnection;
class CRFBProtocol;

// A security handler; None has no exchange of its own in RFB 3.3.
class ISecurity
{
public:
    virtual ~ISecurity() = default;
};

class CSecurityNone : public ISecurity
{
};

// The handler of a security type: None for type 1, nothing for any other.
std::unique_ptr<ISecurity> CreateSecurity(std::uint32_t type);

class CRFBSecurity : public IRFBProtocol
{
public:
    CRFBSecurity(CRFBConnection* connection, std::unique_ptr<CRFBProtocol> protocol);
    ~CRFBSecurity() override;
    ReceiveResult OnReceive(DataReader& in) override
    {
        return Authenticate(in) ? ReceiveResult::Done : NotRead(in);
    }
    // The wrapped protocol's security step; on success ClientInit (shared) and the hand-over.
    bool Authenticate(DataReader& in) override;

private:
    CRFBConnection* m_pConnection;
    std::unique_ptr<CRFBProtocol> m_pProtocol;
};
} // namespace ORVA
