#pragma once
// One stage of the RFB stream of a screen connection: version exchange, security, then the message
// protocol. The connection holds exactly one current stage and gives it every notice of readable data
// with the connection's reader. A stage never waits for bytes: what has not arrived yet is NeedMore,
// and the stage resumes on the next notice from what it kept (a restore point, or its own state).
//
// Threads: every operation runs on the connection manager's worker thread, inside the connection's
// OnReceive and under its protocol lock; a stage replaces itself with CRFBConnection::SetProtocol,
// which re-enters that lock and parks the running stage until the next switch.
#include "plugin/control/DataReader.h"
#include "plugin/control/Session.h"

namespace ORVA
{
class CClientMessage;

// What a read that returned false means: the reader is waiting for bytes, or the stream has ended or
// been refused (the stage has closed what had to be closed).
inline ReceiveResult NotRead(const DataReader& in)
{
    return in.Waiting() ? ReceiveResult::NeedMore : ReceiveResult::Done;
}

class IRFBProtocol
{
public:
    virtual ~IRFBProtocol() = default;
    // Processes the data that has arrived; reads only this stage's own step.
    virtual ReceiveResult OnReceive(DataReader& in) = 0;
    // Sends the message directly on this stage's socket.
    virtual bool SendMessage(const CClientMessage& message) { return false; }
    // The security step, read whole or not at all (false and the reader Waiting: not yet).
    virtual bool Authenticate(DataReader& in) { return false; }
    // Sends ClientInit with the shared flag.
    virtual bool Initialize(bool shared) { return false; }
};
} // namespace ORVA
