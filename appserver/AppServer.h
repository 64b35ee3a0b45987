#pragma once
// The server: two threads, each with an io_context and its own connections. The control thread
// accepts every connection, reads its request header, answers APPCONFIG and runs the control
// sessions; an APPCONNECT's socket is handed to the screen thread (the one calling Run), which runs
// the RFB sessions, draws the screens and holds the screen cache. So an APPCONFIG never waits
// behind screen work: handshakes, first full frames, image comparisons. The application list,
// scenario and options are read-only once Run starts; the counters are thread-safe (ServerStats.h).
#include "appserver/AppCatalog.h"
#include "appserver/Connection.h"
#include "appserver/Scenario.h"
#include "appserver/ServerOptions.h"
#include "appserver/ServerStats.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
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
    // Runs until --duration has passed or SIGTERM/SIGINT, the screen thread on the calling one;
    // writes the stats file last.
    void Run();
    // Any thread: Run returns soon, as after SIGTERM.
    void RequestStop()
    {
        asio::post(m_screenIo, [this] { Stop(); });
    }

    const SERVER_OPTIONS& Options() const { return m_options; }
    const CAppCatalog& Catalog() const { return m_catalog; }
    const CScenario& Scenario() const { return m_scenario; }
    CServerStats& Stats() { return m_stats; }
    CScreenCache& Screens() { return *m_pScreens; }
    asio::io_context& ControlIo() { return m_controlIo; }
    asio::io_context& ScreenIo() { return m_screenIo; }
    const SharedBytes& AppListResponse() const { return m_appListResponse; }

    // Control thread: the request on this connection was an accepted APPCONNECT. Its socket and the
    // bytes after the header (rest) go to the screen thread, which answers 200 OK and starts the
    // screen session there; the request connection ends here without closing the socket.
    void OpenScreen(CConnection& request, const APP_ENTRY& app, std::string firmware, std::string hardwareId,
                    std::vector<std::uint8_t> rest);

    // Called by a connection as it closes, on its own thread.
    void Forget(CConnection& connection);

    // Control thread: the control connection of each phone by its x-hwid, so that a key on its screen
    // can send it a command; the latest one wins, and a closing one is forgotten only if it is still
    // the phone's.
    void RegisterControl(const std::string& hardwareId, const std::shared_ptr<CConnection>& connection);
    void ForgetControl(const std::string& hardwareId, std::uint64_t id);
    // Any thread: sends the phone with this x-hwid a dial command with the number (at most 64 bytes)
    // from the control thread; counted, and logged when the phone has no control connection open.
    void SendDial(const std::string& hardwareId, const std::string& number);
    // Screen thread: how long the answer to a key waits: --key-delay, give or take its jitter.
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
    void SendDialNow(const std::string& hardwareId, const std::string& number);
    void TickStats();
    // Screen thread: ends both threads' work; the control thread's part runs there.
    void Stop();
    void StopControl();
    static void CloseAll(std::map<std::uint64_t, std::shared_ptr<CConnection>>& connections);
    void WaitForStillSignal();

    SERVER_OPTIONS m_options;
    CAppCatalog m_catalog;
    CScenario m_scenario;
    CServerStats m_stats;
    // Control thread.
    asio::io_context m_controlIo{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_controlWork{m_controlIo.get_executor()};
    asio::ip::tcp::acceptor m_acceptor{m_controlIo};
    asio::steady_timer m_acceptRetry{
        m_controlIo}; // after a failed accept (out of descriptors): try again soon
    std::uint64_t m_nNextId = 1;
    RATE_LOG m_acceptFailures{m_controlIo};
    RATE_LOG m_headerTimeouts{m_controlIo};
    RATE_LOG m_unroutedDials{m_controlIo};
    std::unordered_map<std::string, std::weak_ptr<CConnection>> m_controls;
    std::map<std::uint64_t, std::shared_ptr<CConnection>>
        m_controlConnections; // requests and control sessions
    std::thread m_controlThread;

    // Screen thread.
    asio::io_context m_screenIo{1};
    asio::signal_set m_signals{m_screenIo};
    asio::signal_set m_stillSignal{m_screenIo}; // SIGUSR1: hold the screens still, or let them change again
    asio::steady_timer m_durationTimer{m_screenIo};
    asio::steady_timer m_statsTimer{m_screenIo};
    std::mt19937_64 m_random{std::random_device{}()};
    std::map<std::uint64_t, std::shared_ptr<CConnection>> m_screenConnections;
    std::unique_ptr<CScreenCache> m_pScreens;

    std::uint16_t m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    SharedBytes m_appListResponse; // "HTTP/1.0 200 OK" header and body, the same for every phone
};
} // namespace AppServer
