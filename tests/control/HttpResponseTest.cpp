#include "plugin/control/HttpResponse.h"
#include "tests/support/ChunkedDataReader.h"

#include <gtest/gtest.h>

#include <string>

using namespace ORVA;

namespace
{
// The script in memory; what the readers leave of it is what a later reader gets.
class CScript
{
public:
    // The reader points into m_script, so the string must be declared, and therefore built, first.
    // For the same reason the object must stay where it is: a copy's reader would still point into
    // the original's text.
    explicit CScript(std::string script)
        : m_script(std::move(script)), m_reader(m_script.data(), static_cast<std::uint32_t>(m_script.size()))
    {
    }
    DataReader& Reader() { return m_reader; }
    std::string Rest() const { return m_script.substr(m_reader.GetPosition()); }

private:
    std::string m_script;
    MemoryDataReader m_reader;
};

struct ResponseCase
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string script;
    HttpReadResult result;
    // Stays 0 when the result is not Ok, and also when the first line holds no status.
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
    CScript socket(c.script);
    HttpResponse response;
    EXPECT_EQ(ReadHttpResponse(socket.Reader(), response), c.result);
    EXPECT_EQ(response.nStatus, c.status);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body);
    EXPECT_EQ(socket.Rest(), c.rest);
}

// The same bytes in two pieces at every offset and one byte at a time read the same response and
// leave the same rest, whether every piece is there from the start or one arrives per turn.
TEST_P(ReadHttpResponseTest, EverySplitReadsTheSame)
{
    const ResponseCase& c = GetParam();
    std::vector<std::vector<std::size_t>> splits = {{1}};
    for (std::size_t cut = 1; cut < c.script.size(); ++cut)
        splits.push_back({cut, c.script.size()});
    using ORVA::Testing::Arrival;
    for (const Arrival arrival : {Arrival::AllAtOnce, Arrival::OnePerTurn})
        for (const std::vector<std::size_t>& pieces : splits)
        {
            // One piece per turn: the same response is given again after NeedMore, as a session does.
            ORVA::Testing::ChunkedDataReader reader(c.script.data(), c.script.size(), pieces, arrival);
            HttpResponse response;
            HttpReadResult result = HttpReadResult::NeedMore;
            for (std::size_t turn = 0; turn <= c.script.size() && result == HttpReadResult::NeedMore; ++turn)
            {
                reader.Resume();
                result = ReadHttpResponse(reader, response);
            }
            EXPECT_EQ(result, c.result) << pieces.front();
            EXPECT_EQ(response.nStatus, c.status) << pieces.front();
            EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body) << pieces.front();
            EXPECT_EQ(c.script.substr(reader.GetPosition()), c.rest) << pieces.front();
        }
}

const std::string kBig(100, 'x');

// Ok means only that a response was read: 300 and garbage are Ok too, and judging the status is
// left to the caller. Lengths are refused when negative, when one above 2^24 (16777217) and when
// too large for an int. A body cut short leaves nothing behind, neither in the response nor in the
// socket: the three bytes that came were taken, but "abc" is not given out as a body.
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

// The filler alone is as long as the bound, so together with the status line the header must
// exceed it. The reader takes exactly kMaxResponseHeader bytes and leaves the rest, so an endless
// header cannot make it read on.
TEST(ReadHttpResponse, AHeaderOverTheBoundStopsAtTheBound)
{
    std::string script = "HTTP/1.0 200 OK\r\nX: ";
    script += std::string(kMaxResponseHeader, 'a');
    script += "\r\n\r\n";
    CScript socket(script);
    HttpResponse response;
    EXPECT_EQ(ReadHttpResponse(socket.Reader(), response), HttpReadResult::HeaderTooLong);
    EXPECT_EQ(response.nStatus, 0);
    EXPECT_EQ(socket.Rest().size(), script.size() - kMaxResponseHeader);
}

// ReadHttpResponse refuses a negative length, but here the header is not followed by an HTTP body,
// so the value must not matter. What comes after the blank line stays unread for the next
// protocol.
TEST(ReadHttpResponse, TheHeaderFormIgnoresContentLength)
{
    CScript socket("HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nRFB 003.003\n");
    HttpResponse response;
    EXPECT_EQ(ReadHttpHeader(socket.Reader(), response), HttpReadResult::Ok);
    EXPECT_EQ(response.nStatus, 200);
    EXPECT_EQ(socket.Rest(), "RFB 003.003\n");
}
} // namespace
