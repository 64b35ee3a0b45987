#include "plugin/control/HttpResponse.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace ORVA;

namespace
{
// A scripted raw socket: the peer writes the script, the reader receives through a real socket.
class CScriptedSocket
{
public:
    explicit CScriptedSocket(const std::string& script)
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        EXPECT_EQ(::send(m_fds[1], script.data(), script.size(), 0), static_cast<ssize_t>(script.size()));
        ::shutdown(m_fds[1], SHUT_WR); // the script is all there is
    }
    ~CScriptedSocket()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    ReceiveExact Receiver()
    {
        return [this](std::span<BYTE> bytes)
        {
            std::size_t got = 0;
            while (got < bytes.size())
            {
                const ssize_t n = ::recv(m_fds[0], bytes.data() + got, bytes.size() - got, 0);
                if (n <= 0)
                    return false;
                got += static_cast<std::size_t>(n);
            }
            return true;
        };
    }
    std::string Rest()
    {
        std::string rest;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(m_fds[0], buffer, sizeof(buffer), 0)) > 0)
            rest.append(buffer, static_cast<std::size_t>(n));
        return rest;
    }

private:
    int m_fds[2] = {-1, -1};
};

struct ResponseCase
{
    const char* name;
    std::string script;
    HttpReadResult result;
    int status;
    std::string body;
    std::string rest; // what stays in the socket afterwards
};

class ReadHttpResponseTest : public ::testing::TestWithParam<ResponseCase>
{
};

TEST_P(ReadHttpResponseTest, ReadsStatusAndBodyAndNothingMore)
{
    const ResponseCase& c = GetParam();
    CScriptedSocket socket(c.script);
    HttpResponse response;
    EXPECT_EQ(ReadHttpResponse(socket.Receiver(), response), c.result);
    EXPECT_EQ(response.nStatus, c.status);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body);
    EXPECT_EQ(socket.Rest(), c.rest);
}

const std::string kBig(100, 'x');

INSTANTIATE_TEST_SUITE_P(
    Scripts, ReadHttpResponseTest,
    ::testing::Values(
        ResponseCase{"Body", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello+more", HttpReadResult::Ok,
                     200, "hello", "+more"},
        ResponseCase{"NoContentLength", "HTTP/1.0 204 No Content\r\n\r\nnext", HttpReadResult::Ok, 204, "",
                     "next"},
        ResponseCase{"LowerCaseHeaderIsNotFound", "HTTP/1.0 200 OK\r\ncontent-length: 4\r\n\r\nbody",
                     HttpReadResult::Ok, 200, "", "body"},
        ResponseCase{"Status199", "HTTP/1.0 199 Early\r\n\r\n", HttpReadResult::Ok, 199, "", ""},
        ResponseCase{"Status299", "HTTP/1.1 299 X\r\nContent-Length: 1\r\n\r\nz", HttpReadResult::Ok, 299,
                     "z", ""},
        ResponseCase{"Status300", "HTTP/1.0 300 Moved\r\n\r\n", HttpReadResult::Ok, 300, "", ""},
        ResponseCase{"NoReasonPhrase", "HTTP/1.0 200\r\n\r\nRFB", HttpReadResult::Ok, 200, "", "RFB"},
        ResponseCase{"StrayCrBeforeTheEnd", "HTTP/1.0 200 OK\r\r\n\r\nafter", HttpReadResult::Ok, 200, "",
                     "after"},
        ResponseCase{"Garbage", "garbage\r\n\r\nrest", HttpReadResult::Ok, 0, "", "rest"},
        ResponseCase{"NegativeLength", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
                     HttpReadResult::BadLength, 0, "", ""},
        ResponseCase{"LengthAboveTheBound", "HTTP/1.0 200 OK\r\nContent-Length: 16777217\r\n\r\n",
                     HttpReadResult::BadLength, 0, "", ""},
        ResponseCase{"LengthBeyondInt", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
                     HttpReadResult::BadLength, 0, "", ""},
        ResponseCase{"BodyCutShort", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                     HttpReadResult::ReceiveFailed, 0, "", ""},
        ResponseCase{"HeaderCutShort", "HTTP/1.0 200 OK\r\n", HttpReadResult::ReceiveFailed, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadHttpResponse, AHeaderOverTheBoundStopsAtTheBound)
{
    std::string script = "HTTP/1.0 200 OK\r\nX: ";
    script += std::string(kMaxResponseHeader, 'a');
    script += "\r\n\r\n";
    CScriptedSocket socket(script);
    HttpResponse response;
    EXPECT_EQ(ReadHttpResponse(socket.Receiver(), response), HttpReadResult::HeaderTooLong);
    EXPECT_EQ(response.nStatus, 0);
    EXPECT_EQ(socket.Rest().size(), script.size() - kMaxResponseHeader);
}

TEST(ReadHttpResponse, TheHeaderFormIgnoresContentLength)
{
    CScriptedSocket socket("HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nRFB 003.003\n");
    HttpResponse response;
    EXPECT_EQ(ReadHttpHeader(socket.Receiver(), response), HttpReadResult::Ok);
    EXPECT_EQ(response.nStatus, 200);
    EXPECT_EQ(socket.Rest(), "RFB 003.003\n");
}
} // namespace
