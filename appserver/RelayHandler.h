#pragma once
// A screen connection relayed to an upstream RFB server (--rfb-upstream): bytes pass both ways
// unchanged; either side closing closes both. Runs on the io thread.
#include "appserver/Connection.h"

#include <deque>

namespace AppServer
{
class CRelayHandler : public IProtocolHandler
{
public:
    explicit CRelayHandler(CConnection& connection);

    void OnData(CConnection& connection, std::vector<std::uint8_t>& input) override;
    void OnClosed(CConnection& connection) override;

private:
    void ReadUpstream(std::shared_ptr<CConnection> connection);
    void WriteUpstream(std::shared_ptr<CConnection> connection);

    asio::ip::tcp::socket m_upstream;
    bool m_bConnected = false;
    bool m_bWriting = false;
    std::deque<std::vector<std::uint8_t>> m_toUpstream;
    std::size_t m_nQueued = 0;
    std::array<std::uint8_t, 16384> m_buffer{};
};
} // namespace AppServer
