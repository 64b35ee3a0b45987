#pragma once
// One stage of the RFB stream of a screen connection: version exchange, security, then the message
// protocol. The connection holds exactly one current stage and gives it every notice of readable data.
//
// Threads: every operation runs on the connection manager's worker thread, inside the connection's
// OnReceive and under its protocol lock; a stage replaces itself with CRFBConnection::SetProtocol,
// which re-enters that lock and parks the running stage until the next switch.
namespace ORVA
{
class CClientMessage;

class IRFBProtocol
{
public:
    virtual ~IRFBProtocol() = default;
    // Processes the data that has arrived; reads only this stage's own step.
    virtual bool OnReceive() = 0;
    // Sends the message directly on this stage's socket.
    virtual bool SendMessage(const CClientMessage& message) { return false; }
    virtual bool Authenticate() { return false; }
    // Sends ClientInit with the shared flag.
    virtual bool Initialize(bool shared) { return false; }
};
} // namespace ORVA
