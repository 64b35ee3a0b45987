/*
 * Serves the latest version of a few in-memory documents over HTTP, from one thread that polls all
 * its sockets. StartPages checks the address, opens the listening socket and starts that thread;
 * from then on SetDocument may replace documents from another thread while Serve accepts, reads
 * and answers. The two sides share only the document map, under a lock, and each document is never
 * changed once stored. A connection carries one request and is closed after its answer. Destroying
 * the server wakes the thread through an eventfd and waits for it.
 */
#include "common/results/MetricsServer.h"

#include "platform/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Results
{
namespace
{
// A request is a request line and a few headers; a scraper sending more is not a scraper.
constexpr std::size_t kMaxRequestBytes = 8 * 1024;
// From accept to the last byte of the answer: a client that stalls longer is dropped.
constexpr std::chrono::milliseconds kConnectionDeadline{5000};
// Connections served at once; one more drops the oldest, so stalled clients cannot lock scrapers out.
constexpr std::size_t kMaxConnections = 16;
// Connections waiting in the kernel to be accepted; they do not count towards kMaxConnections.
constexpr int kListenBacklog = 16;

using Clock = std::chrono::steady_clock;

// One client, in one of two states: while `answer` is empty the request is being read, afterwards
// the answer is being sent. The descriptor is not closed by this struct: Serve and Accept close it
// before they drop the entry. An `fd` of -1 marks an entry already closed and due for removal.
struct Connection
{
    int fd = -1;
    Clock::time_point deadline;
    std::string request;
    std::string answer; // empty while the request is being read
    std::size_t sent = 0;
};

// Builds the whole response as one string. Content-Length gives the size of `body` even when
// `withBody` is false, as a HEAD answer carries the headers that GET would get.
std::string Answer(int status, const char* reason, const char* contentType, const std::string& body,
                   bool withBody)
{
    // Every document is the latest of something: never kept by a browser or a proxy.
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: " + contentType +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (status == 405)
        answer += "Allow: GET, HEAD\r\n";
    answer += "\r\n";
    if (withBody)
        answer += body;
    return answer;
}

// Turns HOST:PORT into a socket address. On false, `error` holds the message, opened with `what`
// so that the user sees which setting is meant.
bool ParseAddress(const std::string& address, bool allowAnyAddress, const std::string& what,
                  sockaddr_in& into, std::string& error)
{
    // Splits at the last colon, so "::1:9464" gives the host "::1", which the IPv4 check below
    // refuses.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
    {
        error = what + " address \"" + address + "\": expected HOST:PORT, as 127.0.0.1:9464";
        return false;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    // inet_pton reads dotted numbers only and looks up no names, so this one name is translated by
    // hand.
    if (host == "localhost")
        host = "127.0.0.1";
    into = sockaddr_in{};
    into.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &into.sin_addr) != 1)
    {
        error = what + " address \"" + address + "\": \"" + host + "\" is not an IPv4 address";
        return false;
    }
    unsigned number = 0;
    const auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be the number: "94x" stops early and is refused, and so is "-1", as the
    // target is unsigned. Port 0 passes and lets the system choose one.
    if (port.empty() || parseError != std::errc() || end != port.data() + port.size() || number > 65535)
    {
        error = what + " address \"" + address + "\": \"" + port + "\" is not a port (0 to 65535)";
        return false;
    }
    into.sin_port = htons(static_cast<std::uint16_t>(number));
    if (!allowAnyAddress && (ntohl(into.sin_addr.s_addr) >> 24) != 127)
    {
        error = what + " address \"" + address + "\": only a loopback address (127.x.x.x) is served";
        return false;
    }
    return true;
}
} // namespace

// Everything the serving thread touches. It lives on the heap at a fixed address, so the thread's
// pointer to it stays valid when the owning pointer is moved.
struct CMetricsServer::Impl
{
    int listenFd = -1;
    int wakeFd = -1;
    int port = 0;
    struct Document
    {
        std::string contentType;
        std::string body;
    };
    std::mutex documentsLock; // guards documents: set from the run's thread, read from the serving thread
    // Keyed by request path without the query. Entries are swapped for new ones and never edited,
    // so a reader can go on using the one it holds.
    std::map<std::string, std::shared_ptr<const Document>, std::less<>> documents;
    std::thread thread;

    // The thread has to end before the descriptors it polls are closed. When StartPages fails
    // halfway there is no thread yet, and only the descriptors that were opened are closed.
    ~Impl()
    {
        if (thread.joinable())
        {
            const std::uint64_t one = 1;
            // Nothing reads the eventfd, so it stays readable: the wake-up is seen even if the
            // thread was not inside poll at this moment.
            [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
            thread.join();
        }
        if (listenFd >= 0)
            ::close(listenFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Returns shared ownership, so the document outlives the lock even if SetDocument replaces it
    // meanwhile; null when the path is unknown.
    std::shared_ptr<const Document> Find(const std::string& path)
    {
        std::lock_guard<std::mutex> hold(documentsLock);
        const auto found = documents.find(path);
        return found == documents.end() ? nullptr : found->second;
    }

    // The answer to a complete request head.
    std::string Respond(const std::string& request)
    {
        const std::size_t lineEnd = request.find_first_of("\r\n");
        const std::string line = request.substr(0, lineEnd);
        const std::size_t methodEnd = line.find(' ');
        // Without a first space the "not found" value is passed on, and the test below answers
        // 400.
        const std::size_t targetEnd =
            methodEnd == std::string::npos ? methodEnd : line.find(' ', methodEnd + 1);
        // Wants method, target and version. In "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and
        // 16, and "HTTP/" must start at 17.
        if (targetEnd == std::string::npos || line.compare(targetEnd + 1, 5, "HTTP/") != 0)
            return Answer(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", true);
        const std::string method = line.substr(0, methodEnd);
        std::string target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
        // The query plays no part in the lookup: "/metrics?x=1" finds "/metrics".
        target = target.substr(0, target.find('?'));
        if (method != "GET" && method != "HEAD")
            return Answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "only GET\n", true);
        const bool withBody = method == "GET";
        const std::shared_ptr<const Document> document = Find(target);
        if (!document)
            return Answer(404, "Not Found", "text/plain; charset=utf-8", "nothing is served at this path\n",
                          withBody);
        return Answer(200, "OK", document->contentType.c_str(), document->body, withBody);
    }

    // Reads what arrived: a complete request gets its answer; a closed connection is dropped.
    void Read(Connection& connection)
    {
        char buffer[2048];
        // One read per poll round is enough: poll reports the socket again while bytes are left.
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            // The earliest possible deadline makes Serve close the connection in this same round.
            // EAGAIN and EINTR only mean that nothing was read this time.
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                connection.deadline = Clock::time_point::min(); // closed: drop it now
            return;
        }
        connection.request.append(buffer, static_cast<std::size_t>(n));
        // Searches everything received so far, as the blank line that ends the headers may be
        // split between two reads. Bare newlines are accepted too.
        if (connection.request.find("\r\n\r\n") != std::string::npos ||
            connection.request.find("\n\n") != std::string::npos)
            connection.answer = Respond(connection.request);
        else if (connection.request.size() > kMaxRequestBytes)
            connection.answer = Answer(431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                                       "request too large\n", true);
    }

    // Sends what it can; true when the whole answer is out.
    bool Write(Connection& connection)
    {
        // MSG_NOSIGNAL turns a client that has gone away into an error code; otherwise SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(connection.fd, connection.answer.data() + connection.sent,
                                 connection.answer.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno != EAGAIN && errno != EINTR; // a failed send ends the connection too
        // A large answer may go out in parts; the next call carries on from here.
        connection.sent += static_cast<std::size_t>(n);
        return connection.sent == connection.answer.size();
    }

    // Takes every waiting connection until accept4 fails, normally because none is left. The
    // listening socket must be non-blocking, or the last call would hold up the whole thread.
    void Accept(std::deque<Connection>& connections)
    {
        for (;;)
        {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // New entries go to the back and removals keep the order, so the front is the oldest.
            if (connections.size() == kMaxConnections)
            {
                ::close(connections.front().fd);
                connections.pop_front();
            }
            connections.push_back(Connection{fd, Clock::now() + kConnectionDeadline, {}, {}, 0});
        }
    }

    // The serving thread's loop: wait, serve the known connections, remove the finished ones, then
    // accept new ones. It ends on the wake-up descriptor or when poll fails, and closes what is
    // still open.
    void Serve()
    {
        std::deque<Connection> connections;
        std::vector<pollfd> watched;
        for (;;)
        {
            // Rebuilt each round with fixed places: 0 is the wake-up, 1 the listening socket, and
            // connection i sits at i + 2.
            watched.assign({pollfd{wakeFd, POLLIN, 0}, pollfd{listenFd, POLLIN, 0}});
            Clock::time_point nextDeadline = Clock::now() + std::chrono::seconds(1);
            for (const Connection& connection : connections)
            {
                watched.push_back(pollfd{
                    connection.fd, static_cast<short>(connection.answer.empty() ? POLLIN : POLLOUT), 0});
                nextDeadline = std::min(nextDeadline, connection.deadline);
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextDeadline - Clock::now());
            // The cast drops fractions of a millisecond; the added 1 keeps poll from returning
            // just before a deadline and spinning until it passes. A deadline already gone counts
            // as 0. An interrupted poll goes on with the round, where deadlines are still checked.
            if (::poll(watched.data(), watched.size(),
                       static_cast<int>(std::max<std::int64_t>(0, wait.count()) + 1)) < 0 &&
                errno != EINTR)
            {
                LogLine("metrics: poll failed: %s; the endpoint stops", std::strerror(errno));
                break;
            }
            if (watched[0].revents != 0)
                break;
            // Serve the connections polled (Accept below may add more, and drop the oldest).
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < connections.size(); ++i)
            {
                Connection& connection = connections[i];
                const short events = watched[i + 2].revents;
                bool done = false;
                if (events != 0 && connection.answer.empty())
                    Read(connection);
                // An answer made by Read just now has nothing sent yet, so it is tried at once
                // without waiting for another poll.
                if (!connection.answer.empty() && (events != 0 || connection.sent == 0))
                    done = Write(connection);
                // Checked for every connection, with or without events, which is how silent
                // clients are dropped.
                if (done || connection.deadline <= now)
                {
                    ::close(connection.fd);
                    // Only marked here: removing it inside the loop would shift the later
                    // connections away from their places in `watched`.
                    connection.fd = -1;
                }
            }
            std::erase_if(connections, [](const Connection& connection) { return connection.fd < 0; });
            // Comes last because accepting may drop the front entry, which would also break the
            // match with `watched`.
            if (watched[1].revents & POLLIN)
                Accept(connections);
        }
        for (const Connection& connection : connections)
            ::close(connection.fd);
    }
};

std::unique_ptr<CMetricsServer> CMetricsServer::Start(const std::string& address, bool allowAnyAddress,
                                                      std::string& error)
{
    std::unique_ptr<CMetricsServer> server = StartPages(address, allowAnyAddress, "metrics", error);
    // An empty document makes /metrics answer 200 until the first real text is set, where an
    // unknown path gives 404.
    if (server)
        server->SetText({});
    return server;
}

std::unique_ptr<CMetricsServer> CMetricsServer::StartPages(const std::string& address, bool allowAnyAddress,
                                                           const std::string& what, std::string& error)
{
    sockaddr_in bindTo{};
    if (!ParseAddress(address, allowAnyAddress, what, bindTo, error))
        return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int reuse = 1;
    socklen_t length = sizeof bindTo;
    // The order matters: SO_REUSEADDR must be set before bind to allow a restart while old
    // connections linger in TIME_WAIT, and getsockname runs last to replace a requested port 0
    // with the one really given.
    if (impl->listenFd < 0 || impl->wakeFd < 0 ||
        ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(impl->listenFd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo) != 0 ||
        ::listen(impl->listenFd, kListenBacklog) != 0 ||
        ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&bindTo), &length) != 0)
    {
        error = what + " address \"" + address + "\": cannot listen: " + std::strerror(errno);
        return nullptr;
    }
    impl->port = ntohs(bindTo.sin_port);
    Impl* serving = impl.get();
    // Started only once the sockets and the port are in place, as nothing but `documents` is
    // locked afterwards.
    impl->thread = std::thread([serving] { serving->Serve(); });
    return std::unique_ptr<CMetricsServer>(new CMetricsServer(std::move(impl)));
}

CMetricsServer::CMetricsServer(std::unique_ptr<Impl> impl) : m_pImpl(std::move(impl)) {}

// Defined here, where Impl is a complete type, as std::unique_ptr needs that to delete it; ~Impl
// does the stopping.
CMetricsServer::~CMetricsServer() = default;

int CMetricsServer::GetPort() const
{
    return m_pImpl->port;
}

void CMetricsServer::SetText(std::string text)
{
    // The content type of Prometheus' text exposition format.
    SetDocument("/metrics", "text/plain; version=0.0.4; charset=utf-8", std::move(text));
}

// Adds the document or replaces the one at `path`, which must be written as a request names it,
// with the leading slash. Answers already being sent hold their own copy of the old body.
void CMetricsServer::SetDocument(const std::string& path, std::string contentType, std::string body)
{
    // Built before the lock is taken, so the serving thread is not held up while it is made.
    auto shared =
        std::make_shared<const Impl::Document>(Impl::Document{std::move(contentType), std::move(body)});
    std::lock_guard<std::mutex> hold(m_pImpl->documentsLock);
    m_pImpl->documents[path] = std::move(shared);
}
} // namespace Results
