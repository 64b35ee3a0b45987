#pragma once
// A phone's control connection after its application list has gone out: sends the scenario's
// commands on their timers and reads the phone's status, cookie and event messages.
#include "appserver/Connection.h"

namespace AppServer
{
class CControlHandler : public IProtocolHandler
{
public:
    explicit CControlHandler(CConnection& connection);
    ~CControlHandler() override;

    void OnData(CConnection& connection, std::vector<std::uint8_t>& input) override;
    void OnClosed(CConnection& connection) override;

private:
    void ScheduleNext(CConnection& connection);

    asio::steady_timer m_timer;
    std::size_t m_nNext = 0; // next scenario command
    bool m_bCounted = true;  // counted in phones_connected
};
} // namespace AppServer
