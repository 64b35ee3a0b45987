#include "plugin/rfb/RFBConnection.h"

#include "platform/Log.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/HttpResponse.h"
#include "plugin/control/IdentityRequest.h"
#include "plugin/base/Settings.h"
#include "plugin/rfb/RFBFactory.h"

#include <utility>

namespace ORVA
{
CRFBConnection::CRFBConnection(IRFBSession* listener, std::string application)
    : m_strApplication(std::move(application)), m_pListener(listener)
{
    if (CConnectionManager* manager = GetConnectionManager())
        manager->Connect(this);
}

CRFBConnection::~CRFBConnection()
{
    DetachSession(this,
                  [this]
                  {
                      CSingleLock lock(m_csSocket);
                      return std::exchange(m_pSocket, nullptr);
                  });
    m_pRetiredProtocol.reset();
    CSingleLock lock(m_csProtocol);
    m_pProtocol.reset();
}

std::string CRFBConnection::ComposeRequest(std::string_view application)
{
    // The request line is fixed text, whatever server the socket is connected to.
    return BuildIdentityRequest("APPCONNECT 127.0.0.1:5901 HTTP/1.0", {{"x-application", application}})
        .value_or(std::string());
}

void CRFBConnection::OnConnect(SOCKET_ENTRY* socket)
{
    CConnectionManager* manager = GetConnectionManager();
    if (socket == nullptr || manager == nullptr)
        return;
    {
        CSingleLock lock(m_csSocket);
        m_pSocket = socket;
    }
    const std::string request = ComposeRequest(m_strApplication);
    if (request.empty())
    {
        CloseOnError("APPCONNECT not sent: a header value holds a control character");
        return;
    }
    // A failed send closes the socket, and OnClose reports it. The response is read when it arrives
    // (OnReceive), so a server that never answers blocks nothing that a close cannot end.
    manager->Send(socket, request.data(), static_cast<int>(request.size()));
}

void CRFBConnection::ReadResponseStatus(SOCKET_ENTRY* socket)
{
    // Read byte by byte: whatever follows the blank line is the RFB stream and stays in the socket.
    HttpResponse response;
    const HttpReadResult result = ReadHttpHeader(socket, response);
    if (result == HttpReadResult::ReceiveFailed)
        return;
    if (result != HttpReadResult::Ok)
    {
        CloseOnError({}); // the header reader has logged why
        return;
    }
    if (response.nStatus < 200 || response.nStatus > 299)
    {
        // Nothing the server sends on a refused screen would ever be read.
        CloseOnError(response.nStatus == 0
                         ? std::string("APPCONNECT response has no status line")
                         : "APPCONNECT refused with status " + std::to_string(response.nStatus));
        return;
    }
    SetProtocol(std::make_unique<CRFBFactory>(socket, this));
    m_hConnectedEvent.SetEvent();
}

void CRFBConnection::OnReceive()
{
    CSingleLock lock(m_csProtocol);
    if (!m_bStatusRead)
    {
        m_bStatusRead = true;
        SOCKET_ENTRY* socket = nullptr;
        {
            CSingleLock socketLock(m_csSocket);
            socket = m_pSocket;
        }
        if (socket != nullptr)
            ReadResponseStatus(socket);
        return;
    }
    if (m_pProtocol)
        m_pProtocol->OnReceive(); // a stage that fails stays current; errors have closed the socket
}

void CRFBConnection::OnClose()
{
    {
        CSingleLock lock(m_csSocket);
        m_pSocket = nullptr;
    }
    CSingleLock lock(m_csListener);
    if (m_pListener != nullptr)
        m_pListener->OnDisconnected();
}

void CRFBConnection::OnNotify(std::unique_ptr<FramebufferUpdateMsg> message)
{
    CSingleLock lock(m_csListener);
    if (m_pListener != nullptr)
        m_pListener->OnFramebufferUpdate(std::move(message));
}

void CRFBConnection::SetProtocol(std::unique_ptr<IRFBProtocol> protocol)
{
    CSingleLock lock(m_csProtocol);
    // The stage being replaced is usually the caller, still running: it is parked, not destroyed.
    m_pRetiredProtocol = std::move(m_pProtocol);
    m_pProtocol = std::move(protocol);
}

void CRFBConnection::NotifyConnected()
{
    SOCKET_ENTRY* socket = nullptr;
    {
        CSingleLock lock(m_csSocket);
        socket = m_pSocket;
    }
    CSingleLock lock(m_csListener);
    if (m_pListener != nullptr)
        m_pListener->OnConnected(socket);
}

void CRFBConnection::NotifyUpdateDropped()
{
    CSingleLock lock(m_csListener);
    if (m_pListener != nullptr)
        m_pListener->OnUpdateDropped();
}

void CRFBConnection::CloseOnError(std::string_view reason)
{
    SOCKET_ENTRY* socket = nullptr;
    {
        CSingleLock lock(m_csSocket);
        socket = m_pSocket;
        m_pSocket = nullptr;
    }
    if (socket == nullptr)
        return; // already closed, and reported then
    if (!reason.empty())
        LogLine("screen connection: %.*s; closing", static_cast<int>(reason.size()), reason.data());
    if (CConnectionManager* manager = GetConnectionManager())
        manager->RequestClose(socket);
    CSingleLock lock(m_csListener);
    if (m_pListener != nullptr)
        m_pListener->OnDisconnected();
}
} // namespace ORVA
