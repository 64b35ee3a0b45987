/*
 * Runs the server on one thread around one io_context. Listen binds the port and arms the signals
 * and must succeed before Run, which starts the stats tick and the accept chain and then loops
 * until Stop ends the context. An accepted socket becomes a CConnection owned by m_connections
 * until its Close calls Forget. Connections reach each other only through this object: m_controls
 * leads from a phone's hardware id to its control connection, and m_screenWork holds screen input
 * back while requests wait.
 */
#include "appserver/AppServer.h"

#include "appserver/RequestHandler.h"
#include "appserver/ScreenCache.h"
#include "platform/Log.h"
#include "plugin/base/ControlWire.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

namespace AppServer
{
using ORVA::kControlTypeDial;
using ORVA::kDialNumberSize;

// The screen cache is built from the member m_catalog, since the parameter has been moved from by
// then. This relies on m_pScreens being declared after m_options and m_catalog. Screens that do
// not change get a rate of 1.
CAppServer::CAppServer(SERVER_OPTIONS options, CAppCatalog catalog, CScenario scenario)
    : m_options(std::move(options)), m_catalog(std::move(catalog)), m_scenario(std::move(scenario)),
      m_pScreens(std::make_unique<CScreenCache>(m_catalog, m_options.bChanging ? m_options.nFps : 1))
{
    const auto& body = m_catalog.Body();
    std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::uint8_t> response(head.begin(), head.end());
    response.insert(response.end(), body.begin(), body.end());
    // Header and body are joined once into an immutable shared buffer, so connections can queue
    // the same bytes without a copy each.
    m_appListResponse = std::make_shared<const std::vector<std::uint8_t>>(std::move(response));
    m_stats.m_nKeyDelayMs = m_options.nKeyDelayMs;
    m_stats.m_nKeyJitterMs = m_options.nKeyJitterMs;
}

// Defined here because the header only forward-declares CScreenCache, and unique_ptr needs the
// complete type to delete it.
CAppServer::~CAppServer() = default;

bool CAppServer::Listen(std::string& error)
{
    asio::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(m_options.strListenHost, ec),
                                     m_options.nListenPort);
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when it is reported below. The host must be an IPv4 address in dotted form; a host name
    // already fails in make_address_v4.
    if (!ec)
        m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        error = "cannot listen on " + m_options.strListenHost + ":" + std::to_string(m_options.nListenPort) +
                ": " + ec.message();
        return false;
    }
    // Read back from the socket rather than the options, because with port 0 the system picks the
    // port.
    m_nPort = m_acceptor.local_endpoint().port();
    // Registered before anyone learns the port, so a stop request can never come too early.
    m_signals.add(SIGINT);
    m_signals.add(SIGTERM);
    m_signals.async_wait(
        [this](const asio::error_code& ec, int signal)
        {
            if (ec)
                return;
            LogLine("signal %d: stopping", signal);
            Stop();
        });
    // Catching SIGUSR1 also replaces its default action, which would end the process.
    m_stillSignal.add(SIGUSR1);
    WaitForStillSignal();
    return true;
}

void CAppServer::WaitForStillSignal()
{
    m_stillSignal.async_wait(
        [this](const asio::error_code& ec, int)
        {
            if (ec)
                return;
            m_pScreens->HoldStill(!m_pScreens->IsHeldStill());
            LogLine("SIGUSR1: screens %s", m_pScreens->IsHeldStill() ? "held still" : "changing again");
            // A wait delivers one signal only, so it is armed again for the next toggle.
            WaitForStillSignal();
        });
}

void CAppServer::Run()
{
    // Zero or less means no time limit. The seconds may be fractional: 2.5 becomes 2500 ms.
    if (m_options.dDurationSeconds > 0)
    {
        m_durationTimer.expires_after(
            std::chrono::milliseconds(static_cast<std::int64_t>(m_options.dDurationSeconds * 1000.0)));
        m_durationTimer.async_wait(
            [this](const asio::error_code& ec)
            {
                if (!ec)
                    Stop();
            });
    }
    TickStats();
    Accept();
    // Everything ready runs first (accepts, requests, control sessions, timers; a screen's input is
    // handled there too while no request waits), then one piece of queued screen work.
    while (!m_io.stopped())
    {
        // With no screen work queued the thread may block until a handler is ready; with work
        // queued it must use poll, which returns at once.
        if (m_screenWork.empty())
        {
            m_io.run_one();
            continue;
        }
        m_io.poll();
        // The handlers just polled may have called Stop, which empties the queue, so it is checked
        // again before front.
        if (m_io.stopped() || m_screenWork.empty())
            continue;
        // Taken off the queue before it runs, because the work itself may queue more or lead to
        // Stop clearing the deque.
        std::function<void()> next = std::move(m_screenWork.front());
        m_screenWork.pop_front();
        next();
    }
    // Written after the loop, so the file also has the counts changed while Stop closed the
    // connections.
    if (!m_options.strStatsFile.empty() && !m_stats.WriteFile(m_options.strStatsFile))
        LogLine("cannot write stats file %s", m_options.strStatsFile.c_str());
}

void CAppServer::Accept()
{
    m_acceptor.async_accept(
        [this](const asio::error_code& ec, asio::ip::tcp::socket socket)
        {
            if (m_bStopping)
                return;
            if (ec)
            {
                // Out of descriptors, most likely: wait a little rather than spin, and say so once a
                // second with the count rather than ten times.
                NoteRated(m_acceptFailures, "accept failed: " + ec.message());
                m_acceptRetry.expires_after(std::chrono::milliseconds(100));
                m_acceptRetry.async_wait(
                    [this](const asio::error_code& ec)
                    {
                        if (!ec && !m_bStopping)
                            Accept();
                    });
                return;
            }
            asio::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            std::uint64_t id = m_nNextId++;
            auto connection = std::make_shared<CConnection>(*this, std::move(socket), id);
            // This entry is the server's own reference to the connection; pending reads and writes
            // hold theirs separately.
            m_connections.emplace(id, connection);
            // Counted before the first read, so screen input gives way from the moment of the
            // accept. SetHandler or Close takes the count back.
            connection->CountAsRequest();
            connection->Start(std::make_unique<CRequestHandler>());
            char why[96];
            std::snprintf(why, sizeof why, "closed: no complete request header within %g s",
                          m_options.dHeaderTimeoutSeconds);
            connection->ExpireWithoutHeader(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(m_options.dHeaderTimeoutSeconds)),
                [this, id, text = std::string(why)]
                {
                    ++m_stats.m_nHeaderTimeouts;
                    NoteRated(m_headerTimeouts, "connection " + std::to_string(id) + " " + text);
                });
            // One accept is pending at a time; each completion starts the next, here or through
            // the retry timer.
            Accept();
        });
}

void CAppServer::NoteRated(RATE_LOG& log, std::string text)
{
    ++log.nPending;
    log.strText = std::move(text);
    auto now = std::chrono::steady_clock::now();
    // A cause that has been quiet for a second is logged at once. Later ones are only counted
    // until the timer fires one second after that line. With accepts failing every 100 ms, the
    // first gives a line and the following ones, about ten, share the next.
    if (now - log.lastLine >= std::chrono::seconds(1))
    {
        FlushRated(log);
        return;
    }
    // One timer covers all further occurrences, and none is armed once stopping, when Stop flushes
    // the rest itself.
    if (log.bTimerArmed || m_bStopping)
        return;
    log.bTimerArmed = true;
    log.timer.expires_at(log.lastLine + std::chrono::seconds(1));
    log.timer.async_wait(
        [this, &log](const asio::error_code& ec)
        {
            log.bTimerArmed = false;
            if (!ec)
                FlushRated(log);
        });
}

void CAppServer::FlushRated(RATE_LOG& log)
{
    // Nothing is pending when a direct flush got in just before the timer's handler ran.
    if (log.nPending == 0)
        return;
    if (log.nPending == 1)
        LogLine("%s", log.strText.c_str());
    else
        LogLine("%s (%llu times in the last second)", log.strText.c_str(),
                static_cast<unsigned long long>(log.nPending));
    log.nPending = 0;
    log.lastLine = std::chrono::steady_clock::now();
}

void CAppServer::TickStats()
{
    // Without a stats file the tick ends here and no timer is ever armed.
    if (m_options.strStatsFile.empty() || m_bStopping)
        return;
    if (!m_stats.WriteFile(m_options.strStatsFile))
        LogLine("cannot write stats file %s", m_options.strStatsFile.c_str());
    m_statsTimer.expires_after(std::chrono::seconds(1));
    m_statsTimer.async_wait(
        [this](const asio::error_code& ec)
        {
            if (!ec)
                TickStats();
        });
}

void CAppServer::Forget(std::uint64_t id)
{
    // The connection may be closing from inside one of its own callbacks; it stays alive through
    // the shared pointer that callback holds.
    m_connections.erase(id);
}

void CAppServer::RegisterControl(const std::string& hardwareId,
                                 const std::shared_ptr<CConnection>& connection)
{
    // A phone that sent no id cannot be found again, so its dials count as unrouted. The map holds
    // weak pointers and never keeps a connection alive.
    if (!hardwareId.empty())
        m_controls[hardwareId] = connection;
}

void CAppServer::ForgetControl(const std::string& hardwareId, std::uint64_t id)
{
    auto it = m_controls.find(hardwareId);
    if (it == m_controls.end())
        return;
    auto held = it->second.lock();
    // If a phone reconnects as connection 9 before its old connection 7 has closed, the close of 7
    // finds 9 here and leaves the entry alone.
    if (!held || held->Id() == id)
        m_controls.erase(it);
}

void CAppServer::SendDial(const std::string& hardwareId, const std::string& number)
{
    auto it = m_controls.find(hardwareId);
    std::shared_ptr<CConnection> control = it == m_controls.end() ? nullptr : it->second.lock();
    if (!control || !control->CanSend())
    {
        ++m_stats.m_nDialsUnrouted;
        NoteRated(m_unroutedDials, "dial " + number + " not sent: no control connection open for the phone");
        return;
    }
    SCENARIO_COMMAND dial;
    dial.nType = kControlTypeDial;
    // The payload has a fixed size: a shorter number is padded with zero bytes, a longer one is
    // cut.
    dial.payload.assign(kDialNumberSize, 0);
    std::copy_n(number.begin(), std::min(number.size(), kDialNumberSize), dial.payload.begin());
    control->Send(dial.Encode());
    ++m_stats.m_nDials;
    ++m_stats.m_nControlCommands;
}

std::chrono::microseconds CAppServer::NextKeyDelay()
{
    const std::int64_t delayUs = std::int64_t{m_options.nKeyDelayMs} * 1000;
    const std::int64_t jitterUs = std::int64_t{m_options.nKeyJitterMs} * 1000;
    if (jitterUs == 0)
        return std::chrono::microseconds(delayUs);
    // Both ends are included: a delay of 50 ms with a jitter of 20 ms gives 30000 to 70000
    // microseconds.
    std::uniform_int_distribution<std::int64_t> spread(-jitterUs, jitterUs);
    return std::chrono::microseconds(delayUs + spread(m_random));
}

void CAppServer::Stop()
{
    if (m_bStopping)
        return;
    // Set before anything is closed, so that a NoteRated call during the closes arms no new timer
    // and a second Stop returns at once.
    m_bStopping = true;
    asio::error_code ignored;
    m_acceptor.close(ignored);
    m_signals.cancel(ignored);
    m_stillSignal.cancel(ignored);
    m_durationTimer.cancel();
    m_statsTimer.cancel();
    m_acceptRetry.cancel();
    m_acceptFailures.timer.cancel();
    m_headerTimeouts.timer.cancel();
    m_unroutedDials.timer.cancel();
    // Logs what was counted since the last line, which the cancelled timers would otherwise have
    // done.
    FlushRated(m_acceptFailures);
    FlushRated(m_headerTimeouts);
    FlushRated(m_unroutedDials);
    // A copy, because each Close calls Forget, which erases from m_connections and would
    // invalidate the loop's iterator.
    auto connections = m_connections;
    for (auto& [id, connection] : connections)
        connection->Close();
    m_connections.clear();
    // Queued work holds shared pointers to its connections; dropping it lets them go.
    m_screenWork.clear();
    // A phone that never reads must not hold the exit up.
    m_io.stop();
}
} // namespace AppServer
