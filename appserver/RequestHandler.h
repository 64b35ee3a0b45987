#pragma once
// The first thing on every connection: the request header up to CR LF CR LF. APPCONFIG becomes a
// control session, APPCONNECT a screen session; anything else gets 400 and is closed.
#include "appserver/Connection.h"

namespace AppServer
{
class CRequestHandler : public IProtocolHandler
{
public:
    void OnData(CConnection& connection, std::vector<std::uint8_t>& input) override;

private:
    void Refuse(CConnection& connection, const char* status);

    std::size_t m_nSearched = 0; // input bytes already searched for the terminator
    bool m_bRefused = false;     // answered 400/403/404; the connection closes after the answer
};
} // namespace AppServer
