/*
 * Drives a CControlSession over loopback TCP, first against a server the test plays itself through
 * m_listener, then against the orva-appserver program. In the scripted tests a session is created,
 * its connection accepted, its request read and an answer written; the outcome comes back through
 * CTestHandler, the list-ready event and the bytes the session sends. The fixture's connection
 * manager must exist and point at the right server before a session is created. Close counts are
 * read after session.reset(), so a second report made while closing would be counted.
 */
#include "tests/support/ControlTestSupport.h"

#include "plugin/base/ByteOrder.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ControlSession.h"
#include "tests/support/WorkerHolder.h"

#include "common/results/PhoneRecorder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

using namespace ORVA;
using namespace ORVATest;

namespace
{
// Collects what a session reports so that the test's thread can wait for it. The callbacks may run
// on another thread, so the queue is guarded by m_lock and the close count is atomic. A handler is
// declared before its session and therefore destroyed after it, so no callback meets a dead
// object.
class CTestHandler : public IControlSessionEventHandler
{
public:
    void OnControlSessionClosed() override
    {
        ++m_nCloses;
        m_closed.SetEvent();
    }
    void OnControlValue1(int) override {}
    void OnControlValue2(int) override {}
    void OnControlMessage(std::unique_ptr<CControlMessage> message) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_messages.push_back(std::move(message));
        m_message.SetEvent();
    }
    // The next message within kWaitMs, or null.
    std::unique_ptr<CControlMessage> Next()
    {
        // The queue is looked at before each wait, because two messages may arrive on one signal.
        // The reverse also happens: a message taken without waiting leaves its signal set, and the
        // next call then wakes to an empty queue and has to wait again.
        for (;;)
        {
            {
                // The inner block gives the lock back before Wait; holding it there would keep
                // OnControlMessage from adding the very message being waited for.
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_messages.empty())
                {
                    auto message = std::move(m_messages.front());
                    m_messages.erase(m_messages.begin());
                    return message;
                }
            }
            if (!m_message.Wait(kWaitMs))
                return nullptr;
        }
    }

    // Messages delivered and not yet taken; does not wait.
    std::size_t Pending()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages.size();
    }

    std::atomic<int> m_nCloses{0};
    CEvent m_closed{true, false};

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CControlMessage>> m_messages;
    CEvent m_message{false, false};
};

// Reads byte by byte so that nothing after the blank line is taken. If a read fails, what came so
// far is returned, so an empty string means that no request arrived.
std::string ReadRequest(int fd)
{
    std::string request;
    char byte;
    while (!request.ends_with("\r\n\r\n") && ReadExact(fd, &byte, 1))
        request.push_back(byte);
    return request;
}

std::string ControlBytes(std::uint32_t type, const std::string& payload, std::uint32_t length)
{
    BYTE header[20] = {};
    WriteBE32(header, length);
    WriteBE32(header + 4, type);
    // The size 20 has to be given, as the header contains zero bytes and a plain C string would
    // end at the first.
    return std::string(reinterpret_cast<char*>(header), 20) + payload;
}

class ControlSessionTest : public ::testing::Test
{
protected:
    // The settings are in place before the connection manager is created, and the address is set
    // before a test creates its session. The listener is a member, so it already has its port
    // here.
    void SetUp() override
    {
        SetDefaultsFilePath(ORVA_BIN_DIR "/orva-defaults.ini");
        WriteSettings("SetType=6450\n");
        m_managerId = CreateConnectionManager();
        ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", m_listener.Port()));
    }
    void TearDown() override
    {
        DestroyConnectionManager(m_managerId);
        WriteSettings("");
    }

    CListener m_listener;
    ConnectionManagerId m_managerId = 0;
};

TEST_F(ControlSessionTest, RequestListMessagesAndStatusAgainstAScriptedServer)
{
    CTestHandler handler;
    auto session = std::make_unique<CControlSession>(&handler);
    int server = m_listener.Accept();
    ASSERT_GE(server, 0);

    BYTE id[10];
    GetHardwareId(id);
    std::string hwid;
    for (BYTE b : id)
    {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", b);
        hwid += hex;
    }
    EXPECT_EQ(ReadRequest(server),
              "APPCONFIG / HTTP/1.0\r\nx-username: u0347Qgsq\r\nx-password: k8316forelamb\r\n"
              "x-hwid: " +
                  hwid + "\r\nx-fwvers: 3914K7P\r\nx-ittype: 2\r\n\r\n");

    const std::string body = "app1$First$a$b$1$0$3$xyz";
    std::string script =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // GetText0 shows only 64 of these 300 bytes, but the session has to pass over all of them to
    // find the type 12 header.
    script += ControlBytes(6, std::string(300, '7'), 300);
    script += ControlBytes(12, std::string("\0\0\0\x2a", 4), 4);
    const std::uint64_t callsBefore = GetConnectionManager()->GetRecvCalls();
    ASSERT_TRUE(WriteAll(server, script));

    ASSERT_TRUE(session->GetAppListReadyEvent().Wait(kWaitMs));
    EXPECT_TRUE(session->GetAppListReadyEvent().Wait(0)); // manual reset: a second waiter sees it too
    const auto apps = session->GetApplications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]->GetId(), "app1");

    auto dial = handler.Next();
    ASSERT_TRUE(dial);
    EXPECT_EQ(dial->GetType(), 6u);
    EXPECT_EQ(dial->GetText0(), std::string(64, '7'));
    auto delayed = handler.Next();
    ASSERT_TRUE(delayed);
    EXPECT_EQ(delayed->GetType(), 12u);
    EXPECT_EQ(delayed->GetLong0(), 42u); // the next message started right after the dropped bytes
    // Header, body and both messages came in one write: read from the buffer, not a recv per field.
    EXPECT_LE(GetConnectionManager()->GetRecvCalls() - callsBefore, 2u);

    delayed->SendStatus(0, 12);
    EXPECT_EQ(session->OnHostEvent(0x2059, 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(session->OnHostEvent(0x2003, 0, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(session->IsBusy());
    // Two 20-byte status messages in the order they were sent: the answer from SendStatus at 0 and
    // event 8 at 20. Offsets 32 and 36 are thus the second one's values at 12 and 16.
    BYTE status[40];
    ASSERT_TRUE(ReadExact(server, status, sizeof(status)));
    EXPECT_EQ(ReadBE32(status + 4), 11u);
    EXPECT_EQ(ReadBE32(status + 16), 12u);
    EXPECT_EQ(ReadBE32(status + 32), 8u); // event 8, value 2 = 0
    EXPECT_EQ(ReadBE32(status + 36), 0u);

    CloseFd(server);
    ASSERT_TRUE(handler.m_closed.Wait(kWaitMs));
    session.reset();
    EXPECT_EQ(handler.m_nCloses, 1);
}

// The list's time ends when its bytes reached the machine, not when a late worker got to read them:
// the worker is held by a neighbour connection while the answer arrives.
TEST_F(ControlSessionTest, AppconfigEndsAtTheAnswersArrivalHoweverLateItIsRead)
{
    using Results::Milestone;
    using Results::Phase;
    // The recorder is reached through a process-wide Get(), so it is attached to a new area before
    // the session starts. The count of one AppConfig sample relies on nothing else having been
    // recorded there.
    Results::CPhoneRecorder& phone = Results::CPhoneRecorder::Get();
    phone.AttachTo(Results::CResultsArea::CreatePrivate(1), 0);
    CWorkerHolder neighbour;
    // The neighbour connects and is accepted first, so the next Accept below returns the session's
    // connection.
    ASSERT_TRUE(neighbour.Connect([this] { return m_listener.Accept(); }));
    CTestHandler handler;
    auto session = std::make_unique<CControlSession>(&handler);
    int server = m_listener.Accept();
    ASSERT_GE(server, 0);
    // The request has to be out before the worker is held, or the hold could delay the sending as
    // well.
    ASSERT_FALSE(ReadRequest(server).empty());

    constexpr int kHeldMs = 80;
    ASSERT_TRUE(neighbour.Hold(kHeldMs));
    const std::string body = "app1$First$a$b$1$0$3$xyz";
    const std::int64_t answeredNs = Results::MonotonicNs();
    ASSERT_TRUE(WriteAll(server, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body));
    ASSERT_TRUE(session->GetAppListReadyEvent().Wait(kWaitMs));

    const Results::PhoneSlot& slot = phone.Slot();
    const std::int64_t sentNs = slot.firstNs[Results::Index(Milestone::AppConfigSent)].load();
    const std::int64_t arrivedNs = slot.firstNs[Results::Index(Milestone::ListReceived)].load();
    // Loopback delivers within microseconds; a few milliseconds of margin never flake, and the held
    // worker would have added tens.
    constexpr std::int64_t kMarginNs = 5'000'000;
    EXPECT_GE(arrivedNs, answeredNs);
    EXPECT_LT(arrivedNs, answeredNs + kMarginNs);
    Results::CHistogram appconfig;
    Results::ReadHistogram(slot.phases[Results::Index(Phase::AppConfig)], appconfig);
    ASSERT_EQ(appconfig.Count(), 1u);
    EXPECT_NEAR(static_cast<double>(appconfig.MaxUs()), (arrivedNs - sentNs) / 1000.0, 2.0);
    // The wait in the kernel is the phone's: read_lag shows it.
    Results::CHistogram readLag;
    Results::ReadHistogram(slot.phases[Results::Index(Phase::ReadLag)], readLag);
    // Half the hold, 40000 microseconds, is asked for, since part of the 80 ms may have passed
    // before the answer is written.
    EXPECT_GE(readLag.MaxUs(), static_cast<std::uint64_t>(kHeldMs / 2) * 1000);
    session.reset();
}

TEST_F(ControlSessionTest, BadResponsesCloseAndReportOnce)
{
    struct Case
    {
        const char* name;
        std::string response;
    };
    for (const Case& c :
         {Case{"refused", "HTTP/1.0 403 Forbidden\r\n\r\n"}, Case{"garbage", "garbage\r\n\r\n"},
          Case{"status 300", "HTTP/1.0 300 X\r\n\r\n"},
          Case{"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"},
          Case{"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
          Case{"huge message", "HTTP/1.0 204 No Content\r\n\r\n" + ControlBytes(6, "", 0x7FFFFFFF)}})
    {
        SCOPED_TRACE(c.name);
        CTestHandler handler;
        auto session = std::make_unique<CControlSession>(&handler);
        int server = m_listener.Accept();
        ASSERT_GE(server, 0);
        ReadRequest(server);
        ASSERT_TRUE(WriteAll(server, c.response));
        // Ends the stream after 3 of the 100 announced bytes; without it the session would wait
        // for the other 97. Only the sending side is shut, so the test can still see the session
        // close its end.
        if (std::string(c.name) == "cut short")
            ::shutdown(server, SHUT_WR);
        EXPECT_TRUE(WaitForEof(server)); // the session closed the connection
        ASSERT_TRUE(handler.m_closed.Wait(kWaitMs));
        session.reset();
        EXPECT_EQ(handler.m_nCloses, 1);
        EXPECT_EQ(handler.Pending(), 0u); // not even the huge message's header became a message
        CloseFd(server);
    }
}

TEST_F(ControlSessionTest, NoContentLengthKeepsTheConnectionForMessages)
{
    CTestHandler handler;
    auto session = std::make_unique<CControlSession>(&handler);
    int server = m_listener.Accept();
    ReadRequest(server);
    // Lower-case content-length is not the header: the body's bytes are the first control message.
    ASSERT_TRUE(WriteAll(server, "HTTP/1.0 200 OK\r\ncontent-length: 20\r\n\r\n" + ControlBytes(9, "", 0)));
    // The message is exactly 20 bytes, a header with length 0. Had the lower-case line counted as
    // the length, those bytes would have been taken as the list body and Next() would return null.
    auto message = handler.Next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetType(), 9u);
    EXPECT_FALSE(session->GetAppListReadyEvent().Wait(0));
    EXPECT_TRUE(session->GetApplications().empty());
    session.reset(); // closes without reporting
    EXPECT_TRUE(WaitForEof(server));
    EXPECT_EQ(handler.m_nCloses, 0);
    CloseFd(server);
}

// End to end against the real test server on a free loopback port.
class CAppServer
{
public:
    // Port 0 lets the system choose a free port, and the server prints the one it got. The result
    // is false if the process does not start or no usable port is read from its output.
    bool Start(const std::vector<QString>& extra, const std::string& statsFile)
    {
        QStringList arguments = {"--listen",   "127.0.0.1:0", "--stats", QString::fromStdString(statsFile),
                                 "--duration", "90"};
        for (const QString& a : extra)
            arguments << a;
        m_process.setProgram(ORVA_BIN_DIR "/orva-appserver");
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(kWaitMs))
            return false;
        QByteArray output;
        // Output can arrive in pieces, so reading goes on until a line end is there; otherwise the
        // port number could be cut.
        while (!output.contains('\n') && m_process.waitForReadyRead(kWaitMs))
            output += m_process.readAllStandardOutput();
        const int at = output.indexOf("listening 127.0.0.1:");
        if (at < 0)
            return false;
        // The searched text is 20 characters long, so the number starts at at + 20. Whatever
        // follows must be a number alone: toInt gives 0 for other text, and Start then fails.
        m_nPort = output.mid(at + 20).trimmed().toInt();
        return m_nPort > 0;
    }
    void Stop()
    {
        // May be called twice, by the test and by the destructor; the second call finds the
        // process ended. terminate asks it to exit, and kill follows only after kWaitMs.
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.terminate();
            if (!m_process.waitForFinished(kWaitMs))
                m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }
    ~CAppServer() { Stop(); }
    int Port() const { return m_nPort; }

private:
    QProcess m_process;
    int m_nPort = 0;
};

// A file that is absent or not valid JSON gives an empty object, so a poll that meets a
// half-written file just tries again.
QJsonObject ReadStats(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

std::vector<int> StatusTypes(const QJsonObject& stats)
{
    std::vector<int> types;
    for (const QJsonValue& status : stats.value("statuses").toArray())
        types.push_back(status.toObject().value("type").toInt());
    return types;
}

// The server rewrites its stats file every second while it runs, and drops what it has not read yet
// when it is stopped: wait until a snapshot taken after the commands went out shows the phone gone.
bool WaitForPhoneGone(const std::string& path, int commands)
{
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired())
    {
        const QJsonObject stats = ReadStats(path);
        // Zero connected phones is also true before the phone came, so the command count must be
        // reached as well. A missing key would read as 0, hence contains().
        if (stats.value("control_commands").toInt() >= commands && stats.contains("phones_connected") &&
            stats.value("phones_connected").toInt() == 0)
            return true;
        QThread::msleep(50);
    }
    return false;
}

TEST_F(ControlSessionTest, EndToEndWithTheAppServer)
{
    if (!std::filesystem::exists(ORVA_BIN_DIR "/orva-appserver"))
        GTEST_SKIP() << "orva-appserver is not built";
    CTempDir dir;
    // The temporary stream is closed at the end of this statement, so the server finds the whole
    // file. The second number in each line is the command type, 12 and then 6.
    std::ofstream(dir.File("scenario")) << "0 12 seconds=5\n0 6 number=5551234\n";
    CAppServer server;
    ASSERT_TRUE(
        server.Start({"--scenario", QString::fromStdString(dir.File("scenario"))}, dir.File("stats.json")));
    ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", server.Port()));

    CTestHandler handler;
    auto session = std::make_unique<CControlSession>(&handler);
    ASSERT_TRUE(session->GetAppListReadyEvent().Wait(kWaitMs));
    const auto apps = session->GetApplications();
    ASSERT_FALSE(apps.empty());
    for (const auto& app : apps)
    {
        EXPECT_FALSE(app->GetId().empty());
        EXPECT_FALSE(app->GetImage().isNull()) << app->GetId(); // the generated icons decode
    }
    std::vector<std::uint32_t> types;
    for (int i = 0; i < 2; ++i)
    {
        auto command = handler.Next();
        ASSERT_TRUE(command);
        types.push_back(command->GetType());
        command->SendStatus(0, command->GetType());
    }
    EXPECT_EQ(types, (std::vector<std::uint32_t>{12, 6}));
    // Statuses queued right before the session goes still leave, in order, before the close.
    session->SendEvent(17);
    session.reset();
    EXPECT_TRUE(WaitForPhoneGone(dir.File("stats.json"), 2));
    server.Stop();
    const QJsonObject stats = ReadStats(dir.File("stats.json"));
    EXPECT_EQ(stats.value("appconfig").toInt(), 1);
    // Answers carry the command's type as value 2; event 17 (value 2 = 0) is counted as an event.
    EXPECT_EQ(StatusTypes(stats), (std::vector<int>{12, 6})) << QJsonDocument(stats).toJson().toStdString();
    const QJsonArray events = stats.value("events").toArray();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toInt(), 17);
}

TEST_F(ControlSessionTest, EndToEndRefusalsOfTheAppServer)
{
    if (!std::filesystem::exists(ORVA_BIN_DIR "/orva-appserver"))
        GTEST_SKIP() << "orva-appserver is not built";
    CTempDir dir;
    CAppServer server;
    ASSERT_TRUE(server.Start({}, dir.File("stats.json")));
    ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", server.Port()));

    // Written before the session is created, so that its request is refused; the return to the
    // defaults further down comes before the second session for the same reason.
    WriteSettings("Password=wrong\n");
    CTestHandler refused;
    auto session = std::make_unique<CControlSession>(&refused);
    ASSERT_TRUE(refused.m_closed.Wait(kWaitMs));
    EXPECT_FALSE(session->GetAppListReadyEvent().Wait(0));
    session.reset();
    EXPECT_EQ(refused.m_nCloses, 1);

    // Garbage instead of a request: the server closes; a session that connects afterwards still works.
    int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(WriteAll(raw, "garbage garbage\r\n\r\n"));
    EXPECT_TRUE(WaitForEof(raw));
    CloseFd(raw);

    WriteSettings("");
    CTestHandler accepted;
    auto good = std::make_unique<CControlSession>(&accepted);
    EXPECT_TRUE(good->GetAppListReadyEvent().Wait(kWaitMs));
    good.reset();
    server.Stop();
    const QJsonObject stats = ReadStats(dir.File("stats.json"));
    // At least one, for the wrong password; whether the garbage connection counts too is left
    // open. The number of accepted requests is exact.
    EXPECT_GE(stats.value("appconfig_refused").toInt(), 1);
    EXPECT_EQ(stats.value("appconfig").toInt(), 1);
}
} // namespace
