#pragma once
// A phone's control connection after its application list has gone out: sends the scenario's
// commands on their timers and reads the phone's status, cookie and event messages.
#include "appserver/Connection.h"

#include <string>

namespace AppServer
{
class CControlHandler : public IProtocolHandler
{
public:
    // hardwareId: the phone's x-hwid, by which its screen connections find this one.
    CControlHandler(CConnection& connection, std::string hardwareId);
    ~CControlHandler() override;

    void OnData(CConnection& connection, std::vector<std::uint8_t>& input) override;
    void OnClosed(CConnection& connection) override;

private:
    void ScheduleNext(CConnection& connection);

    asio::steady_timer m_timer;
    std::string m_strHardwareId;
    std::size_t m_nNext = 0; // next scenario command
    bool m_bCounted = true;  // counted in phones_connected
};
} // namespace AppServer
