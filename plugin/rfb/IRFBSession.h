#pragma once
// The two callback interfaces of a screen session: IRFBSession, through which the screen connection
// reports from the connection manager's worker thread, and IRFBSessionEventHandler, through which the
// session reports to the controller on the UI thread.
#include "plugin/control/Session.h"
#include "plugin/rfb/ServerMessages.h"

#include <memory>

namespace ORVA
{
// Called on the connection manager's worker thread, with the connection's listener lock held (and,
// from inside a protocol stage, its protocol lock).
class IRFBSession
{
public:
    virtual ~IRFBSession() = default;
    // ServerInit has been read: the stream is ready for client messages.
    virtual void OnConnected(SOCKET_ENTRY* socket) = 0;
    // The connection is closed (by the server, a socket error, or because its bytes made no sense).
    virtual void OnDisconnected() = 0;
    // A complete update; ownership passes.
    virtual void OnFramebufferUpdate(std::unique_ptr<FramebufferUpdateMsg> message) = 0;
    // An update was read to its end but could not be used; the stream is intact and the server
    // waits for the next request.
    virtual void OnUpdateDropped() = 0;
};

// Implemented by the controller; called on the UI thread from the session's message handlers.
class IRFBSessionEventHandler
{
public:
    // The session's connection is closed. The handler may destroy the session here.
    virtual void OnSessionClosed(int id) = 0;
    // The frame has changed; take it with GetFrame.
    virtual void OnFrameUpdated(int id) = 0;
    // The session is usable: its send operations now send.
    virtual void OnSessionConnected(int id) = 0;

protected:
    ~IRFBSessionEventHandler() = default;
};
} // namespace ORVA
