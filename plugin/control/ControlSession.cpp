#include "plugin/control/ControlSession.h"

#include "platform/Log.h"
#include "plugin/base/ControlWire.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/CookieStore.h"
#include "plugin/control/HttpResponse.h"
#include "plugin/control/IdentityRequest.h"
#include "plugin/control/PhoneFailure.h"

#include "common/results/PhoneRecorder.h"

#include <utility>

namespace ORVA
{
using Results::Cause;
using Results::Phase;

// The connect request comes last, because OnConnect may run on the worker, or on this thread,
// before the constructor returns; the field defaults are in place by then. Without a manager the
// session stays unconnected and its sends do nothing.
CControlSession::CControlSession(IControlSessionEventHandler* handler, ConnectBy connectBy)
    : m_pHandler(handler)
{
    CConnectionManager* manager = GetConnectionManager();
    if (manager == nullptr)
        return;
    if (connectBy == ConnectBy::CallingThread)
        manager->ConnectNow(this);
    else
        manager->Connect(this);
}

CControlSession::~CControlSession()
{
    // Detaching comes first, while the locks and fields that a callback uses still exist. The
    // lambda takes the socket out and leaves null under one lock, so no other method can pick up
    // the same entry afterwards.
    DetachSession(this,
                  [this]
                  {
                      CSingleLock lock(m_csSocket);
                      return std::exchange(m_pSocket, nullptr);
                  });
    CSingleLock lock(m_csAppList);
    m_apps.clear();
}

void CControlSession::OnConnect(SOCKET_ENTRY* entry)
{
    CSingleLock lock(m_csSocket);
    m_pSocket = entry;
    if (entry == nullptr)
        return;
    m_bConnected = true;
    Results::CPhoneRecorder& phone = Results::CPhoneRecorder::Get();
    phone.End(Phase::ControlConnect);
    phone.Mark(Results::Milestone::ControlConnected);
    std::string why;
    const std::optional<std::string> request = BuildIdentityRequest("APPCONFIG / HTTP/1.0", {}, &why);
    if (!request)
    {
        LogLine("APPCONFIG not sent: %s", why.c_str());
        CloseConnection();
        return;
    }
    // A failed send closes the entry, and OnClose reports it.
    // The phase runs from the moment the request is handed to the kernel, not from when send returns.
    CConnectionManager* manager = GetConnectionManager();
    std::int64_t sentNs = 0;
    if (manager != nullptr &&
        manager->Send(entry, request->data(), static_cast<int>(request->size()), &sentNs))
    {
        phone.Mark(Results::Milestone::AppConfigSent, sentNs);
        phone.Begin(Phase::AppConfig, sentNs);
        phone.SetState(Results::PhoneState::List);
    }
}

ReceiveResult CControlSession::OnReceive(DataReader& reader)
{
    CSingleLock lock(m_csSocket);
    if (m_pSocket == nullptr)
        return ReceiveResult::Done;
    if (!m_bResponseDone)
        return ReceiveConfigResponse(reader);
    return ReceiveControlMessage(reader);
}

ReceiveResult CControlSession::ReceiveConfigResponse(DataReader& reader)
{
    const HttpReadResult result = ReadHttpResponse(reader, m_response);
    if (result == HttpReadResult::NeedMore)
        return ReceiveResult::NeedMore;
    m_bResponseDone = true;
    const HttpResponse response = std::exchange(m_response, HttpResponse{});
    if (result == HttpReadResult::Ok && response.nStatus >= 200 && response.nStatus <= 299)
    {
        // The list is here when its last byte reached the machine, however late this thread read it.
        if (!response.body.empty())
            ParseApplications(response.body, reader.TakenArrivalNs());
        return ReceiveResult::Done;
    }
    // A failed receive has already closed the entry and reported it (as lost); otherwise close it here.
    if (result == HttpReadResult::ReceiveFailed)
        return ReceiveResult::Done;
    if (result != HttpReadResult::Ok) // the reader has logged it
        Results::CPhoneRecorder::Get().Fail(Phase::AppConfig, Cause::BadResponse, HttpReadError(result));
    else if (response.nStatus >= 100 && response.nStatus <= 999)
        ReportFailure(Phase::AppConfig, {Cause::Http, response.nStatus}, "APPCONFIG refused",
                      StatusLine(response.header));
    else
        ReportFailure(Phase::AppConfig, {Cause::BadResponse, 0}, "APPCONFIG response unusable",
                      "no status line in \"" + std::string(StatusLine(response.header)) + "\"");
    CloseConnection();
    return ReceiveResult::Done;
}

ReceiveResult CControlSession::ReceiveControlMessage(DataReader& reader)
{
    auto message = std::make_unique<CControlMessage>(m_pSocket);
    const ControlReadResult result = message->Read(reader);
    if (result == ControlReadResult::NeedMore)
        return ReceiveResult::NeedMore;
    if (result == ControlReadResult::Ok)
    {
        const std::size_t bytes = kControlHeaderSize + message->GetKeptLength();
        const std::size_t waiting = m_pBacklog->nMessages.load();
        const std::size_t waitingBytes = m_pBacklog->nBytes.load();
        if (waiting + 1 > kMaxWaitingMessages || waitingBytes + bytes > kMaxWaitingMessageBytes)
        {
            LogLine("control: %zu messages (%zu bytes) wait for the UI thread (limit %zu, %zu bytes); "
                    "closing the connection",
                    waiting, waitingBytes, kMaxWaitingMessages, kMaxWaitingMessageBytes);
            CloseConnection();
            return ReceiveResult::Done;
        }
        // Counted until the handler destroys the message, on whichever thread.
        m_pBacklog->nMessages += 1;
        m_pBacklog->nBytes += bytes;
        message->SetHold(std::shared_ptr<void>(nullptr,
                                               [backlog = m_pBacklog, bytes](void*)
                                               {
                                                   backlog->nMessages -= 1;
                                                   backlog->nBytes -= bytes;
                                               }));
        m_pHandler->OnControlMessage(std::move(message));
    }
    else if (result == ControlReadResult::TooLong)
    {
        // The message has logged its type and length.
        Results::CPhoneRecorder::Get().Fail(Phase::ControlConnect, Cause::BadResponse,
                                            "control message longer than the limit");
        CloseConnection();
    }
    return ReceiveResult::Done;
}

std::size_t CControlSession::GetWaitingMessages() const
{
    return m_pBacklog->nMessages.load();
}

std::size_t CControlSession::GetWaitingMessageBytes() const
{
    return m_pBacklog->nBytes.load();
}

void CControlSession::CloseConnection()
{
    CSingleLock lock(m_csSocket);
    if (m_pSocket != nullptr)
    {
        if (CConnectionManager* manager = GetConnectionManager())
            manager->RequestClose(m_pSocket);
        // Cleared before OnClose, which takes a null socket as a close from the session's own
        // side; left set, it would be recorded as a lost connection.
        m_pSocket = nullptr;
    }
    OnClose();
}

void CControlSession::OnClose()
{
    CSingleLock lock(m_csSocket);
    const bool socketWasOpen = m_pSocket != nullptr;
    m_pSocket = nullptr;
    if (m_bClosedReported)
        return;
    m_bClosedReported = true;
    RecordClose(socketWasOpen);
    m_pHandler->OnControlSessionClosed();
}

void CControlSession::RecordClose(bool socketWasOpen)
{
    if (!m_bConnected)
        ReportConnectFailure(Phase::ControlConnect, "control connection failed",
                             CConnectionManager::GetConnectError());
    else if (socketWasOpen) // closed by the peer or an error; the controller logs the loss
        Results::CPhoneRecorder::Get().Fail(m_bResponseDone ? Phase::ControlConnect : Phase::AppConfig,
                                            Cause::Lost, "control connection lost");
    // Otherwise the session closed it itself, after recording why.
}

int CControlSession::OnHostEvent(unsigned code, std::intptr_t, std::intptr_t, void*, void*)
{
    CSingleLock lock(m_csSocket);
    switch (code)
    {
    case 0x2003:
    case 0x2011:
        m_bBusy = true;
        break;
    case 0x2004:
    case 0x2012:
        m_bBusy = false;
        break;
    case 0x2059:
        SendEvent(kControlEventHost2059);
        break;
    case 0x2060:
        SendEvent(kControlEventHost2060);
        break;
    default:
        break;
    }
    return -1;
}

void CControlSession::SendEvent(std::uint32_t code)
{
    CSingleLock lock(m_csSocket);
    if (m_pSocket != nullptr)
        CControlMessage(m_pSocket).SendStatus(code, 0);
}

void CControlSession::SendCookie(int, bool omitValue, const COOKIE_RECORD* record)
{
    CSingleLock lock(m_csSocket);
    if (m_pSocket != nullptr)
        CControlMessage(m_pSocket).SendCookie(omitValue, record);
}

std::vector<AppDataPtr> CControlSession::GetApplications() const
{
    CSingleLock lock(m_csAppList);
    return m_apps;
}

void CControlSession::ParseApplications(std::span<const BYTE> body, std::int64_t arrivedNs)
{
    {
        CSingleLock lock(m_csAppList);
        m_apps.clear();
    }
    const std::size_t parsed = ParseApplicationRecords(body,
                                                       [this](AppDataPtr app)
                                                       {
                                                           CSingleLock lock(m_csAppList);
                                                           m_apps.push_back(std::move(app));
                                                       });
    Results::CPhoneRecorder& phone = Results::CPhoneRecorder::Get();
    if (parsed == 0 && !body.empty())
    {
        ReportFailure(Phase::AppConfig, {Cause::BadResponse, 0}, "APPCONFIG response unusable",
                      "no application in a body of " + std::to_string(body.size()) + " bytes");
    }
    else
    {
        phone.End(Phase::AppConfig, arrivedNs);
        phone.Mark(Results::Milestone::ListReceived, arrivedNs);
        phone.SetState(Results::PhoneState::Idle); // connected, no screen open yet
    }
    m_hAppListReady.SetEvent();
}
} // namespace ORVA
