// What a phone records about itself: real `orva --headless` hosts against loopback peers, each
// writing into a slot of a results area this test makes (as the tester does), and the host's log.
#include "tests/phone/PhoneTestSupport.h"

#include "appserver/AppCatalog.h"
#include "common/results/ResultsArea.h"
#include "tests/support/Peer.h"

#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace phonetest;
using namespace Results;

namespace
{
std::uint64_t Samples(const PhoneSlot& slot, Phase phase)
{
    return slot.phases[Index(phase)].count.load();
}

PhoneState StateOf(const PhoneSlot& slot)
{
    return static_cast<PhoneState>(slot.state.load());
}

class PhoneResultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_area = CResultsArea::Create(3);
        ASSERT_TRUE(m_area);
    }
    // A host in slot kPhone of the area, as the tester starts it.
    bool StartPhone(int port, const std::map<std::string, std::string>& keys)
    {
        const QString settings = WriteSettings(m_dir.filePath("settings.ini"), port, keys);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kAreaVariable, QString::fromStdString(m_area->GetName()));
        environment.insert(kPhoneVariable, QString::number(kPhone));
        m_host.SetEnvironment(environment);
        return StartHost(m_host, settings);
    }
    const PhoneSlot& Slot() const { return m_area->Slot(kPhone - 1); }
    // The one failure the phone recorded first, once it has one.
    const FailureRecord* FirstFailure()
    {
        if (!WaitUntil([&] { return Slot().failures[0].status.load() == FailureRecord::kReady; }))
            return nullptr;
        return &Slot().failures[0];
    }

    const FailureRecord* Find(Phase phase, Cause cause) const
    {
        for (const FailureRecord& record : Slot().failures)
            if (record.status.load() == FailureRecord::kReady && static_cast<Phase>(record.phase) == phase &&
                static_cast<Cause>(record.cause) == cause)
                return &record;
        return nullptr;
    }

    static constexpr int kPhone = 2;
    QTemporaryDir m_dir;
    std::unique_ptr<CResultsArea> m_area;
    CChild m_host;
};

// Nothing listens: one connect_refused in control_connect with the errno text, the phone failed; and
// every line of the host's log starts with the time and the phone's index, without the offscreen
// platform's warnings.
TEST_F(PhoneResultsTest, NothingListeningIsOneRefusedConnectAndTheLogSaysWhenAndWhichPhone)
{
    ASSERT_TRUE(StartPhone(ORVA::Testing::FreePort(), {{"DefaultApp", "1"}}));
    const FailureRecord* failure = FirstFailure();
    ASSERT_NE(failure, nullptr) << m_host.Output().toStdString();
    EXPECT_EQ(static_cast<Phase>(failure->phase), Phase::ControlConnect);
    EXPECT_EQ(static_cast<Cause>(failure->cause), Cause::ConnectRefused);
    EXPECT_STREQ(failure->example, "Connection refused");
    ASSERT_TRUE(m_host.WaitForOutput("Connect returned 0"));
    EXPECT_EQ(failure->count.load(), 1u) << "the next attempt comes 15 s later";
    EXPECT_EQ(Slot().failureTotal.load(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return StateOf(Slot()) == PhoneState::Reconnecting; }))
        << "waiting for its next attempt, not failed for good: " << NameOf(StateOf(Slot()));
    EXPECT_EQ(Samples(Slot(), Phase::ControlConnect), 0u) << "a failed attempt is no sample";
    EXPECT_EQ(Slot().pid.load(), m_host.Process().processId());

    m_host.Stop();
    const QStringList lines = m_host.Output().split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3);
    const QRegularExpression prefix(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} phone %1 orva\\[\\d+\\]: ")
            .arg(kPhone));
    for (const QString& line : lines)
        EXPECT_TRUE(prefix.match(line).hasMatch()) << line.toStdString();
    EXPECT_EQ(m_host.Output().count("control connection failed: Connection refused"), 1)
        << m_host.Output().toStdString();
}

// The server refuses APPCONFIG with 403: http_403 in appconfig, the status line kept as the example.
TEST_F(PhoneResultsTest, RefusedAppConfigKeepsItsStatusAndStatusLine)
{
    CServer server(m_dir.path());
    ASSERT_TRUE(server.Start("server", {}, {"--user", "somebody", "--password", "else"}));
    ASSERT_TRUE(StartPhone(server.Port(), {{"DefaultApp", "1"}}));
    const FailureRecord* failure = FirstFailure();
    ASSERT_NE(failure, nullptr) << m_host.Output().toStdString();
    EXPECT_EQ(static_cast<Phase>(failure->phase), Phase::AppConfig);
    EXPECT_EQ(CauseName({static_cast<Cause>(failure->cause), failure->httpStatus}), "http_403");
    EXPECT_STREQ(failure->example, "HTTP/1.0 403 Forbidden");
    ASSERT_TRUE(m_host.WaitForOutput("Connect returned 0"));
    EXPECT_EQ(Slot().failureTotal.load(), 1u) << "the ended wait for the list is no second failure";
    EXPECT_EQ(Samples(Slot(), Phase::ControlConnect), 1u);
    EXPECT_EQ(Samples(Slot(), Phase::AppConfig), 0u);
    EXPECT_TRUE(WaitUntil([&] { return StateOf(Slot()) == PhoneState::Reconnecting; }))
        << NameOf(StateOf(Slot()));
    EXPECT_TRUE(m_host.Output().contains("APPCONFIG refused: HTTP/1.0 403 Forbidden"))
        << m_host.Output().toStdString();
}

// A good run: every phase up to the picture has its sample, the updates keep coming, the milestones
// follow each other in order and the phone shows its screen.
TEST_F(PhoneResultsTest, AGoodRunTimesEveryPhaseAndEndsShown)
{
    CServer server(m_dir.path());
    ASSERT_TRUE(server.Start("server", {}, {"--fps", "10"}));
    ASSERT_TRUE(StartPhone(server.Port(), {{"DefaultApp", "1"}}));
    ASSERT_TRUE(WaitUntil([&] { return Samples(Slot(), Phase::Update) >= 3; }))
        << m_host.Output().toStdString();
    for (Phase phase : {Phase::ControlConnect, Phase::AppConfig, Phase::ScreenConnect, Phase::FirstFrame,
                        Phase::ConnectToScreen})
        EXPECT_EQ(Samples(Slot(), phase), 1u) << NameOf(phase);
    EXPECT_EQ(Samples(Slot(), Phase::Release), 0u) << "started without one-time connection";
    EXPECT_EQ(StateOf(Slot()), PhoneState::Shown);
    EXPECT_EQ(Slot().failureTotal.load(), 0u);

    std::int64_t previous = 0;
    for (Milestone m : {Milestone::Started, Milestone::ControlRequested, Milestone::ControlConnected,
                        Milestone::AppConfigSent, Milestone::ListReceived, Milestone::ScreenRequested,
                        Milestone::AppConnectSent, Milestone::HandshakeDone, Milestone::FirstPicture})
    {
        const std::int64_t at = Slot().firstNs[Index(m)].load();
        EXPECT_GE(at, previous) << NameOf(m);
        EXPECT_NE(at, 0) << NameOf(m);
        previous = at;
    }
    EXPECT_EQ(Slot().firstNs[Index(Milestone::Released)].load(), 0);
    // connect_to_screen spans the phases before it.
    const SlotHistogram& whole = Slot().phases[Index(Phase::ConnectToScreen)];
    const SlotHistogram& appconfig = Slot().phases[Index(Phase::AppConfig)];
    EXPECT_GE(whole.maxUs.load(), appconfig.maxUs.load());

    // The server goes away: the control connection is lost after it was established.
    server.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Find(Phase::ControlConnect, Cause::Lost) != nullptr; }))
        << m_host.Output().toStdString();
    EXPECT_STREQ(Find(Phase::ControlConnect, Cause::Lost)->example, "control connection lost");
    EXPECT_TRUE(WaitUntil([&] { return StateOf(Slot()) == PhoneState::Reconnecting; }))
        << NameOf(StateOf(Slot()));
}

// Answers APPCONFIG with the test server's application list, then takes the screen connection and
// never answers its APPCONNECT; holds both until destroyed.
class CSilentScreenServer
{
public:
    CSilentScreenServer() : m_nPort(m_listener.Port())
    {
        m_catalog.LoadBuiltIn();
        m_thread = std::thread([this] { Run(); });
    }
    ~CSilentScreenServer()
    {
        m_bStop = true;
        m_thread.join();
        for (int fd : m_accepted)
            ::close(fd);
    }
    int Port() const { return m_nPort; }

private:
    int AcceptWithin(int ms)
    {
        pollfd fd{m_listener.Fd(), POLLIN, 0};
        for (int waited = 0; waited < ms && !m_bStop; waited += 50)
            if (::poll(&fd, 1, 50) == 1)
                return ::accept(m_listener.Fd(), nullptr, nullptr);
        return -1;
    }
    static bool ReadHeader(int fd)
    {
        std::string header;
        char c = 0;
        while (!header.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
            header.push_back(c);
        return header.ends_with("\r\n\r\n");
    }
    void Run()
    {
        const int control = AcceptWithin(kWaitMs);
        if (control < 0)
            return;
        m_accepted.push_back(control);
        if (!ReadHeader(control))
            return;
        const std::vector<std::uint8_t>& body = m_catalog.Body();
        std::string response =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        response.append(body.begin(), body.end());
        if (::send(control, response.data(), response.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(response.size()))
            return;
        const int screen = AcceptWithin(kWaitMs);
        if (screen >= 0)
            m_accepted.push_back(screen); // read nothing, answer nothing
        while (!m_bStop)
            QThread::msleep(50);
    }

    ORVA::Testing::CListener m_listener;
    int m_nPort = 0;
    AppServer::CAppCatalog m_catalog;
    std::vector<int> m_accepted; // the server thread's until it ends
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The screen never answers: one screen_timeout after the 5 s wait, nothing else failed, the connected
// phone is failed, and the window opens without a picture.
TEST_F(PhoneResultsTest, AScreenThatNeverAnswersIsOneScreenTimeout)
{
    CSilentScreenServer server;
    ASSERT_TRUE(StartPhone(server.Port(), {{"DefaultApp", "1"}}));
    ASSERT_TRUE(m_host.WaitForOutput("Connect returned 1")) << m_host.Output().toStdString();
    const FailureRecord* timeout = Find(Phase::ScreenConnect, Cause::ScreenTimeout);
    ASSERT_NE(timeout, nullptr) << m_host.Output().toStdString();
    EXPECT_STREQ(timeout->example, "not connected within 5 s");
    EXPECT_EQ(Slot().failureTotal.load(), 1u);
    EXPECT_EQ(Samples(Slot(), Phase::AppConfig), 1u);
    EXPECT_EQ(Samples(Slot(), Phase::ScreenConnect), 0u);
    EXPECT_EQ(StateOf(Slot()), PhoneState::Failed);
    EXPECT_NE(Slot().firstNs[Index(Milestone::AppConnectSent)].load(), 0);
}

// `orva --results F.json`, started by hand: the host records into an area of its own and writes the
// phone's summary when it ends.
class HostResultsTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    bool Start(int port)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(kAreaVariable); // as by hand, whatever ran this test
        environment.remove(kPhoneVariable);
        m_host.SetEnvironment(environment);
        const QString settings = WriteSettings(m_dir.filePath("settings.ini"), port, {{"DefaultApp", "1"}});
        return StartHost(m_host, settings, {"--results", Summary()});
    }
    QString Summary() const { return m_dir.filePath("phone.json"); }
    QJsonObject ReadSummary() const
    {
        QFile file(Summary());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    static qint64 Count(const QJsonObject& summary, const char* phase)
    {
        return summary.value("phases")
            .toObject()
            .value(QLatin1String(phase))
            .toObject()
            .value("count")
            .toInteger();
    }

    QTemporaryDir m_dir;
    CChild m_host;
};

TEST_F(HostResultsTest, AGoodRunEndedBySigtermWritesThePhonesPhasesAndState)
{
    CServer server(m_dir.path());
    ASSERT_TRUE(server.Start("server", {}, {"--fps", "10"}));
    ASSERT_TRUE(Start(server.Port()));
    ASSERT_TRUE(m_host.WaitForOutput("Connect returned 1")) << m_host.Output().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return server.Count("updates_sent") >= 4; }));
    m_host.Stop();
    EXPECT_EQ(m_host.Process().exitCode(), 143);
    const QJsonObject summary = ReadSummary();
    ASSERT_FALSE(summary.isEmpty()) << m_host.Output().toStdString();
    for (const char* phase :
         {"control_connect", "appconfig", "screen_connect", "first_frame", "connect_to_screen"})
        EXPECT_EQ(Count(summary, phase), 1) << phase;
    EXPECT_GE(Count(summary, "update"), 1);
    EXPECT_EQ(Count(summary, "release"), 0);
    EXPECT_EQ(summary.value("phones").toObject().value("states").toObject().value("shown").toInt(), 1);
    EXPECT_EQ(summary.value("exit_code").toInt(), 143);
    EXPECT_EQ(summary.value("run").toObject().value("server").toString(),
              QString("127.0.0.1:%1").arg(server.Port()));
    // The host made the phone number 1, and says so in its log.
    EXPECT_TRUE(m_host.Output().contains(QRegularExpression(" phone 1 orva\\[\\d+\\]: results written to ")))
        << m_host.Output().toStdString();
}

// A server that takes the connection and never answers: the host is inside Connect, waiting for the
// list, and SIGTERM still ends it at once with its summary.
TEST_F(HostResultsTest, SigtermWhileConnectWaitsStillWritesTheSummary)
{
    ORVA::Testing::CListener listener; // never accepts: the phone's connect completes, nothing answers
    const int port = listener.Port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(Start(port));
    ASSERT_TRUE(WaitUntil([&] { return m_host.Output().contains("connecting to"); }));
    QThread::msleep(500); // into the wait for the list
    EXPECT_FALSE(m_host.Output().contains("Connect returned"));
    QElapsedTimer ending;
    ending.start();
    m_host.Stop();
    EXPECT_LT(ending.elapsed(), 20000) << "not the 30 s wait for the list";
    EXPECT_EQ(m_host.Process().exitCode(), 143);
    EXPECT_TRUE(m_host.Output().contains("ending on SIGTERM while connecting"))
        << m_host.Output().toStdString();
    const QJsonObject summary = ReadSummary();
    ASSERT_FALSE(summary.isEmpty()) << m_host.Output().toStdString();
    EXPECT_EQ(Count(summary, "control_connect"), 1);
    EXPECT_EQ(Count(summary, "appconfig"), 0);
    EXPECT_EQ(summary.value("phones").toObject().value("states").toObject().value("list").toInt(), 1);
    EXPECT_TRUE(summary.value("failures").toArray().isEmpty());
}

TEST_F(HostResultsTest, AFolderThatCannotBeWrittenIsAClearErrorBeforeAnythingStarts)
{
    CChild host;
    const QString settings = WriteSettings(m_dir.filePath("settings.ini"), 1, {});
    ASSERT_TRUE(StartHost(host, settings, {"--results", m_dir.filePath("missing/phone.json")}));
    ASSERT_TRUE(host.Process().waitForFinished(kWaitMs));
    EXPECT_EQ(host.Process().exitCode(), 4);
    EXPECT_TRUE(host.Output().contains("cannot write into")) << host.Output().toStdString();
    EXPECT_FALSE(host.Output().contains("loaded ")) << "nothing was started";
}
} // namespace
