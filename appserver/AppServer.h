#pragma once
// The server: one io_context on the calling thread, the acceptor, every open connection, the shared
// application list, scenario and counters. All of it is used on the io thread only. Control work goes
// first: while a request header is still to be answered, a screen connection's input waits in a
// queue that the thread serves only once nothing else is ready, so an APPCONFIG of a burst never
// waits behind screens (handshakes, first full frames, image comparisons) of phones already answered.
#include "appserver/AppCatalog.h"
#include "appserver/Connection.h"
#include "appserver/Scenario.h"
#include "appserver/ServerOptions.h"
#include "appserver/ServerStats.h"

#include <asio.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>

namespace AppServer
{
class CScreenCache;

class CAppServer
{
public:
    CAppServer(SERVER_OPTIONS options, CAppCatalog catalog, CScenario scenario);
    ~CAppServer();

    // Binds and listens; false with the reason in error. The bound port is then Port().
    bool Listen(std::string& error);
    std::uint16_t Port() const { return m_nPort; }
    // Runs until --duration has passed or SIGTERM/SIGINT; writes the stats file last.
    void Run();

    const SERVER_OPTIONS& Options() const { return m_options; }
    const CAppCatalog& Catalog() const { return m_catalog; }
    const CScenario& Scenario() const { return m_scenario; }
    CServerStats& Stats() { return m_stats; }
    CScreenCache& Screens() { return *m_pScreens; }
    asio::io_context& Io() { return m_io; }
    const SharedBytes& AppListResponse() const { return m_appListResponse; }

    // Called by a connection as it closes.
    void Forget(std::uint64_t id);

    // An accepted connection's request header waits to be answered; then it is answered (or the
    // connection closed). Through CConnection::CountAsRequest.
    void RequestWaiting() { ++m_nRequestsWaiting; }
    void RequestAnswered() { --m_nRequestsWaiting; }
    // Whether screen work should wait behind requests still to be answered.
    bool ControlWaiting() const { return m_nRequestsWaiting > 0; }
    // Screen work (a screen connection's new input, an update its timer lets go) that waits until
    // nothing else is ready; the work holds what it needs alive.
    void QueueScreenWork(std::function<void()> work) { m_screenWork.push_back(std::move(work)); }

    // The control connection of each phone by its x-hwid, so that a key on its screen can send it a
    // command; the latest one wins, and a closing one is forgotten only if it is still the phone's.
    void RegisterControl(const std::string& hardwareId, const std::shared_ptr<CConnection>& connection);
    void ForgetControl(const std::string& hardwareId, std::uint64_t id);
    // Sends the phone with this x-hwid a dial command with the number (at most 64 bytes); counted,
    // and logged when the phone has no control connection open.
    void SendDial(const std::string& hardwareId, const std::string& number);
    // How long the answer to a key waits: --key-delay, give or take its jitter.
    std::chrono::microseconds NextKeyDelay();

private:
    // A cause that may repeat many times a second is logged once a second with its count.
    struct RATE_LOG
    {
        explicit RATE_LOG(asio::io_context& io) : timer(io) {}
        asio::steady_timer timer;
        std::uint64_t nPending = 0; // noted since the last line
        bool bTimerArmed = false;
        std::chrono::steady_clock::time_point lastLine{};
        std::string strText; // the latest text of the cause
    };
    void NoteRated(RATE_LOG& log, std::string text);
    void FlushRated(RATE_LOG& log);

    void Accept();
    void TickStats();
    void Stop();
    void WaitForStillSignal();

    SERVER_OPTIONS m_options;
    CAppCatalog m_catalog;
    CScenario m_scenario;
    CServerStats m_stats;
    asio::io_context m_io{1};
    asio::ip::tcp::acceptor m_acceptor{m_io};
    asio::signal_set m_signals{m_io};
    asio::signal_set m_stillSignal{m_io}; // SIGUSR1: hold the screens still, or let them change again
    asio::steady_timer m_durationTimer{m_io};
    asio::steady_timer m_statsTimer{m_io};
    asio::steady_timer m_acceptRetry{m_io}; // after a failed accept (out of descriptors): try again soon
    std::uint16_t m_nPort = 0;
    std::uint64_t m_nNextId = 1;
    RATE_LOG m_acceptFailures{m_io};
    RATE_LOG m_headerTimeouts{m_io};
    RATE_LOG m_unroutedDials{m_io};
    std::unordered_map<std::string, std::weak_ptr<CConnection>> m_controls;
    std::mt19937_64 m_random{std::random_device{}()};
    bool m_bStopping = false;
    std::map<std::uint64_t, std::shared_ptr<CConnection>> m_connections;
    std::size_t m_nRequestsWaiting = 0; // accepted connections whose request header is not answered yet
    std::deque<std::function<void()>> m_screenWork; // in the order it came
    SharedBytes m_appListResponse; // "HTTP/1.0 200 OK" header and body, the same for every phone
    std::unique_ptr<CScreenCache> m_pScreens;
};
} // namespace AppServer
