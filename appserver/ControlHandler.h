#pragma once
// A phone's control connection after its application list has gone out: sends the scenario's
// commands on their timers and reads the phone's status, cookie and event messages.
#include "appserver/Connection.h"

namespace AppServer
{
// Larger than anything a phone sends (its cookie messages stay below 280 bytes).
inline constexpr std::uint32_t kMaxControlPayload = 64 * 1024;
inline constexpr std::size_t kControlHeader = 20;
inline constexpr std::uint32_t kTypeStatus = 11;
inline constexpr std::uint32_t kTypeCookie = 13;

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
