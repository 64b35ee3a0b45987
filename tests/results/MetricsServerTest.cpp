/*
 * Runs the HTTP server on the loopback address and talks to it over plain sockets, so that the raw
 * status line, headers and body can be checked. A server made by Start answers the text last set
 * on /metrics; one made by StartPages answers the documents set by path. Each test starts its own
 * server, asks it for its port and then connects. Several tests keep a client open that sends
 * nothing or reads nothing, to show that it delays neither other requests nor the stop.
 */
#include "common/results/MetricsServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace Results;

namespace
{
// A connected client socket, closed when it goes.
struct Client
{
    int fd = -1;
    explicit Client(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval limit{10, 0}; // a hung server fails the test instead of hanging it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            ADD_FAILURE() << "cannot connect to port " << port;
    }
    // The object owns the descriptor, so it must not be copied: both copies would close it. The
    // crowd further down is therefore held by pointers.
    ~Client() { ::close(fd); }

    // Sends `request` and reads the answer to the end.
    std::string Ask(const std::string& request)
    {
        // Without MSG_NOSIGNAL, a server that had already closed the connection could end the
        // whole test program with SIGPIPE.
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string answer;
        char buffer[4096];
        ssize_t n = 0;
        // Ends when the server closes the connection, or with an error such as the 10 s limit
        // running out. An answer whose connection stays open would therefore cost the full limit.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
        return answer;
    }
    // Neither closed by the server nor answered.
    bool StillWaiting() const
    {
        // A closed connection makes the socket readable just as data does, so one poll covers
        // both. The timeout of 0 only looks and does not wait.
        pollfd watched{fd, POLLIN, 0};
        return ::poll(&watched, 1, 0) == 0;
    }
};

std::string Get(int port, const std::string& path)
{
    return Client(port).Ask("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::unique_ptr<CMetricsServer> StartOnLoopback()
{
    std::string error;
    // Port 0 lets the system choose a free port, so tests cannot collide on a fixed one; GetPort
    // tells which it was.
    std::unique_ptr<CMetricsServer> server = CMetricsServer::Start("127.0.0.1:0", false, error);
    EXPECT_TRUE(server) << error;
    return server;
}
} // namespace

TEST(MetricsServerTest, AnswersTheLatestTextOnMetricsAndNotFoundElsewhere)
{
    std::unique_ptr<CMetricsServer> server = StartOnLoopback();
    ASSERT_TRUE(server);
    ASSERT_GT(server->GetPort(), 0);
    server->SetText("orva_updates_total 1\n");
    server->SetText("orva_updates_total 2\n");

    const std::string metrics = Get(server->GetPort(), "/metrics");
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics;
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    // 18 characters of name, a space, the digit and the newline make 21. The second SetText
    // replaced the first instead of adding to it.
    EXPECT_NE(metrics.find("Content-Length: 21\r\n"), std::string::npos);
    EXPECT_EQ(metrics.substr(metrics.find("\r\n\r\n") + 4), "orva_updates_total 2\n");

    // rfind from position 0 only asks whether the answer starts with this text. A query after the
    // path is ignored, while a longer path that merely begins with /metrics is not found.
    EXPECT_EQ(Get(server->GetPort(), "/metrics?format=text").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(Get(server->GetPort(), "/").rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(Get(server->GetPort(), "/metrics/../secret").rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(Client(server->GetPort()).Ask("POST /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
    EXPECT_EQ(Client(server->GetPort()).Ask("nonsense\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    // 9000 bytes without the blank line that ends a request: the server has to give up with an
    // answer, not go on collecting.
    EXPECT_EQ(Client(server->GetPort()).Ask(std::string(9000, 'x')).rfind("HTTP/1.1 431", 0), 0u);
}

TEST(MetricsServerTest, ClientsThatConnectAndSayNothingDoNotHoldUpTheNextScrape)
{
    std::unique_ptr<CMetricsServer> server = StartOnLoopback();
    ASSERT_TRUE(server);
    server->SetText("orva_phones_started 3\n");
    Client silent(server->GetPort());
    EXPECT_NE(Get(server->GetPort(), "/metrics").find("orva_phones_started 3"), std::string::npos);
    EXPECT_TRUE(silent.StillWaiting()) << "the scrape was answered while the silent client was still open";

    // More silent clients than are served at once: the oldest make room, the scrape is answered.
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 40; ++i)
        crowd.push_back(std::make_unique<Client>(server->GetPort()));
    EXPECT_NE(Get(server->GetPort(), "/metrics").find("orva_phones_started 3"), std::string::npos);
}

TEST(MetricsServerTest, StopsWithAClientStillConnected)
{
    std::unique_ptr<CMetricsServer> server = StartOnLoopback();
    ASSERT_TRUE(server);
    Client silent(server->GetPort());
    server.reset(); // must not wait for the silent client
    char byte = 0;
    // Zero is an orderly close and ECONNRESET an abrupt one; both will do. Running into the
    // receive limit gives another errno and fails, since the connection would still be open.
    const ssize_t n = ::recv(silent.fd, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the connection ends when the server stops";
}

TEST(MetricsServerTest, RefusesAddressesThatAreWrongOrNotLoopback)
{
    // The error text is checked as well as the refusal, so that an address is turned down for the
    // right reason. 65536 is one above the highest port, and 12ab must not be read as 12.
    const struct
    {
        const char* address;
        const char* error;
    } cases[] = {
        {"9464", "expected HOST:PORT"},
        {"0.0.0.0:9464", "only a loopback address"},
        {"192.168.1.10:9464", "only a loopback address"},
        {"metrics.example:9464", "not an IPv4 address"},
        {"127.0.0.1:65536", "not a port"},
        {"127.0.0.1:", "not a port"},
        {"127.0.0.1:12ab", "not a port"},
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_FALSE(CMetricsServer::Start(c.address, false, error)) << c.address;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.address << ": " << error;
    }
    std::unique_ptr<CMetricsServer> taken = StartOnLoopback();
    ASSERT_TRUE(taken);
    std::string error;
    EXPECT_FALSE(CMetricsServer::Start("127.0.0.1:" + std::to_string(taken->GetPort()), false, error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
    EXPECT_TRUE(CMetricsServer::Start("localhost:0", false, error)) << error;
}

TEST(MetricsServerTest, PagesServeTheirDocumentsWholeAndNothingElse)
{
    std::string error;
    // The word "web" comes back at the start of the error text, as the refused address at the end
    // of this test shows.
    std::unique_ptr<CMetricsServer> pages = CMetricsServer::StartPages("127.0.0.1:0", false, "web", error);
    ASSERT_TRUE(pages) << error;
    EXPECT_EQ(Get(pages->GetPort(), "/").rfind("HTTP/1.1 404", 0), 0u) << "nothing before it is set";
    EXPECT_EQ(Get(pages->GetPort(), "/metrics").rfind("HTTP/1.1 404", 0), 0u) << "pages have no /metrics";

    // A picture larger than any socket buffer comes whole, while a client that never reads its own
    // answer holds nobody up; the document replaced is the one served next.
    const std::string picture(3 * 1024 * 1024, 'p');
    pages->SetDocument("/mosaic.png", "image/png", picture);
    pages->SetDocument("/", "text/html; charset=utf-8", "old");
    pages->SetDocument("/", "text/html; charset=utf-8", "<p>new</p>");
    Client stalled(pages->GetPort());
    // Sent before the next request, and its answer is left unread: 3 MiB will not fit in the
    // socket buffers, so a server that waited for this client to take it all would not get to the
    // others. 28 is the length of the request.
    ASSERT_EQ(::send(stalled.fd, "GET /mosaic.png HTTP/1.1\r\n\r\n", 28, MSG_NOSIGNAL), 28);
    const std::string png = Get(pages->GetPort(), "/mosaic.png?v=7");
    EXPECT_NE(png.find("Content-Type: image/png\r\n"), std::string::npos);
    EXPECT_NE(png.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(png.substr(png.find("\r\n\r\n") + 4), picture);
    const std::string page = Get(pages->GetPort(), "/");
    EXPECT_EQ(page.substr(page.find("\r\n\r\n") + 4), "<p>new</p>");

    EXPECT_FALSE(CMetricsServer::StartPages("10.0.0.1:80", false, "web", error));
    EXPECT_EQ(error.rfind("web address \"10.0.0.1:80\"", 0), 0u) << error;
}
