/*
 * Plays the scenario to one phone and counts what the phone sends back. The constructor registers
 * the connection under the hardware id and starts the first timer; each expiry sends one command
 * and arms the next. OnData splits the input into messages of a header plus a body of the length
 * it gives, and uses only the header. OnClosed undoes the registration and the phone count.
 */
#include "appserver/ControlHandler.h"

#include "appserver/AppServer.h"
#include "platform/Log.h"
#include "plugin/base/ControlWire.h"

namespace AppServer
{
using namespace ORVA;

CControlHandler::CControlHandler(CConnection& connection, std::string hardwareId)
    : m_timer(connection.Server().Io()), m_strHardwareId(std::move(hardwareId))
{
    ++connection.Server().Stats().m_nPhonesConnected;
    // shared_from_this needs the connection to be owned by a shared_ptr already when this handler
    // is built.
    connection.Server().RegisterControl(m_strHardwareId, connection.shared_from_this());
    ScheduleNext(connection);
}

CControlHandler::~CControlHandler() = default;

void CControlHandler::ScheduleNext(CConnection& connection)
{
    const auto& commands = connection.Server().Scenario().Commands();
    if (m_nNext >= commands.size())
        return;
    // Each delay counts from the sending of the command before: delays of 500 and 200 ms send at
    // about 500 and 700 ms.
    m_timer.expires_after(std::chrono::milliseconds(commands[m_nNext].nDelayMs));
    // The timer lives in this handler, which lives as long as the connection; the connection is
    // held until the wait completes or is cancelled at close.
    m_timer.async_wait(
        [this, self = connection.shared_from_this()](const asio::error_code& ec)
        {
            // A timer already due when the connection closes arrives without an error, so CanSend
            // is checked too. Returning here ends the scenario for this phone.
            if (ec || !self->CanSend())
                return;
            const auto& cmds = self->Server().Scenario().Commands();
            self->Send(cmds[m_nNext].Encode());
            ++self->Server().Stats().m_nControlCommands;
            ++m_nNext;
            ScheduleNext(*self);
        });
}

void CControlHandler::OnData(CConnection& connection, std::vector<std::uint8_t>& input)
{
    auto& stats = connection.Server().Stats();
    std::size_t at = 0;
    while (input.size() - at >= kControlHeaderSize)
    {
        const auto header = CONTROL_MESSAGE_HEADER::FromWire(input.data() + at);
        const std::uint32_t length = header.nLength;
        const std::uint32_t type = header.nType;
        // Larger than anything a phone sends (its cookie messages stay below 280 bytes).
        if (length > kMaxControlMessageLength)
        {
            LogLine("connection %llu: control message type %u with length %u over %u, closed",
                    static_cast<unsigned long long>(connection.Id()), type, length, kMaxControlMessageLength);
            ++stats.m_nDropped;
            input.clear();
            connection.Close();
            return;
        }
        // The body is not complete yet: header and partial body stay in the input and are parsed
        // again when more bytes come.
        if (input.size() - at - kControlHeaderSize < length)
            break;
        if (type == kControlTypeStatus)
            stats.AddStatus(header.nValue1, header.nValue2);
        else if (type == kControlTypeCookie)
            ++stats.m_nCookies;
        else
            ++stats.m_nOtherMessages;
        at += kControlHeaderSize + length;
    }
    // All whole messages are removed in one go, so the remaining bytes move to the front only once
    // per call.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at));
}

void CControlHandler::OnClosed(CConnection& connection)
{
    // Cancelling also releases the wait's hold on the connection, which would otherwise last until
    // the delay ran out.
    m_timer.cancel();
    connection.Server().ForgetControl(m_strHardwareId, connection.Id());
    // The flag keeps the phone from being subtracted twice.
    if (m_bCounted)
    {
        --connection.Server().Stats().m_nPhonesConnected;
        m_bCounted = false;
    }
}
} // namespace AppServer
