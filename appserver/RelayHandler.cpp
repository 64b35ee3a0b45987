/*
 * Connects to the configured upstream server and copies bytes between it and the client
 * connection. Each direction is a chain of asynchronous operations whose completion starts the
 * next one: ReadUpstream passes what arrives to Send, and WriteUpstream drains the queue that
 * OnData fills. Client data may come before the connect has finished, so m_bConnected holds the
 * writes back until then. Each callback keeps the connection alive through a shared pointer and
 * stops when it is no longer open.
 */
#include "appserver/RelayHandler.h"

#include "appserver/AppServer.h"
#include "platform/Log.h"

namespace AppServer
{
CRelayHandler::CRelayHandler(CConnection& connection) : m_upstream(connection.Server().Io())
{
    const auto& options = connection.Server().Options();
    asio::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(options.strUpstreamHost, ec),
                                     options.nUpstreamPort);
    // The constructor calls shared_from_this, so the connection must already be owned by a shared
    // pointer when the handler is made.
    m_upstream.async_connect(endpoint,
                             [this, self = connection.shared_from_this()](const asio::error_code& error)
                             {
                                 if (!self->IsOpen())
                                     return;
                                 if (error)
                                 {
                                     LogLine("connection %llu: upstream RFB server: %s, closed",
                                             static_cast<unsigned long long>(self->Id()),
                                             error.message().c_str());
                                     self->Close();
                                     return;
                                 }
                                 asio::error_code ignored;
                                 // Lets small messages leave at once instead of waiting to be
                                 // merged. A failure costs only delay, so it is ignored.
                                 m_upstream.set_option(asio::ip::tcp::no_delay(true), ignored);
                                 // From here on OnData starts writes itself; what it queued
                                 // earlier is sent by the WriteUpstream call below.
                                 m_bConnected = true;
                                 self->Server().Stats().NoteRfbReady();
                                 ReadUpstream(self);
                                 WriteUpstream(self);
                             });
}

void CRelayHandler::OnData(CConnection& connection, std::vector<std::uint8_t>& input)
{
    // m_nQueued falls only when a write completes, so the limit also covers the buffer being
    // written. The whole connection is dropped, as leaving out some bytes would break the stream.
    if (m_nQueued + input.size() > kMaxSendQueue)
    {
        LogLine("connection %llu: dropped, upstream queue over %zu bytes",
                static_cast<unsigned long long>(connection.Id()), kMaxSendQueue);
        ++connection.Server().Stats().m_nDropped;
        input.clear();
        connection.Close();
        return;
    }
    // The size is added before the move, and clear afterwards gives the caller a vector known to
    // be empty.
    m_nQueued += input.size();
    m_toUpstream.push_back(std::move(input));
    input.clear();
    if (m_bConnected)
        WriteUpstream(connection.shared_from_this());
}

void CRelayHandler::WriteUpstream(std::shared_ptr<CConnection> connection)
{
    // One write runs at a time, because async_write may send in several parts and a second one
    // could put its bytes in between.
    if (m_bWriting || m_toUpstream.empty() || !connection->IsOpen())
        return;
    m_bWriting = true;
    // The front buffer must stay in place until the write completes. Adding to the back of a deque
    // does not move it, so OnData may queue more meanwhile.
    asio::async_write(m_upstream, asio::buffer(m_toUpstream.front()),
                      [this, connection](const asio::error_code& ec, std::size_t)
                      {
                          m_bWriting = false;
                          if (!connection->IsOpen())
                              return;
                          if (ec)
                          {
                              connection->Close();
                              return;
                          }
                          m_nQueued -= m_toUpstream.front().size();
                          m_toUpstream.pop_front();
                          WriteUpstream(connection);
                      });
}

void CRelayHandler::ReadUpstream(std::shared_ptr<CConnection> connection)
{
    // The one buffer serves every read, so its bytes are copied out before the next read starts.
    m_upstream.async_read_some(asio::buffer(m_buffer),
                               [this, connection](const asio::error_code& ec, std::size_t n)
                               {
                                   if (!connection->IsOpen())
                                       return;
                                   if (ec)
                                   {
                                       // The phone gets what is queued, then the close.
                                       connection->CloseAfterSend();
                                       return;
                                   }
                                   connection->Send(
                                       std::vector<std::uint8_t>(m_buffer.begin(), m_buffer.begin() + n));
                                   ReadUpstream(connection);
                               });
}

void CRelayHandler::OnClosed(CConnection& connection)
{
    // Closing the socket ends a pending connect, read or write; the callback still runs, with an
    // error.
    asio::error_code ignored;
    m_upstream.close(ignored);
}
} // namespace AppServer
