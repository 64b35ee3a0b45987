/*
 * Plays the scenario to one phone while counting what the phone sends back. A single timer steps
 * through the commands, each completion sending one and arming the next, while OnData cuts the
 * input into messages and updates the shared counters. Closing cancels the timer and takes the
 * phone out of the connected count.
 */
#include "appserver/ControlHandler.h"

#include "appserver/AppServer.h"
#include "platform/Log.h"
#include "plugin/base/ByteOrder.h"

namespace AppServer
{
using ORVA::ReadBE32;

CControlHandler::CControlHandler(CConnection& connection) : m_timer(connection.Server().Io())
{
    ++connection.Server().Stats().m_nPhonesConnected;
    ScheduleNext(connection);
}

CControlHandler::~CControlHandler() = default;

// Delays count from the previous command, not from the start: delays of 500 and 200 ms send at
// about 500 and 700 ms. After the last command no timer is armed.
void CControlHandler::ScheduleNext(CConnection& connection)
{
    const auto& commands = connection.Server().Scenario().Commands();
    if (m_nNext >= commands.size())
        return;
    m_timer.expires_after(std::chrono::milliseconds(commands[m_nNext].nDelayMs));
    // The timer lives in this handler, which lives as long as the connection; the connection is
    // held until the wait completes or is cancelled at close.
    m_timer.async_wait(
        [this, self = connection.shared_from_this()](const asio::error_code& ec)
        {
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
    while (input.size() - at >= kControlHeader)
    {
        std::span<const std::uint8_t> header(input.data() + at, kControlHeader);
        std::uint32_t length = ReadBE32(header, 0);
        std::uint32_t type = ReadBE32(header, 4);
        // Tested before waiting for the payload, so a huge length cannot make the input grow
        // towards it.
        if (length > kMaxControlPayload)
        {
            LogLine("connection %llu: control message type %u with length %u over %u, closed",
                    static_cast<unsigned long long>(connection.Id()), type, length, kMaxControlPayload);
            ++stats.m_nDropped;
            input.clear();
            connection.Close();
            return;
        }
        // The payload is incomplete: the message stays in the input, header included, and is
        // parsed again when more bytes arrive.
        if (input.size() - at - kControlHeader < length)
            break;
        if (type == kTypeStatus)
            stats.AddStatus(ReadBE32(header, 12), ReadBE32(header, 16));
        else if (type == kTypeCookie)
            ++stats.m_nCookies;
        else
            ++stats.m_nOtherMessages;
        // The length leaves out the header, so a message with length 8 takes 28 bytes.
        at += kControlHeader + length;
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at));
}

void CControlHandler::OnClosed(CConnection& connection)
{
    m_timer.cancel();
    // The flag makes sure the count raised in the constructor is lowered only once.
    if (m_bCounted)
    {
        --connection.Server().Stats().m_nPhonesConnected;
        m_bCounted = false;
    }
}
} // namespace AppServer
