#include "plugin/control/ControlSession.h"

#include "platform/Log.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/CookieStore.h"
#include "plugin/control/HttpResponse.h"
#include "plugin/control/IdentityRequest.h"
#include "plugin/base/Settings.h"

#include <utility>

namespace ORVA
{
CControlSession::CControlSession(IControlSessionEventHandler* handler) : m_pHandler(handler)
{
    if (CConnectionManager* manager = GetConnectionManager())
        manager->Connect(this);
}

CControlSession::~CControlSession()
{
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
    const std::optional<std::string> request = BuildIdentityRequest("APPCONFIG / HTTP/1.0");
    if (!request)
    {
        LogLine("APPCONFIG not sent: a header value holds a control character");
        CloseConnection();
        return;
    }
    // A failed send closes the entry, and OnClose reports it.
    if (CConnectionManager* manager = GetConnectionManager())
        manager->Send(entry, request->data(), static_cast<int>(request->size()));
}

void CControlSession::OnReceive()
{
    CSingleLock lock(m_csSocket);
    if (m_pSocket == nullptr)
        return;
    if (!m_bResponseDone)
    {
        ReceiveConfigResponse();
        m_bResponseDone = true;
    }
    else
    {
        ReceiveControlMessage();
    }
}

void CControlSession::ReceiveConfigResponse()
{
    HttpResponse response;
    const HttpReadResult result = ReadHttpResponse(m_pSocket, response);
    if (result == HttpReadResult::Ok && response.nStatus >= 200 && response.nStatus <= 299)
    {
        if (!response.body.empty())
            ParseApplications(response.body);
        return;
    }
    // A failed receive has already closed the entry and reported it; otherwise close it here.
    CloseConnection();
}

void CControlSession::ReceiveControlMessage()
{
    auto message = std::make_unique<CControlMessage>(m_pSocket);
    SOCKET_ENTRY* entry = m_pSocket;
    const ControlReadResult result = message->Read(
        [entry](std::span<BYTE> bytes)
        {
            CConnectionManager* manager = GetConnectionManager();
            return manager != nullptr &&
                   manager->Receive(entry, bytes.data(), static_cast<unsigned>(bytes.size()));
        });
    if (result == ControlReadResult::Ok)
        m_pHandler->OnControlMessage(std::move(message));
    else if (result == ControlReadResult::TooLong)
        CloseConnection();
}

void CControlSession::CloseConnection()
{
    CSingleLock lock(m_csSocket);
    if (m_pSocket != nullptr)
    {
        if (CConnectionManager* manager = GetConnectionManager())
            manager->RequestClose(m_pSocket);
        m_pSocket = nullptr;
    }
    OnClose();
}

void CControlSession::OnClose()
{
    CSingleLock lock(m_csSocket);
    m_pSocket = nullptr;
    if (m_bClosedReported)
        return;
    m_bClosedReported = true;
    m_pHandler->OnControlSessionClosed();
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
        SendEvent(8);
        break;
    case 0x2060:
        SendEvent(9);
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

void CControlSession::ParseApplications(std::span<const BYTE> body)
{
    {
        CSingleLock lock(m_csAppList);
        m_apps.clear();
    }
    ParseApplicationRecords(body,
                            [this](AppDataPtr app)
                            {
                                CSingleLock lock(m_csAppList);
                                m_apps.push_back(std::move(app));
                            });
    m_hAppListReady.SetEvent();
}
} // namespace ORVA
