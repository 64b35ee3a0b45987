/*
 * Gathers the opening request of a connection, checks it and hands the connection to the handler
 * that serves it. OnData waits until the blank line that ends the header is in the input; then
 * size, syntax, credentials and, for a screen, the application are checked in that order, and the
 * first failure ends in Refuse. A request that passes is answered first and the handler replaced
 * after that, with bytes behind the header left in the input.
 */
#include "appserver/RequestHandler.h"

#include "appserver/AppServer.h"
#include "appserver/ControlHandler.h"
#include "appserver/RequestHeader.h"
#include "appserver/ScreenHandler.h"
#include "platform/Log.h"

#include <algorithm>
#include <string_view>

namespace AppServer
{
// Sends a status line with no body and asks for the close after it. Callers clear the input
// themselves; the flag makes later calls of OnData discard what still arrives.
void CRequestHandler::Refuse(CConnection& connection, const char* status)
{
    m_bRefused = true;
    m_nSearched = 0;
    std::string text = std::string("HTTP/1.0 ") + status + "\r\n\r\n";
    connection.Send(std::vector<std::uint8_t>(text.begin(), text.end()));
    connection.CloseAfterSend();
}

void CRequestHandler::OnData(CConnection& connection, std::vector<std::uint8_t>& input)
{
    static constexpr std::string_view kEnd = "\r\n\r\n";
    if (m_bRefused)
    {
        // Refused and closing: what else the peer sends is not read, and m_nSearched (of the input
        // cleared at the refusal) must not index the new input.
        input.clear();
        return;
    }
    // Steps back three bytes because the terminator may be split between arrivals: with 100 bytes
    // searched the scan restarts at 97, which finds an earlier CR LF CR now followed by its LF.
    std::size_t from = std::min(m_nSearched >= 3 ? m_nSearched - 3 : 0, input.size());
    auto it =
        std::search(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), kEnd.begin(), kEnd.end());
    auto& stats = connection.Server().Stats();
    if (it == input.end())
    {
        m_nSearched = input.size();
        if (input.size() > kMaxRequestHeader)
        {
            LogLine("connection %llu: request header over %zu bytes, refused with 400",
                    static_cast<unsigned long long>(connection.Id()), kMaxRequestHeader);
            ++stats.m_nAppConfigRefused;
            input.clear();
            Refuse(connection, "400 Bad Request");
        }
        return;
    }
    std::size_t headerSize = static_cast<std::size_t>(it - input.begin()) + kEnd.size();
    // The check above sees only unfinished headers; one whose end arrives in the same chunk that
    // passes the limit is caught here.
    if (headerSize > kMaxRequestHeader)
    {
        LogLine("connection %llu: request header over %zu bytes, refused with 400",
                static_cast<unsigned long long>(connection.Id()), kMaxRequestHeader);
        ++stats.m_nAppConfigRefused;
        input.clear();
        Refuse(connection, "400 Bad Request");
        return;
    }
    std::string_view text(reinterpret_cast<const char*>(input.data()), headerSize);
    CRequestHeader header;
    std::string error;
    bool parsed = header.Parse(text, error);
    // Parse must come before this, since text points into input. Only the header is removed, so
    // bytes sent right behind it remain for the next handler.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(headerSize));
    bool screen = parsed && header.Kind() == ERequestKind::AppConnect;
    if (!parsed)
    {
        LogLine("connection %llu: malformed request (%s), refused with 400",
                static_cast<unsigned long long>(connection.Id()), error.c_str());
        ++stats.m_nAppConfigRefused;
        input.clear();
        Refuse(connection, "400 Bad Request");
        return;
    }
    const auto& options = connection.Server().Options();
    // Both compared in full, whatever the first gives, and the password never appears in a log.
    bool userOk = SecretEquals(header.UserName(), options.strUser);
    bool passwordOk = SecretEquals(header.Password(), options.strPassword);
    if (!userOk || !passwordOk)
    {
        LogLine("connection %llu: %s for user '%s' refused with 403 (wrong user name or password)",
                static_cast<unsigned long long>(connection.Id()), screen ? "APPCONNECT" : "APPCONFIG",
                header.UserName().c_str());
        ++(screen ? stats.m_nAppConnectRefused : stats.m_nAppConfigRefused);
        input.clear();
        Refuse(connection, "403 Forbidden");
        return;
    }
    if (!screen)
    {
        stats.NoteAppConfig();
        connection.Send(connection.Server().AppListResponse());
        connection.SetHandler(std::make_unique<CControlHandler>(connection, header.HardwareId()));
        return;
    }
    const APP_ENTRY* app = connection.Server().Catalog().Find(header.Application());
    if (!app)
    {
        LogLine("connection %llu: APPCONNECT for unknown application '%s' refused with 404",
                static_cast<unsigned long long>(connection.Id()), header.Application().c_str());
        ++stats.m_nAppConnectRefused;
        input.clear();
        Refuse(connection, "404 Not Found");
        return;
    }
    ++stats.m_nAppConnect;
    static constexpr std::string_view kOk = "HTTP/1.0 200 OK\r\n\r\n";
    // The 200 has to be queued before the screen handler is created, because a handler may send
    // from its constructor, as CRfbHandler does with its protocol version.
    connection.Send(std::vector<std::uint8_t>(kOk.begin(), kOk.end()));
    connection.SetHandler(CreateScreenHandler(connection, *app, header.Firmware(), header.HardwareId()),
                          true);
}
} // namespace AppServer
