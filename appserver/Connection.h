#pragma once
// One accepted socket: reads into an input buffer that the current protocol handler consumes, and
// writes from a bounded queue. Everything runs on the io thread; nothing here is locked.
#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace AppServer
{
class CAppServer;
class CConnection;

// A protocol spoken on a connection: the request reader, the control session, the RFB session.
class IProtocolHandler
{
public:
    virtual ~IProtocolHandler() = default;
    // New bytes are at the end of input; consume from the front what forms whole messages. May call
    // SetHandler to pass the rest to another protocol, or Close.
    virtual void OnData(CConnection& connection, std::vector<std::uint8_t>& input) = 0;
    // The connection closed; cancel timers. Called once.
    virtual void OnClosed(CConnection& connection) {}
};

// A phone that reads slower than we send is dropped rather than buffered without end.
inline constexpr std::size_t kMaxSendQueue = 1024 * 1024;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class CConnection : public std::enable_shared_from_this<CConnection>
{
public:
    CConnection(CAppServer& server, asio::ip::tcp::socket socket, std::uint64_t id);
    ~CConnection();

    void Start(std::unique_ptr<IProtocolHandler> handler);
    // Closes the connection when no handler has passed it on (SetHandler) within this time: the request
    // header did not come complete. timedOut is called just before such a close.
    void ExpireWithoutHeader(std::chrono::steady_clock::duration after, std::function<void()> timedOut);
    // The old handler is kept until the current OnData has returned; ends the header time-out.
    // screen: the new handler serves a screen, whose input waits behind control work.
    void SetHandler(std::unique_ptr<IProtocolHandler> handler, bool screen = false);
    // Counts this connection among the server's requests still to be answered, until SetHandler or
    // Close.
    void CountAsRequest();
    // Handles the input that waited in the server's screen queue.
    void DispatchQueued();

    void Send(std::vector<std::uint8_t> bytes);
    void Send(SharedBytes bytes);
    std::size_t QueuedBytes() const { return m_nQueued; }
    // Sends what is queued, then closes.
    void CloseAfterSend();
    void Close();
    bool IsOpen() const { return m_bOpen; }
    // Open, and bytes given to Send would still go out.
    bool CanSend() const { return m_bOpen && !m_bSendFailed && !m_bCloseAfterSend; }

    CAppServer& Server() { return m_server; }
    asio::ip::tcp::socket& Socket() { return m_socket; }
    std::uint64_t Id() const { return m_nId; }

private:
    void ReadMore();
    void WriteNext();
    // A write failed: nothing more is sent; reading goes on until the read side ends.
    void SendFailed();
    void Dispatch();

    CAppServer& m_server;
    asio::ip::tcp::socket m_socket;
    std::uint64_t m_nId;
    bool m_bOpen = true;
    bool m_bWriting = false;
    bool m_bCloseAfterSend = false;
    bool m_bSendFailed = false;
    std::unique_ptr<IProtocolHandler> m_pHandler;
    std::unique_ptr<IProtocolHandler> m_pRetiredHandler;
    std::vector<std::uint8_t> m_input;
    std::array<std::uint8_t, 4096> m_readBuffer{};
    std::deque<SharedBytes> m_queue;
    std::size_t m_nQueued = 0;
    asio::steady_timer m_headerTimer;
    bool m_bAwaitingHeader = false;
    bool m_bRequestCounted = false; // among the server's requests still to be answered
    bool m_bScreen = false;
    bool m_bQueued = false; // in the server's screen queue
};
} // namespace AppServer
