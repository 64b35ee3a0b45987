/*
 * Moves bytes between one socket and the protocol handler currently in charge of it. ReadMore
 * keeps one read pending and appends to m_input, which Dispatch offers to the handler, directly or
 * later through the server's screen queue. Send appends to m_queue, which WriteNext empties one
 * buffer at a time. Pending operations hold a shared pointer to the connection, so it outlives
 * Close until they complete; their handlers therefore check m_bOpen first. Start comes first and
 * needs the connection to be owned by a shared_ptr.
 */
#include "appserver/Connection.h"

#include "appserver/AppServer.h"
#include "platform/Log.h"

namespace AppServer
{
CConnection::CConnection(CAppServer& server, asio::ip::tcp::socket socket, std::uint64_t id)
    : m_server(server), m_socket(std::move(socket)), m_nId(id), m_headerTimer(m_socket.get_executor())
{
}

CConnection::~CConnection() = default;

void CConnection::Start(std::unique_ptr<IProtocolHandler> handler)
{
    m_pHandler = std::move(handler);
    ReadMore();
}

void CConnection::ExpireWithoutHeader(std::chrono::steady_clock::duration after,
                                      std::function<void()> timedOut)
{
    if (!m_bOpen)
        return;
    m_bAwaitingHeader = true;
    m_headerTimer.expires_after(after);
    // A weak reference: the timer must not keep a closed connection alive until it fires.
    m_headerTimer.async_wait(
        [weak = weak_from_this(), timedOut = std::move(timedOut)](const asio::error_code& ec)
        {
            auto self = weak.lock();
            // The cancel may come too late to stop a handler that is already due, so the flags are
            // checked as well as ec.
            if (ec || !self || !self->m_bOpen || !self->m_bAwaitingHeader)
                return;
            timedOut();
            self->Close();
        });
}

void CConnection::SetHandler(std::unique_ptr<IProtocolHandler> handler, bool screen)
{
    // The flag makes sure the server's unsigned count is lowered once only, whether SetHandler or
    // Close comes first.
    if (m_bRequestCounted)
    {
        m_bRequestCounted = false;
        m_server.RequestAnswered();
    }
    m_bScreen = screen;
    if (m_bAwaitingHeader)
    {
        m_bAwaitingHeader = false;
        m_headerTimer.cancel();
    }
    // The old handler is usually the caller, still inside its OnData, so destroying it here would
    // free the object whose method is running. Dispatch releases it after the return.
    m_pRetiredHandler = std::move(m_pHandler);
    m_pHandler = std::move(handler);
}

void CConnection::ReadMore()
{
    if (!m_bOpen)
        return;
    m_socket.async_read_some(asio::buffer(m_readBuffer),
                             [self = shared_from_this()](const asio::error_code& ec, std::size_t n)
                             {
                                 if (!self->m_bOpen)
                                     return;
                                 // Bytes that came with an error are handled before the close.
                                 if (n > 0)
                                 {
                                     self->m_input.insert(self->m_input.end(), self->m_readBuffer.begin(),
                                                          self->m_readBuffer.begin() + n);
                                     // Input that arrived with an error is not queued, because the
                                     // Close below would come before its turn.
                                     if (!ec && self->m_bScreen && self->m_server.ControlWaiting())
                                     {
                                         // One queue entry is enough: bytes arriving before its
                                         // turn join m_input and are handled with it.
                                         if (!self->m_bQueued)
                                         {
                                             self->m_bQueued = true;
                                             self->m_server.QueueScreenWork([self]
                                                                            { self->DispatchQueued(); });
                                         }
                                     }
                                     else
                                         self->Dispatch();
                                 }
                                 if (ec)
                                 {
                                     self->Close();
                                     return;
                                 }
                                 self->ReadMore();
                             });
}

void CConnection::CountAsRequest()
{
    m_bRequestCounted = true;
    m_server.RequestWaiting();
}

void CConnection::DispatchQueued()
{
    // Cleared first, so input arriving later can queue again. A direct Dispatch may have consumed
    // the input meanwhile, and then there is nothing left to do.
    m_bQueued = false;
    Dispatch();
}

void CConnection::Dispatch()
{
    // A handler that passes the connection on leaves the rest of the input to its successor.
    while (m_bOpen && m_pHandler && !m_input.empty())
    {
        IProtocolHandler* current = m_pHandler.get();
        current->OnData(*this, m_input);
        m_pRetiredHandler.reset();
        // The same handler has taken all it could and needs more bytes, so going on would spin. A
        // successor was allocated while the old handler still existed, so its address differs.
        if (m_pHandler.get() == current)
            break;
    }
}

void CConnection::Send(std::vector<std::uint8_t> bytes)
{
    Send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

void CConnection::Send(SharedBytes bytes)
{
    if (!m_bOpen || m_bCloseAfterSend || m_bSendFailed || bytes->empty())
        return;
    // m_nQueued includes the buffer being written. With 1000000 bytes queued, 50000 more make
    // 1050000, over the limit of 1048576, and the connection is dropped. Callers must expect the
    // connection to be closed when Send returns.
    if (m_nQueued + bytes->size() > kMaxSendQueue)
    {
        LogLine("connection %llu: dropped, send queue over %zu bytes (phone not reading)",
                static_cast<unsigned long long>(m_nId), kMaxSendQueue);
        ++m_server.Stats().m_nDropped;
        Close();
        return;
    }
    m_nQueued += bytes->size();
    m_queue.push_back(std::move(bytes));
    // Only one write may be in flight, or the bytes of two buffers could mix on the wire.
    if (!m_bWriting)
        WriteNext();
}

void CConnection::WriteNext()
{
    if (!m_bOpen)
        return;
    if (m_queue.empty())
    {
        m_bWriting = false;
        if (m_bCloseAfterSend)
        {
            asio::error_code ignored;
            m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            Close();
        }
        return;
    }
    m_bWriting = true;
    SharedBytes front = m_queue.front();
    // The handler keeps its own reference to the buffer, which must stay valid even if Close
    // empties the queue during the write.
    asio::async_write(m_socket, asio::buffer(*front),
                      [self = shared_from_this(), front](const asio::error_code& ec, std::size_t)
                      {
                          // Close has already emptied the queue and zeroed the count, so the
                          // subtraction and pop_front below must not run.
                          if (!self->m_bOpen)
                              return;
                          if (ec)
                          {
                              self->SendFailed();
                              return;
                          }
                          self->m_nQueued -= front->size();
                          self->m_queue.pop_front();
                          self->WriteNext();
                      });
}

void CConnection::SendFailed()
{
    // The peer is gone (reset, or it stopped the connection), but what it sent before is still in the
    // kernel's receive queue: the pending read delivers it and then ends the connection with its own
    // error or end of file.
    m_bSendFailed = true;
    m_bWriting = false;
    m_queue.clear();
    m_nQueued = 0;
    // Nothing is left to send, so the promised close happens now.
    if (m_bCloseAfterSend)
        Close();
}

void CConnection::CloseAfterSend()
{
    if (!m_bOpen)
        return;
    m_bCloseAfterSend = true;
    // When idle, WriteNext finds the queue empty and closes at once; otherwise the last write's
    // completion gets there.
    if (!m_bWriting)
        WriteNext();
}

void CConnection::Close()
{
    if (!m_bOpen)
        return;
    // Set first, so a Close from within OnClosed returns at once and OnClosed runs only once.
    m_bOpen = false;
    asio::error_code ignored;
    m_socket.close(ignored);
    m_queue.clear();
    m_nQueued = 0;
    m_bAwaitingHeader = false;
    m_headerTimer.cancel();
    // Without this, a connection closed before its request was answered would keep ControlWaiting
    // true and hold screen input back for good.
    if (m_bRequestCounted)
    {
        m_bRequestCounted = false;
        m_server.RequestAnswered();
    }
    if (m_pHandler)
        m_pHandler->OnClosed(*this);
    m_server.Forget(m_nId);
}
} // namespace AppServer
