#include "plugin/rfb/RFBConnection.h"

#include "platform/Log.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/HttpResponse.h"
#include "plugin/control/IdentityRequest.h"
#include "plugin/control/PhoneFailure.h"
#include "plugin/rfb/RFBFactory.h"

#include "common/results/PhoneRecorder.h"

#include <cstring>
#include <utility>

namespace ORVA
{
using Results::Cause;
using Results::Phase;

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
    FlushRepeats(); // no callback runs any more
}

std::string CRFBConnection::ComposeRequest(std::string_view application, std::string* why)
{
    // The request line is fixed text, whatever server the socket is connected to.
    return BuildIdentityRequest("APPCONNECT 127.0.0.1:5901 HTTP/1.0", {{"x-application", application}}, why)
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
        m_bConnected = true;
    }
    std::string why;
    const std::string request = ComposeRequest(m_strApplication, &why);
    if (request.empty())
    {
        CloseOnError("APPCONNECT not sent: " + why);
        return;
    }
    // The screen's time runs from the moment its connection was begun: a worker that came late to the
    // connect request is the phone's lateness, not the server's.
    Results::CPhoneRecorder& phone = Results::CPhoneRecorder::Get();
    if (const std::int64_t startNs = CConnectionManager::GetConnectStartNs();
        startNs != 0 && phone.IsRunning(Phase::ScreenConnect))
        phone.Begin(Phase::ScreenConnect, startNs);
    // A failed send closes the socket, and OnClose reports it. The response is read when it arrives
    // (OnReceive), so a server that never answers blocks nothing that a close cannot end.
    if (manager->Send(socket, request.data(), static_cast<int>(request.size())))
        phone.Mark(Results::Milestone::AppConnectSent);
}

ReceiveResult CRFBConnection::ReadResponseStatus(SOCKET_ENTRY* socket, DataReader& in)
{
    // Whatever follows the blank line is the RFB stream: it stays in the connection's buffer for the
    // first stage.
    const HttpReadResult result = ReadHttpHeader(in, m_response);
    if (result == HttpReadResult::NeedMore)
        return ReceiveResult::NeedMore;
    m_bStatusRead = true;
    const HttpResponse response = std::exchange(m_response, HttpResponse{});
    if (result == HttpReadResult::ReceiveFailed)
        return ReceiveResult::Done;
    Results::CPhoneRecorder& phone = Results::CPhoneRecorder::Get();
    if (result != HttpReadResult::Ok)
    {
        phone.Fail(Phase::ScreenConnect, Cause::BadResponse, HttpReadError(result));
        CloseOnError({}); // the header reader has logged why
        return ReceiveResult::Done;
    }
    if (response.nStatus < 200 || response.nStatus > 299)
    {
        // Nothing the server sends on a refused screen would ever be read.
        const std::string_view statusLine = StatusLine(response.header);
        if (response.nStatus >= 100 && response.nStatus <= 999)
        {
            phone.Fail(Phase::ScreenConnect, {Cause::Http, response.nStatus}, statusLine);
            CloseOnError("APPCONNECT refused: " + std::string(statusLine));
        }
        else
        {
            const std::string reason = "APPCONNECT response has no status line";
            phone.Fail(Phase::ScreenConnect, Cause::BadResponse, reason);
            CloseOnError(reason);
        }
        return ReceiveResult::Done;
    }
    SetProtocol(std::make_unique<CRFBFactory>(socket, this));
    SetStep("ProtocolVersion");
    m_hConnectedEvent.SetEvent();
    return ReceiveResult::Done;
}

ReceiveResult CRFBConnection::OnReceive(DataReader& in)
{
    CSingleLock lock(m_csProtocol);
    if (!m_bStatusRead)
    {
        SOCKET_ENTRY* socket = nullptr;
        {
            CSingleLock socketLock(m_csSocket);
            socket = m_pSocket;
        }
        return socket != nullptr ? ReadResponseStatus(socket, in) : ReceiveResult::Done;
    }
    if (m_pProtocol) // a stage that fails stays current; errors have closed the socket
        return m_pProtocol->OnReceive(in);
    return ReceiveResult::Done;
}

void CRFBConnection::OnClose()
{
    bool connected = false;
    {
        CSingleLock lock(m_csSocket);
        m_pSocket = nullptr;
        connected = m_bConnected;
    }
    FlushRepeats();
    // The manager reports only closes the connection did not ask for: a failed connect, or, once the
    // stream has begun, the server closing or resetting it (a cause of our own was logged where found).
    const int error = GetCloseError();
    const char* step = m_pszStep.load();
    if (!connected)
        ReportConnectFailure(Phase::ScreenConnect, "screen connection failed",
                             CConnectionManager::GetConnectError());
    else if (step != nullptr && error == 0)
        ReportFailure(CurrentPhase(), {Cause::Lost, 0}, "screen connection",
                      std::string("closed by the server at step \"") + step + "\" (end of stream)");
    else if (step != nullptr && error != kCloseErrorNone)
        ReportFailure(CurrentPhase(), {Cause::Lost, 0}, "screen connection",
                      std::string("lost at step \"") + step + "\": " + std::strerror(error));
    else
        ReportFailure(CurrentPhase(), {Cause::Lost, 0}, "screen connection", "connection lost");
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

Results::Phase CRFBConnection::CurrentPhase() const
{
    if (!m_bHandshakeDone)
        return Phase::ScreenConnect;
    return Results::CPhoneRecorder::Get().IsRunning(Phase::FirstFrame) ? Phase::FirstFrame : Phase::Update;
}

void CRFBConnection::NotifyConnected(std::int64_t arrivedNs)
{
    m_bHandshakeDone = true;
    Results::CPhoneRecorder& phone = Results::CPhoneRecorder::Get();
    const std::int64_t at = arrivedNs != 0 ? arrivedNs : Results::MonotonicNs();
    phone.Mark(Results::Milestone::HandshakeDone, at);
    phone.End(Phase::ScreenConnect, at);
    phone.Begin(Phase::FirstFrame, at);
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
    FlushRepeats();
    if (!reason.empty())
        LogLine("screen connection: %.*s; closing", static_cast<int>(reason.size()), reason.data());
    if (CConnectionManager* manager = GetConnectionManager())
        manager->RequestClose(socket);
    CSingleLock lock(m_csListener);
    if (m_pListener != nullptr)
        m_pListener->OnDisconnected();
}

void CRFBConnection::LogRepeatable(const std::string& cause)
{
    if (cause == m_strLastCause)
    {
        ++m_nRepeats;
        return;
    }
    FlushRepeats();
    m_strLastCause = cause;
    LogLine("screen connection: %s", cause.c_str());
}

void CRFBConnection::FlushRepeats()
{
    if (m_nRepeats != 0)
        LogLine("screen connection: %s (repeated %llu more times)", m_strLastCause.c_str(),
                static_cast<unsigned long long>(m_nRepeats));
    m_nRepeats = 0;
    m_strLastCause.clear();
}
} // namespace ORVA
