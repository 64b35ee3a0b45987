#include "plugin/rfb/RFBProtocol.h"

#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "plugin/base/RfbWire.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/ClientMessages.h"
#include "plugin/rfb/RFBConnection.h"

#include "common/results/PhoneRecorder.h"

#include <algorithm>
#include <cstring>

namespace ORVA
{
namespace
{
// The start of a refusal reason that is logged and kept; the rest is read and dropped.
constexpr unsigned kReasonShown = 200;

} // namespace

CRFBProtocol::CRFBProtocol(SOCKET_ENTRY* socket, CRFBConnection* connection)
    : m_pSocket(socket), m_pConnection(connection)
{
}

CRFBProtocol::~CRFBProtocol() = default;

bool CRFBProtocol::Refuse(DataReader& in, EReadFailure failure, const std::string& reason)
{
    in.Fail(failure, reason);
    Close(reason);
    return false;
}

void CRFBProtocol::Close(const std::string& reason)
{
    if (m_pConnection != nullptr && m_pSocket != nullptr)
        Results::CPhoneRecorder::Get().Fail(m_pConnection->CurrentPhase(), Results::Cause::RfbProtocol,
                                            reason);
    if (m_pConnection != nullptr)
        m_pConnection->CloseOnError(reason);
    m_pSocket = nullptr;
}

bool CRFBProtocol::SendMessage(const CClientMessage& message)
{
    if (m_pSocket == nullptr)
        return false;
    message.Send(m_pSocket, false);
    return true;
}

bool CRFBProtocol::Initialize(bool shared)
{
    CConnectionManager* manager = GetConnectionManager();
    if (manager == nullptr || m_pSocket == nullptr)
        return false;
    const std::uint8_t flag = shared ? 1 : 0;
    return manager->Send(m_pSocket, &flag, 1);
}

bool CRFBProtocol::SetSecurity(std::uint32_t type)
{
    m_pSecurity = CreateSecurity(type);
    return m_pSecurity != nullptr;
}

bool CRFBProtocol::ReadServerInit(DataReader& in)
{
    if (m_pSocket == nullptr || m_pConnection == nullptr)
        return false;
    CRestorePoint restore(in);
    std::uint8_t init[kServerInitFixedSize];
    if (!in.Read(init, sizeof init))
        return false;
    m_nWidth = ReadBE16(init);
    m_nHeight = ReadBE16(init + 2);
    m_PixelFormat = RFBPixelFormat::FromWire(init + 4);
    m_nNameLength = ReadBE32(init + 20);
    const unsigned bpp = m_PixelFormat.nBitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 32)
        return Refuse(in, EReadFailure::Unsupported,
                      "ServerInit declares " + std::to_string(bpp) +
                          " bits per pixel (8, 16 or 32 are handled)");
    if (m_nNameLength > kMaxDesktopName)
        return Refuse(in, EReadFailure::OverBound,
                      "ServerInit desktop name of " + std::to_string(m_nNameLength) + " bytes is too long");
    std::string name(m_nNameLength, '\0');
    if (!in.Read(name.data(), m_nNameLength))
        return false;
    m_strName = std::move(name);
    m_bInitialized = true;
    m_pConnection->SetStep("server message");
    m_pConnection->NotifyConnected(in.TakenArrivalNs());
    return true;
}

ReceiveResult CRFBProtocol::OnReceive(DataReader& in)
{
    if (!m_bInitialized)
        return ReadServerInit(in) ? ReceiveResult::Done : NotRead(in);
    if (m_pSocket == nullptr)
        return ReceiveResult::Done; // closed: nothing more is parsed
    if (m_pMessage)
        return ReadMessageBody(in);
    std::uint8_t type = 0;
    if (!in.ReadU8(type))
        return NotRead(in);
    // The step named if the server closes the stream in the middle of the message.
    const char* step = nullptr;
    switch (type)
    {
    case kMsgFramebufferUpdate:
        // An update's time runs from its first byte's arrival to its picture; one still on its way
        // keeps its start.
        Results::CPhoneRecorder::Get().BeginIfIdle(Results::Phase::Update, in.TakenArrivalNs());
        m_pMessage =
            std::make_unique<FramebufferUpdateMsg>(m_PixelFormat, m_nWidth, m_nHeight, GetDeviceTypeCode());
        step = "FramebufferUpdate";
        break;
    case kMsgSetColourMapEntries:
        m_pMessage = std::make_unique<SetColourMapEntriesMsg>();
        step = "SetColourMapEntries";
        break;
    case kMsgBell:
        // Posted to the UI thread by the platform; the worker never touches the GUI.
        MessageBeep(MB_ICONEXCLAMATION);
        return ReceiveResult::Done;
    case kMsgServerCutText:
        m_pMessage = std::make_unique<ServerCutTextMsg>();
        step = "ServerCutText";
        break;
    default:
        Refuse(in, EReadFailure::Unsupported, "unsupported server message type " + std::to_string(type));
        return ReceiveResult::Done;
    }
    m_nMessageType = type;
    if (m_pConnection != nullptr)
        m_pConnection->SetStep(step);
    return ReadMessageBody(in);
}

ReceiveResult CRFBProtocol::ReadMessageBody(DataReader& in)
{
    const EReadResult result = m_pMessage->Read(in);
    if (result == EReadResult::NeedMore)
        return ReceiveResult::NeedMore;
    if (m_pConnection != nullptr)
        m_pConnection->SetStep("server message");
    switch (m_nMessageType)
    {
    case kMsgFramebufferUpdate:
        OnFramebufferUpdate(in, result);
        break;
    case kMsgSetColourMapEntries:
        OnSetColourMapEntries(in, result);
        break;
    default:
        OnServerCutText(in, result);
        break;
    }
    m_pMessage.reset();
    return ReceiveResult::Done;
}

void CRFBProtocol::HandleReadFailure(const DataReader& in)
{
    CConnectionManager* manager = GetConnectionManager();
    // A connection that ended has been closed by the manager already, and the session has heard of it.
    if (in.Failure() == EReadFailure::Closed || manager == nullptr || m_pSocket == nullptr ||
        !manager->IsOpen(m_pSocket))
        return;
    Close(in.Failure() == EReadFailure::Unsupported ? in.Reason() : "bad server message: " + in.Reason());
}

void CRFBProtocol::OnFramebufferUpdate(DataReader& in, EReadResult result)
{
    if (result == EReadResult::Ok)
    {
        m_pConnection->OnNotify(
            std::unique_ptr<FramebufferUpdateMsg>(static_cast<FramebufferUpdateMsg*>(m_pMessage.release())));
        return;
    }
    if (result == EReadResult::Dropped)
    {
        // The last rectangle: every byte of the update was read. The server waits for the next
        // request, which the session still sends, or the screen would freeze. A server that does
        // this again and again is counted, not logged each time.
        const auto& message = static_cast<const FramebufferUpdateMsg&>(*m_pMessage);
        m_pConnection->LogRepeatable("update dropped (" + message.m_strDropped + ")");
        m_pConnection->NotifyUpdateDropped();
        return;
    }
    HandleReadFailure(in);
}

void CRFBProtocol::OnSetColourMapEntries(DataReader& in, EReadResult result)
{
    if (result != EReadResult::Ok)
    {
        HandleReadFailure(in);
        return;
    }
    // Replaced wholly: earlier entries are not kept, whatever their indices.
    auto& message = static_cast<SetColourMapEntriesMsg&>(*m_pMessage);
    if (message.m_pColourMap)
        m_ColourMap = std::move(*message.m_pColourMap);
}

void CRFBProtocol::OnServerCutText(DataReader& in, EReadResult result)
{
    if (result != EReadResult::Ok)
        HandleReadFailure(in);
    // Otherwise dropped with the message; the clipboard is not touched.
}

bool CRFBProtocol33::Authenticate(DataReader& in)
{
    // Whole or not at all: the type, and a refusal's reason with it.
    CRestorePoint restore(in);
    std::uint32_t type = 0;
    if (m_pSocket == nullptr || !in.ReadU32(type))
        return false;
    if (type != kSecurityInvalid)
    {
        if (SetSecurity(type))
            return true;
        return Refuse(in, EReadFailure::Unsupported, "unsupported security type " + std::to_string(type));
    }
    std::uint32_t word = 0;
    if (!in.ReadU32(word))
        return false;
    const auto length = static_cast<std::int32_t>(word);
    if (length <= 0)
    {
        // Nothing to read; the refusal alone does not close the stream.
        const std::string reason = "the server refused the connection without a reason";
        LogLine("screen connection: %s", reason.c_str());
        if (m_pConnection != nullptr)
            Results::CPhoneRecorder::Get().Fail(m_pConnection->CurrentPhase(), Results::Cause::RfbProtocol,
                                                reason);
        return false;
    }
    if (static_cast<std::uint32_t>(length) > kMaxRefusalReason)
        return Refuse(in, EReadFailure::OverBound,
                      "the server refused the connection with a " + std::to_string(length) + "-byte reason");
    // The start of the reason goes into the log and the phone's results; the rest is dropped.
    std::string text(std::min<std::uint32_t>(static_cast<std::uint32_t>(length), kReasonShown), '\0');
    if (!in.Read(text.data(), text.size()) || !in.Skip(static_cast<std::uint32_t>(length) - text.size()))
        return false;
    // The server's bytes: nothing in them may pass as a control character.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    Close("the server refused the connection: " + text);
    return false;
}
} // namespace ORVA
