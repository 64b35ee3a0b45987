// orva-appserver as a real process on a free loopback port, driven through a raw client socket.
#include "RfbClient.h"
#include "ServerProcess.h"
#include "appserver/ServerOptions.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include "appserver/AppServer.h"
#include "appserver/RequestHandler.h"
#include "appserver/RequestHeader.h"

using namespace AppServerTest;

namespace
{
// The same user name and password go into the requests that are meant to be accepted, so a change
// here has to be made in those calls too.
const std::vector<std::string> kCredentials = {"--user", "tester", "--password", "s3cret"};

// Takes the list by value and extends that copy, with the credentials last; With({}) gives the
// four credential arguments alone.
std::vector<std::string> With(std::vector<std::string> args)
{
    args.insert(args.end(), kCredentials.begin(), kCredentials.end());
    return args;
}

// One application of the list body. The fields keep their order on the wire; the seventh, the icon
// size, is not stored because icon.size() equals it.
struct APP_RECORD
{
    std::string fields[6];
    std::vector<std::uint8_t> icon;
};

// An independent reader of the list body: seven '$'-ended fields, the seventh the icon size.
std::vector<APP_RECORD> ParseBody(const std::vector<std::uint8_t>& body)
{
    // A body that ends inside a record yields the complete records before it, and an empty body
    // yields none. Callers therefore assert the number of records before they index into the
    // result.
    std::vector<APP_RECORD> records;
    std::size_t pos = 0;
    while (pos < body.size())
    {
        APP_RECORD r;
        std::string sizeText;
        for (int f = 0; f < 7; ++f)
        {
            auto end = std::find(body.begin() + pos, body.end(), '$');
            if (end == body.end())
                return records;
            std::string field(body.begin() + pos, end);
            // Steps over the '$' itself: with "a$b$" the first field ends at offset 0 + 1, so the
            // next search starts at 2.
            pos = static_cast<std::size_t>(end - body.begin()) + 1;
            if (f < 6)
                r.fields[f] = field;
            else
                sizeText = field;
        }
        // The icon is taken by its length and not by a search, since PNG bytes may contain a '$'
        // of their own. Text that is not a number makes std::stoul throw, which fails the test.
        std::size_t size = std::stoul(sizeText);
        // Has to come before the assign below, which would otherwise form iterators past the end
        // of the body.
        if (pos + size > body.size())
            return records;
        r.icon.assign(body.begin() + pos, body.begin() + pos + size);
        pos += size;
        records.push_back(std::move(r));
    }
    return records;
}

// Reads the 200 response and returns its body.
std::vector<std::uint8_t> ReadAppList(CClient& client)
{
    auto header = client.ReceiveHeader();
    EXPECT_TRUE(header.has_value());
    // EXPECT and a plain return are used because a fatal ASSERT only compiles in functions that
    // return void.
    if (!header)
        return {};
    // rfind with position 0 can match at the start only, so this is a prefix test that does not
    // scan the rest of the header.
    EXPECT_EQ(header->rfind("HTTP/1.0 200 OK\r\nContent-Length: ", 0), 0u) << *header;
    // The status line holds no ": ", so the first one found belongs to Content-Length. std::stoul
    // stops at the carriage return: "Content-Length: 42\r\n" gives 42.
    std::size_t length = std::stoul(header->substr(header->find(": ") + 2));
    auto body = client.Receive(length);
    EXPECT_TRUE(body.has_value());
    return body.value_or(std::vector<std::uint8_t>{});
}

// Builds a control message: a header of five 32-bit words (payload size, type, zero, v1, v2), then
// the payload. Message(9, 0, 0) is 20 bytes long, and byte 7 holds the 9.
std::vector<std::uint8_t> Message(std::uint32_t type, std::uint32_t v1, std::uint32_t v2,
                                  const std::vector<std::uint8_t>& payload = {})
{
    std::vector<std::uint8_t> out;
    // The shifts 24, 16, 8 and 0 put the high byte first whatever the host's byte order, so 300
    // becomes 00 00 01 2c.
    for (std::uint32_t w : {static_cast<std::uint32_t>(payload.size()), type, 0u, v1, v2})
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<std::uint8_t>(w >> s));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Turns two digits into one byte, so "0102ff" gives 1, 2 and 255. A single digit left over at the
// end is dropped.
std::vector<std::uint8_t> Hex(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
} // namespace

TEST(AppServerTest, AppConfigAnswersThreeApplicationsWithPngIcons)
{
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({}))) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.SendAll(AppConfigRequest("tester", "s3cret")));
    auto records = ParseBody(ReadAppList(client));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].fields[1], "Phonebook");
    EXPECT_EQ(records[0].fields[5], "1"); // flag 6
    EXPECT_EQ(records[1].fields[1], "Messages");
    EXPECT_EQ(records[1].fields[4], "1"); // flag 5
    EXPECT_EQ(records[2].fields[1], "Settings");
    for (const auto& r : records)
    {
        QImage icon;
        // Naming the format asks for the PNG reader instead of leaving the loader to find one from
        // the data.
        ASSERT_TRUE(icon.loadFromData(r.icon.data(), static_cast<int>(r.icon.size()), "PNG")) << r.fields[0];
        EXPECT_EQ(icon.size(), QSize(28, 28));
    }
    // The connection stays open as the control connection.
    EXPECT_FALSE(client.WaitClosed(300));
    EXPECT_EQ(server.Stop(), 0);
    // Searched after the stop, so that what the server writes while shutting down counts as well.
    EXPECT_EQ(server.Output().find("s3cret"), std::string::npos);
}

TEST(AppServerTest, AppsFileGivesTheListInFileOrder)
{
    std::string icon = TempPath("icon.png");
    // The size differs from the 28 by 28 icons of the built-in list and is not square, so a
    // swapped width and height would show too.
    QImage image(5, 7, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(icon), "PNG"));
    std::string apps = TempPath("apps.txt");
    // Seven columns divided by '|': the six fields in the order of APP_RECORD, then the icon path.
    // The comment and the blank line must not become records, which is why two are expected below.
    WriteFile(apps, "# two\nmail|Mail|x|y|1||" + icon + "\n\ncalc|Calc|||0|1|\n");
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--apps", apps}))) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.SendAll(AppConfigRequest("tester", "s3cret")));
    auto records = ParseBody(ReadAppList(client));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fields[0], "mail");
    EXPECT_EQ(records[0].fields[2], "x");
    EXPECT_EQ(records[0].fields[4], "1");
    // An empty column goes out as an empty field and is not turned into "0".
    EXPECT_EQ(records[0].fields[5], "");
    QImage loaded;
    ASSERT_TRUE(loaded.loadFromData(records[0].icon.data(), static_cast<int>(records[0].icon.size())));
    EXPECT_EQ(loaded.size(), QSize(5, 7));
    EXPECT_EQ(records[1].fields[0], "calc");
    // The calc line ends with an empty icon path, yet its record must still carry image bytes.
    EXPECT_FALSE(records[1].icon.empty()); // generated
    EXPECT_EQ(server.Stop(), 0);
}

// One request the server has to refuse. The name also becomes the end of the test's name, so it
// must be unique and made of letters and digits; status is what follows "HTTP/1.0 " in the reply.
struct REFUSAL_CASE
{
    const char* name;
    std::string request;
    const char* status;
};

class AppServerRefusalTest : public testing::TestWithParam<REFUSAL_CASE>
{
};

// Each case starts a server of its own, so the counters begin at zero and a value of 1 can only
// come from this request.
TEST_P(AppServerRefusalTest, RefusesAndCloses)
{
    std::string stats = TempPath("stats.json");
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--stats", stats}))) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.SendAll(GetParam().request));
    auto header = client.ReceiveHeader();
    ASSERT_TRUE(header.has_value());
    // The whole header is compared, not just its start, so an additional header line in a refusal
    // would fail here.
    EXPECT_EQ(*header, std::string("HTTP/1.0 ") + GetParam().status + "\r\n\r\n");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server.Stop(), 0);
    auto json = ReadStats(stats);
    // A refusal counts in its own counter only: the count of answered requests stays 0 and no
    // response time is recorded.
    EXPECT_EQ(json["appconfig_refused"].toInt(), 1);
    EXPECT_EQ(json["appconfig"].toInt(), 0);
    EXPECT_TRUE(json["appconfig_times_ms"].toArray().isEmpty());
    // One log line names the refusal; the password sent never appears.
    EXPECT_NE(server.Output().find("refused with"), std::string::npos);
    EXPECT_EQ(server.Output().find("s3cret"), std::string::npos);
    // This is the wrong password of the first case. A rejected password must stay out of the log
    // just like the right one.
    EXPECT_EQ(server.Output().find("guess"), std::string::npos);
}

// Well-formed requests with wrong credentials get 403, requests that break the format get 400. The
// hwid, firmware and it-type cases carry valid credentials and differ from a good request in one
// place each: an upper-case hex digit, six characters instead of seven, a missing line. In the
// last case the padding of 70000 bytes alone is over the bound of 65536.
INSTANTIATE_TEST_SUITE_P(
    Requests, AppServerRefusalTest,
    testing::Values(
        REFUSAL_CASE{"WrongPassword", AppConfigRequest("tester", "guess"), "403 Forbidden"},
        REFUSAL_CASE{"WrongUser", AppConfigRequest("someone", "s3cret"), "403 Forbidden"},
        REFUSAL_CASE{"Garbage", "hello there\r\n\r\n", "400 Bad Request"},
        REFUSAL_CASE{"WrongVersion", "APPCONFIG / HTTP/1.1\r\nx-username: tester\r\n\r\n", "400 Bad Request"},
        REFUSAL_CASE{"UpperCaseHwid",
                     "APPCONFIG / HTTP/1.0\r\nx-username: tester\r\nx-password: s3cret\r\nx-hwid: "
                     "30393132353030303A00\r\nx-fwvers: 3908K2R\r\nx-ittype: 2\r\n\r\n",
                     "400 Bad Request"},
        REFUSAL_CASE{"ShortFirmware",
                     "APPCONFIG / HTTP/1.0\r\nx-username: tester\r\nx-password: s3cret\r\nx-hwid: "
                     "30393132353030303000\r\nx-fwvers: 3908K2\r\nx-ittype: 2\r\n\r\n",
                     "400 Bad Request"},
        REFUSAL_CASE{"MissingItType",
                     "APPCONFIG / HTTP/1.0\r\nx-username: tester\r\nx-password: s3cret\r\nx-hwid: "
                     "30393132353030303000\r\nx-fwvers: 3908K2R\r\n\r\n",
                     "400 Bad Request"},
        REFUSAL_CASE{"HeaderOver64KiB",
                     "APPCONFIG / HTTP/1.0\r\nx-pad: " + std::string(70000, 'a') + "\r\n\r\n",
                     "400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each scenario line starts with a delay and a message type, followed by the fields of that type.
// The delay does not appear in the bytes sent, so the expected list below holds types and payloads
// only, in file order.
TEST(AppServerTest, ScenarioCommandsArriveInOrderWithTheirBytes)
{
    std::string scenario = TempPath("scenario.txt");
    // A '#' inside quotes belongs to the value, as in the first command, while the one after
    // seconds=3 starts a comment. Numbers are given both in decimal and with 0x.
    WriteFile(scenario, "# commands for every phone\n"
                        "0 6 number=\"12#A 5\"\n"
                        "\n"
                        "10 7 route=1 coding=2 option=3 local=5004 remote=0x1388 address=10.0.0.5\n"
                        "0 12 seconds=3   # delayed start\n"
                        "0 15 address=10.0.0.5 port=5000\n"
                        "0 9\n"
                        "0 13 flags=1 kind=0 name=sid value=ab\n"
                        "0 2 payload=0102ff length=300\n");
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--scenario", scenario}))) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.SendAll(AppConfigRequest("tester", "s3cret")));
    ReadAppList(client);

    // The number travels in a field of fixed size: 6 characters here, then 58 zero bytes up to 64.
    std::vector<std::uint8_t> dial(64, 0);
    std::memcpy(dial.data(), "12#A 5", 6);
    std::vector<std::vector<std::uint8_t>> expected = {
        Message(6, 0, 0, dial),
        Message(7, 0, 0,
                Hex("00000000"
                    "01020300"
                    "0000000000000000"
                    "138c1388"
                    "0a000005")),
        Message(12, 0, 0, Hex("00000003")),
        Message(15, 0, 0, Hex("0a0000051388")),
        Message(9, 0, 0),
        Message(13, 0, 0, Hex("010003027369646162")),
    };
    // An explicit length replaces the size in the header but adds no payload. Message() writes 3
    // there, so the two low bytes of the word are set by hand: 1 * 256 + 44 = 300. The message
    // still has 23 bytes.
    auto raw = Message(2, 0, 0, Hex("0102ff"));
    raw[2] = 0x01; // nLength 300 = 0x12c
    raw[3] = 0x2c;
    expected.push_back(raw);
    // Each read takes exactly the expected number of bytes, so one byte too many or too few shifts
    // all later messages and shows up in the comparison.
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        auto got = client.Receive(expected[i].size());
        ASSERT_TRUE(got.has_value()) << "command " << i;
        EXPECT_EQ(*got, expected[i]) << "command " << i;
    }
    EXPECT_EQ(server.Stop(), 0);
}

// Covers both ways a stream can be cut: several messages in one piece and one message in many
// pieces. The expected counts hold only if the server finds the message borders from the length
// words.
TEST(AppServerTest, StatusesCookiesAndEventsAppearInTheStatsFile)
{
    std::string stats = TempPath("stats.json");
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--stats", stats}))) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // The request and the first messages in one piece: the server must split them itself.
    std::string request = AppConfigRequest("tester", "s3cret");
    std::vector<std::uint8_t> bytes(request.begin(), request.end());
    // The cast stores -10 as 0xfffffff6. The server has to read the word back as a signed number
    // for the result checked at the end.
    auto status1 = Message(11, static_cast<std::uint32_t>(-10), 2);
    bytes.insert(bytes.end(), status1.begin(), status1.end());
    ASSERT_TRUE(client.SendAll(bytes));
    ReadAppList(client);
    // The rest one byte at a time.
    std::vector<std::uint8_t> rest;
    // The cookie message goes last on purpose: the connection keeps the order, so once it is
    // counted the two before it have been handled as well.
    for (auto m : {Message(11, 14, 1), Message(11, 8, 0), Message(13, 0, 0, Hex("010003027369646162"))})
        rest.insert(rest.end(), m.begin(), m.end());
    // Three headers of 20 bytes and one payload of 9 make 69 sends of a single byte.
    for (auto b : rest)
        ASSERT_TRUE(client.SendAll(&b, 1));

    // The file is rewritten every second; wait until it shows everything.
    QJsonObject json;
    // At most 200 tries 0.1 s apart, about 20 s. If the time runs out the loop just ends, and the
    // expectations below report what is missing.
    for (int i = 0; i < 200; ++i)
    {
        json = ReadStats(stats);
        if (json["cookies"].toInt() == 1)
            break;
        usleep(100000);
    }
    EXPECT_EQ(json["phones_connected"].toInt(), 1);
    // The client is still connected here. The final file must nevertheless show no connected
    // phone, so it has to be written after the connections are gone.
    EXPECT_EQ(server.Stop(), 0);
    json = ReadStats(stats);
    EXPECT_EQ(json["appconfig"].toInt(), 1);
    EXPECT_EQ(json["appconfig_times_ms"].toArray().size(), 1);
    EXPECT_EQ(json["cookies"].toInt(), 1);
    EXPECT_EQ(json["phones_connected"].toInt(), 0);
    // v1 is reported as the result and v2 as the type, in order of arrival. The message with v2 =
    // 0 is not among them; its v1, 8, is found in events.
    auto statuses = json["statuses"].toArray();
    ASSERT_EQ(statuses.size(), 2);
    EXPECT_EQ(statuses[0].toObject()["type"].toInt(), 2);
    EXPECT_EQ(statuses[0].toObject()["result"].toInt(), -10);
    EXPECT_EQ(statuses[1].toObject()["type"].toInt(), 1);
    EXPECT_EQ(statuses[1].toObject()["result"].toInt(), 14);
    EXPECT_EQ(json["events"].toArray(), QJsonArray({8}));
}

// Only the 20 header bytes are sent. The server must therefore decide from the length word alone,
// without waiting for a payload that does not come.
TEST(AppServerTest, OversizedControlMessageClosesTheConnection)
{
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({}))) << server.Output();
    CClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.SendAll(AppConfigRequest("tester", "s3cret")));
    ReadAppList(client);
    auto big = Message(11, 0, 0);
    // Byte 1 counts units of 65536, so 2 makes the announced length 131072.
    big[1] = 0x02; // nLength 0x00020000: over the 64 KiB bound
    ASSERT_TRUE(client.SendAll(big));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Output().find("over 65536, closed"), std::string::npos) << server.Output();
}

// Nothing stops this server from outside: Wait() returns when the process ends by itself. Looking
// for the key and not for a count matters, because a missing file would also read as 0.
TEST(AppServerTest, DurationEndsTheRunAndWritesStats)
{
    std::string stats = TempPath("stats.json");
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--duration", "1", "--stats", stats}))) << server.Output();
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(ReadStats(stats).contains("statuses"));
}

TEST(AppServerTest, CommandLine)
{
    std::string output;
    EXPECT_EQ(RunServer({"--help"}, output), 0);
    EXPECT_NE(output.find("--listen 127.0.0.1:PORT"), std::string::npos);
    EXPECT_NE(output.find("--scenario FILE"), std::string::npos);

    EXPECT_EQ(RunServer(With({"--listen", "0.0.0.0:0"}), output), 2);
    EXPECT_NE(output.find("--allow-nonloopback"), std::string::npos) << output;

    std::string scenario = TempPath("bad.txt");
    WriteFile(scenario, "0 6 number=1\n# fine so far\n0 7 route=300\n");
    EXPECT_EQ(RunServer(With({"--listen", "127.0.0.1:0", "--scenario", scenario}), output), 2);
    EXPECT_NE(output.find("line 3"), std::string::npos) << output;

    std::string apps = TempPath("apps.txt");
    WriteFile(apps, "a|A|||0|0|\nb|B|$||0|0|\n");
    EXPECT_EQ(RunServer(With({"--listen", "127.0.0.1:0", "--apps", apps}), output), 2);
    EXPECT_NE(output.find("line 2"), std::string::npos) << output;

    for (const char* bad : {"abc", "100:200", "-5", "60001", "100:", ":5", "100:5:1"})
    {
        EXPECT_EQ(RunServer(With({"--listen", "127.0.0.1:0", "--key-delay", bad}), output), 2) << bad;
        EXPECT_NE(output.find("--key-delay takes MS[:JITTER_MS]"), std::string::npos)
            << bad << ": " << output;
    }
}

// The listen address stays on loopback unless a non-loopback one is asked for by name, in either order.
TEST(AppServerTest, NonLoopbackListenNeedsItsFlag)
{
    struct Case
    {
        std::vector<std::string> args;
        AppServer::EParseResult result;
        std::string host;
    };
    // The flag widens what is accepted but does not force it: a loopback address still passes with
    // it. It also leaves the other checks in place, so a host name and port 70000, above 65535,
    // stay errors.
    const Case cases[] = {
        {{"--listen", "10.77.0.1:5000"}, AppServer::EParseResult::Error, ""},
        {{"--listen", "10.77.0.1:5000", "--allow-nonloopback"}, AppServer::EParseResult::Run, "10.77.0.1"},
        {{"--allow-nonloopback", "--listen", "10.77.0.1:5000"}, AppServer::EParseResult::Run, "10.77.0.1"},
        {{"--allow-nonloopback", "--listen", "127.0.0.2:0"}, AppServer::EParseResult::Run, "127.0.0.2"},
        {{"--allow-nonloopback", "--listen", "example.test:5000"}, AppServer::EParseResult::Error, ""},
        {{"--allow-nonloopback", "--listen", "10.77.0.1:70000"}, AppServer::EParseResult::Error, ""},
    };
    for (const Case& c : cases)
    {
        // The first argument is the program name, as in a real argv; the options under test start
        // at index 1.
        std::vector<std::string> args = {"orva-appserver"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must not be changed or destroyed
        // before the parser has run.
        for (std::string& a : args)
            argv.push_back(a.data());
        // Created anew for each case, so that a flag or host set by one case cannot influence the
        // next.
        AppServer::SERVER_OPTIONS options;
        std::string error;
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        ASSERT_EQ(AppServer::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options, error),
                  c.result)
            << line << ": " << error;
        if (c.result == AppServer::EParseResult::Run)
            EXPECT_EQ(options.strListenHost, c.host) << line;
        else
            EXPECT_FALSE(error.empty()) << line;
    }
}

namespace
{
// Resident memory of a process in kB, read from Linux's /proc. std::stol skips the blanks before
// the number and stops at the unit. The result is -1 if the process is gone or the line is not
// there.
long RssKb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
} // namespace

// Three connections against a limit of 0.5 s: one sends nothing, one stops in the middle of a
// header, one completes it. The first two must be closed, the third must not.
TEST(AppServerTest, ConnectionWithoutACompleteHeaderIsClosedAfterTheTimeOut)
{
    std::string stats = TempPath("stats.json");
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--header-timeout", "0.5", "--stats", stats}))) << server.Output();
    CClient silent, partial, complete;
    ASSERT_TRUE(silent.Connect(server.Port()));
    ASSERT_TRUE(partial.Connect(server.Port()));
    ASSERT_TRUE(complete.Connect(server.Port()));
    ASSERT_TRUE(partial.SendAll("APPCONFIG / HTTP/1.0\r\nx-username: tes"));
    ASSERT_TRUE(complete.SendAll(AppConfigRequest("tester", "s3cret")));
    EXPECT_TRUE(silent.WaitClosed(10000));
    EXPECT_TRUE(partial.WaitClosed(10000));
    // A phone whose header came whole is a control connection now and stays.
    ReadAppList(complete);
    // 1500 ms is three times the limit, long enough for a timer left running on this connection to
    // close it.
    EXPECT_FALSE(complete.WaitClosed(1500));
    EXPECT_EQ(server.Stop(), 0);
    // The log may combine several time-outs in one line, so at least one is asked for; the exact
    // number, 2, comes from the stats.
    EXPECT_GE(Count(server.Output(), "no complete request header within 0.5 s"), 1u) << server.Output();
    EXPECT_EQ(ReadStats(stats)["header_timeouts"].toInt(), 2);
}

TEST(AppServerTest, HeaderTimeOutDefaultsToThirtySecondsAndIsChecked)
{
    std::string output;
    EXPECT_EQ(RunServer({"--help"}, output), 0);
    EXPECT_NE(output.find("--header-timeout SECONDS"), std::string::npos);
    EXPECT_NE(output.find("(default 30)"), std::string::npos);
    // Zero is outside the accepted range and is reported as an error; it does not switch the
    // time-out off.
    EXPECT_EQ(RunServer({"--listen", "127.0.0.1:0", "--header-timeout", "0"}, output), 2);
    EXPECT_NE(output.find("--header-timeout takes seconds"), std::string::npos) << output;
}

TEST(AppServerTest, ManySilentConnectionsExpireAndMemoryStaysFlat)
{
    constexpr int kWaves = 3;
    constexpr int kPerWave = 600;
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--header-timeout", "0.5"}))) << server.Output();
    std::vector<long> rss;
    for (int wave = 0; wave < kWaves; ++wave)
    {
        std::vector<std::unique_ptr<CClient>> clients;
        for (int i = 0; i < kPerWave; ++i)
        {
            clients.push_back(std::make_unique<CClient>());
            ASSERT_TRUE(clients.back()->Connect(server.Port()));
            // Half send a header that never ends.
            if (i % 2)
            {
                ASSERT_TRUE(clients.back()->SendAll("APPCONFIG / HTTP/1.0\r\n"));
            }
        }
        for (auto& c : clients)
            ASSERT_TRUE(c->WaitClosed(20000));
        clients.clear();
        usleep(200000);
        rss.push_back(RssKb(server.Pid()));
    }
    // A new phone is still served.
    CClient phone;
    ASSERT_TRUE(phone.Connect(server.Port()));
    ASSERT_TRUE(phone.SendAll(AppConfigRequest("tester", "s3cret")));
    EXPECT_EQ(ParseBody(ReadAppList(phone)).size(), 3u);
    EXPECT_EQ(server.Stop(), 0);
    // The first wave sets the allocator's high-water mark; later waves must not add to it. (Under a
    // sanitizer the freed memory sits in a quarantine first, so RSS says nothing there.)
    ASSERT_GT(rss[0], 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(rss[kWaves - 1], rss[0] + 2048)
        << "RSS kB per wave: " << rss[0] << " " << rss[1] << " " << rss[2];
#endif
    // 1,800 time-outs in under a handful of seconds give a few lines, not 1,800.
    EXPECT_LE(Count(server.Output(), "no complete request header"), 20u) << server.Output();
}

TEST(AppServerTest, AcceptFailuresAreLoggedOnceASecondWithACount)
{
    // The server gets so few descriptors that the connections below exhaust them.
    CServerProcess server;
    // 40 connections against 24 descriptors, of which the server needs some for itself, so accept
    // must start to fail.
    ASSERT_TRUE(server.StartWithFileLimit(With({}), 24)) << server.Output();
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 40; ++i)
    {
        clients.push_back(std::make_unique<CClient>());
        ASSERT_TRUE(clients.back()->Connect(server.Port())); // completes in the listen backlog
    }
    // Covers three whole seconds, so one line a second gives three or four; the upper bound below
    // leaves one spare.
    usleep(3200000);
    std::string output = server.Output();
    std::size_t lines = Count(output, "accept failed");
    EXPECT_GE(lines, 1u) << output;
    // Without the bound: ten lines a second.
    EXPECT_LE(lines, 5u) << output;
    EXPECT_NE(output.find("times in the last second)"), std::string::npos) << output;
    clients.clear();
    // Called outside the condition because the server has to be stopped in all builds. The cast to
    // void below prevents an unused variable warning where the check is left out.
    const int status = server.Stop();
#if !defined(__SANITIZE_ADDRESS__)
    // (UBSan's vptr check needs a descriptor of its own to test memory; with none left it reports
    // every virtual call, so under the sanitizers only the lines above count.)
    EXPECT_EQ(status, 0) << server.Output();
#endif
    (void)status;
}

TEST(AppServerTest, DataAfterARefusalIsNotSearched)
{
    // The handler driven directly on a connection that is never run: after a refusal of a header
    // over the bound, m_nSearched was the refused input's size and indexed the next, smaller input
    // past its end.
    AppServer::SERVER_OPTIONS options;
    AppServer::CAppCatalog catalog;
    catalog.LoadBuiltIn();
    AppServer::CAppServer appServer(options, std::move(catalog), AppServer::CScenario{});
    auto connection =
        std::make_shared<AppServer::CConnection>(appServer, asio::ip::tcp::socket(appServer.Io()), 1);
    AppServer::CRequestHandler handler;
    std::vector<std::uint8_t> input(AppServer::kMaxRequestHeader + 100, 'a');
    handler.OnData(*connection, input);
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(appServer.Stats().m_nAppConfigRefused, 1u);
    std::string text = "APPCONFIG / HTTP/1.0\r\n\r\n";
    std::vector<std::uint8_t> more(text.begin(), text.end());
    handler.OnData(*connection, more);
    // Nothing after a refusal is read as a request.
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(appServer.Stats().m_nAppConfigRefused, 1u);
    connection->Close();
}

TEST(AppServerTest, ScreensAreServedWhileARequestHeaderIsStillToCome)
{
    // While a request waits for the rest of its header, a screen's input waits behind control work
    // in the server's queue: the screen must still get its handshake and every update it asks for,
    // and an APPCONFIG that comes meanwhile its list.
    CServerProcess server;
    ASSERT_TRUE(server.Start(With({"--fps", "20", "--changing"}))) << server.Output();
    CClient partial;
    ASSERT_TRUE(partial.Connect(server.Port()));
    ASSERT_TRUE(partial.SendAll("APPCONFIG / HTTP/1.0\r\nx-username: tes"));
    CRfbClient rfb;
    ASSERT_TRUE(rfb.Open(server.Port(), "phonebook", "3908K2R"));
    rfb.SendConnectedSequence();
    ASSERT_TRUE(rfb.ReadUpdate(2, true));
    EXPECT_TRUE(AllPixelsSet(rfb.Frame()));
    CClient control;
    ASSERT_TRUE(control.Connect(server.Port()));
    ASSERT_TRUE(control.SendAll(AppConfigRequest("tester", "s3cret")));
    for (int i = 0; i < 3; ++i)
    {
        rfb.Request(true);
        ASSERT_TRUE(rfb.ReadUpdate(2, true)) << "update " << i;
    }
    EXPECT_EQ(ParseBody(ReadAppList(control)).size(), 3u);
    EXPECT_FALSE(partial.WaitClosed(100)); // still waiting for its header
    EXPECT_EQ(server.Stop(), 0) << server.Output();
}
