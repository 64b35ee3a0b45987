#include "plugin/rfb/RFBProtocol.h"

#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/ClientMessages.h"
#include "plugin/rfb/RFBConnection.h"
#include "plugin/rfb/RfbConstants.h"

#include "common/results/PhoneRecorder.h"

#include <algorithm>
#include <cstring>

namespace ORVA
{
namespace
{
// Pieces in which a refusal reason is read.
constexpr unsigned kReasonPiece = 1024;
// The start of a refusal reason that is logged and kept; the rest is read and dropped.
constexpr unsigned kReasonShown = 200;

// Remembers whether any read failed and the last rectangle-header-sized read, so that a failed update
// can be told apart: a failed read (the manager has closed the socket), a rectangle refused before its
// data (the rest of the stream cannot be parsed), or an update read to its end that the decoder could
// not use (the stream is intact).
class CUpdateReader : public DataReader
{
public:
    explicit CUpdateReader(SOCKET_ENTRY* socket) : m_reader(socket) {}
    bool Read(void* dest, unsigned count) override
    {
        const bool ok = m_reader.Read(dest, count);
        m_bFailed = m_bFailed || !ok;
        m_nLastCount = count;
        if (ok && count == sizeof m_lastHeader)
            std::memcpy(m_lastHeader, dest, sizeof m_lastHeader);
        return ok;
    }
    bool Failed() const { return m_bFailed; }
    // Whether the last read was a rectangle header that no decoder would read data for.
    bool LastWasRefusedHeader(unsigned frameWidth, unsigned frameHeight, unsigned bytesPerPixel) const
    {
        if (m_nLastCount != sizeof m_lastHeader)
            return false;
        const std::uint64_t width = ReadBE16(m_lastHeader + 4), height = ReadBE16(m_lastHeader + 6);
        return width > frameWidth || height > frameHeight ||
               !RectangleBytes(width, height, bytesPerPixel * 8);
    }

private:
    SocketDataReader m_reader;
    bool m_bFailed = false;
    unsigned m_nLastCount = 0;
    std::uint8_t m_lastHeader[12] = {};
};
} // namespace

CRFBProtocol::CRFBProtocol(SOCKET_ENTRY* socket, CRFBConnection* connection)
    : m_pSocket(socket), m_pConnection(connection)
{
}

CRFBProtocol::~CRFBProtocol() = default;

bool CRFBProtocol::Read(void* buffer, unsigned length)
{
    CConnectionManager* manager = GetConnectionManager();
    return manager != nullptr && m_pSocket != nullptr && manager->Receive(m_pSocket, buffer, length);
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

bool CRFBProtocol::ReadServerInit()
{
    if (m_pSocket == nullptr || m_pConnection == nullptr)
        return false;
    std::uint8_t init[24];
    if (!Read(init, sizeof init))
        return false;
    m_nWidth = ReadBE16(init);
    m_nHeight = ReadBE16(init + 2);
    m_PixelFormat = RFBPixelFormat::FromWire(init + 4);
    m_nNameLength = ReadBE32(init + 20);
    const unsigned bpp = m_PixelFormat.nBitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 32)
    {
        Close("ServerInit declares " + std::to_string(bpp) + " bits per pixel (8, 16 or 32 are handled)");
        return false;
    }
    if (m_nNameLength > kMaxDesktopName)
    {
        Close("ServerInit desktop name of " + std::to_string(m_nNameLength) + " bytes is too long");
        return false;
    }
    std::string name(m_nNameLength, '\0');
    if (!Read(name.data(), m_nNameLength))
        return false;
    m_strName = std::move(name);
    m_bInitialized = true;
    m_pConnection->SetStep("server message");
    m_pConnection->NotifyConnected();
    return true;
}

bool CRFBProtocol::OnReceive()
{
    if (!m_bInitialized)
        return ReadServerInit();
    std::uint8_t type = 0;
    if (!Read(&type, 1))
        return false;
    // The step named if the server closes the stream in the middle of the message.
    const auto within = [this](const char* step, bool (CRFBProtocol::*read)())
    {
        if (m_pConnection != nullptr)
            m_pConnection->SetStep(step);
        const bool ok = (this->*read)();
        if (m_pConnection != nullptr)
            m_pConnection->SetStep("server message");
        return ok;
    };
    switch (type)
    {
    case kMsgFramebufferUpdate:
        // An update's time runs from its first byte to its picture; one still on its way keeps its start.
        Results::CPhoneRecorder::Get().BeginIfIdle(Results::Phase::Update);
        return within("FramebufferUpdate", &CRFBProtocol::OnFramebufferUpdate);
    case kMsgSetColourMapEntries:
        return within("SetColourMapEntries", &CRFBProtocol::OnSetColourMapEntries);
    case kMsgBell:
        // Posted to the UI thread by the platform; the worker never touches the GUI.
        MessageBeep(MB_ICONEXCLAMATION);
        return true;
    case kMsgServerCutText:
        return within("ServerCutText", &CRFBProtocol::OnServerCutText);
    default:
        Close("unsupported server message type " + std::to_string(type));
        return false;
    }
}

void CRFBProtocol::HandleReadFailure(EReadResult result, const std::string& reason)
{
    CConnectionManager* manager = GetConnectionManager();
    // A failed read has closed the socket already and the session has heard of it.
    if (manager == nullptr || m_pSocket == nullptr || !manager->IsOpen(m_pSocket))
        return;
    Close(result == EReadResult::Unsupported ? reason : "bad server message: " + reason);
}

bool CRFBProtocol::OnFramebufferUpdate()
{
    auto message =
        std::make_unique<FramebufferUpdateMsg>(m_PixelFormat, m_nWidth, m_nHeight, GetDeviceTypeCode());
    CUpdateReader reader(m_pSocket);
    std::string reason;
    const EReadResult result = message->Read(reader, reason);
    if (result == EReadResult::Ok)
    {
        m_pConnection->OnNotify(std::move(message));
        return true;
    }
    if (result == EReadResult::Failed && !reader.Failed() &&
        !reader.LastWasRefusedHeader(m_nWidth, m_nHeight, m_PixelFormat.BytesPerPixel()))
    {
        if (message->m_nFailedIndex + 1 < message->m_nRectangles)
        {
            // Rectangles still follow, and where the failed one ended is not known: whatever came
            // next would be parsed as new messages.
            Close("rectangle " + std::to_string(message->m_nFailedIndex + 1) + " of " +
                  std::to_string(message->m_nRectangles) + " failed to decode (" + reason +
                  "); the rest of the update cannot be read");
            return false;
        }
        // The last rectangle: every byte of the update was read. The server waits for the next
        // request, which the session still sends, or the screen would freeze. A server that does
        // this again and again is counted, not logged each time.
        m_pConnection->LogRepeatable("update dropped (" + reason + ")");
        m_pConnection->NotifyUpdateDropped();
        return false;
    }
    HandleReadFailure(result, reason);
    return false;
}

bool CRFBProtocol::OnSetColourMapEntries()
{
    SetColourMapEntriesMsg message;
    SocketDataReader reader(m_pSocket);
    std::string reason;
    const EReadResult result = message.Read(reader, reason);
    if (result != EReadResult::Ok)
    {
        HandleReadFailure(result, reason);
        return false;
    }
    // Replaced wholly: earlier entries are not kept, whatever their indices.
    if (message.m_pColourMap)
        m_ColourMap = std::move(*message.m_pColourMap);
    return true;
}

bool CRFBProtocol::OnServerCutText()
{
    ServerCutTextMsg message;
    SocketDataReader reader(m_pSocket);
    std::string reason;
    const EReadResult result = message.Read(reader, reason);
    if (result != EReadResult::Ok)
    {
        HandleReadFailure(result, reason);
        return false;
    }
    return true; // dropped with the message; the clipboard is not touched
}

bool CRFBProtocol33::Authenticate()
{
    std::uint8_t word[4];
    if (!Read(word, sizeof word))
        return false;
    const std::uint32_t type = ReadBE32(word);
    if (type != kSecurityInvalid)
    {
        if (SetSecurity(type))
            return true;
        Close("unsupported security type " + std::to_string(type));
        return false;
    }
    if (!Read(word, sizeof word))
        return false;
    const auto length = static_cast<std::int32_t>(ReadBE32(word));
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
    {
        Close("the server refused the connection with a " + std::to_string(length) + "-byte reason");
        return false;
    }
    // Read in pieces; the start of the reason goes into the log and the phone's results.
    char piece[kReasonPiece];
    std::string text;
    for (std::uint32_t done = 0; done < static_cast<std::uint32_t>(length);)
    {
        const unsigned n = std::min<std::uint32_t>(kReasonPiece, static_cast<std::uint32_t>(length) - done);
        if (!Read(piece, n))
            return false;
        if (done == 0)
            text.assign(piece, std::min<unsigned>(n, kReasonShown));
        done += n;
    }
    // The server's bytes: nothing in them may pass as a control character.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    Close("the server refused the connection: " + text);
    return false;
}
} // namespace ORVA
