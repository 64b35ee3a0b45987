// The control connection against a scripted hostile server on loopback: a flood of control messages
// while the UI thread waits for the list, and an application list of huge icons and of more
// records than any phone has.
#include "FaultTestSupport.h"

#include "platform/App.h"
#include "platform/MessageBox.h"
#include "plugin/control/AppData.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/ControlSession.h"
#include "plugin/core/ORVAPlugin.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>

using namespace ORVA;
using namespace faulttest;

namespace
{
constexpr std::uint32_t kLoopback = 0x7F000001;

// A handler that, like the UI thread waiting for the list, carries out nothing: it keeps every message.
class CHoldingHandler : public IControlSessionEventHandler
{
public:
    void OnControlSessionClosed() override { ++m_nClosed; }
    void OnControlValue1(int) override {}
    void OnControlValue2(int) override {}
    void OnControlMessage(std::unique_ptr<CControlMessage> message) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held.push_back(std::move(message));
    }
    std::size_t Held()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_held.size();
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held.clear();
    }

    std::atomic<int> m_nClosed{0};
    std::mutex m_lock;
    std::vector<std::unique_ptr<CControlMessage>> m_held;
};

// "HTTP/1.0 200 OK" without Content-Length, then zeros: read as 20-byte messages, one after another.
void FloodWithZeros(int fd, std::size_t bytes)
{
    if (ReadHeader(fd).empty() || !WriteAll(fd, std::string("HTTP/1.0 200 OK\r\n\r\n")))
        return;
    const Bytes zeros(64 * 1024, 0);
    for (std::size_t sent = 0; sent < bytes; sent += zeros.size())
        if (!WriteAll(fd, zeros))
            return;
    WaitForEof(fd, 5000);
}

class ControlFaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteSettings("UserName=tester\nPassword=secret\nSetType=3815\nDefaultApp=1\n");
        platform::SetHeadless(true);
        platform::SetScriptedMessageBoxAnswer(IDOK);
    }
};

// The messages waiting for the UI thread are bounded in count and bytes. Before, 64 MiB of
// zeros became 3.3 million messages held (RSS grew without end); now the connection is closed at
// the bound with one line, and memory stays within 32 MiB of where it was.
TEST_F(ControlFaultsTest, MessagesWaitingForTheUiThreadAreBounded)
{
    CLogCapture log;
    CScriptedServer server;
    server.Run([](int fd, int) { FloodWithZeros(fd, 64 * 1024 * 1024); });
    const ConnectionManagerId manager = CreateConnectionManager();
    ASSERT_TRUE(GetConnectionManager()->SetServerAddress("127.0.0.1", server.Port()));
    CHoldingHandler handler;
    const std::uint64_t before = ResidentBytes();
    std::uint64_t peak = before;
    {
        CControlSession session(&handler);
        EXPECT_TRUE(WaitUntil(
            [&]
            {
                peak = std::max(peak, ResidentBytes());
                return handler.m_nClosed > 0;
            },
            60000));
        EXPECT_EQ(handler.Held(), kMaxWaitingMessages);
        EXPECT_EQ(session.GetWaitingMessages(), kMaxWaitingMessages);
        // Carried out (destroyed) messages no longer count.
        handler.Release();
        EXPECT_EQ(session.GetWaitingMessages(), 0u);
        EXPECT_EQ(session.GetWaitingMessageBytes(), 0u);
    }
    DestroyConnectionManager(manager);
    EXPECT_LT(peak - before, 32ull * 1024 * 1024)
        << "resident memory grew by " << (peak - before) / (1024 * 1024) << " MiB";
    EXPECT_EQ(log.Matching("wait for the UI thread").size(), 1u) << log.All();
}

// End to end: the controller waiting for the list sees the connection closed at the bound, goes
// on (the list is empty) and reconnects as after any loss.
TEST_F(ControlFaultsTest, ControllerFloodedWhileWaitingForTheListReconnects)
{
    CLogCapture log;
    CScriptedServer server;
    server.Run([](int fd, int) { FloodWithZeros(fd, 16 * 1024 * 1024); });
    auto plugin = std::make_unique<CORVAPlugin>();
    const std::uint64_t before = ResidentBytes();
    EXPECT_EQ(plugin->Connect(kLoopback, server.Port(), nullptr), 0);
    EXPECT_TRUE(WaitUntil([&] { return plugin->IsTimerRunning(kReconnectTimer); }));
    EXPECT_LT(ResidentBytes() - before, 32ull * 1024 * 1024);
    EXPECT_EQ(log.Matching("wait for the UI thread").size(), 1u) << log.All();
    EXPECT_EQ(log.Matching("control connection lost").size(), 1u) << log.All();
    plugin.reset();
}

// An APPCONFIG record: seven "$"-ended fields, then the icon bytes.
Bytes Record(const std::string& id, const Bytes& icon)
{
    const std::string fields = id + "$" + id + "$a$b$1$0$" + std::to_string(icon.size()) + "$";
    Bytes out(fields.begin(), fields.end());
    out.insert(out.end(), icon.begin(), icon.end());
    return out;
}

Bytes Png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

class CListHandler : public IControlSessionEventHandler
{
public:
    void OnControlSessionClosed() override {}
    void OnControlValue1(int) override {}
    void OnControlValue2(int) override {}
    void OnControlMessage(std::unique_ptr<CControlMessage>) override {}
};

// Ten 5000 x 5000 PNG icons (a few hundred KB on the wire) were decoded at full size, 1 GB.
// Their headers are read first now: the applications stay, without an image, with one line; a
// 256 x 256 icon is still decoded.
TEST_F(ControlFaultsTest, IconsOverTheBoundAreNotDecoded)
{
    CLogCapture log;
    const Bytes huge = Png(5000, 5000);
    Bytes body;
    for (int i = 0; i < 10; ++i)
    {
        const Bytes record = Record("big" + std::to_string(i), huge);
        body.insert(body.end(), record.begin(), record.end());
    }
    const Bytes fits = Record("fits", Png(256, 256));
    body.insert(body.end(), fits.begin(), fits.end());
    CListHandler handler;
    const std::uint64_t before = ResidentBytes();
    CControlSession session(&handler);
    session.ParseApplications(body);
    const std::uint64_t after = ResidentBytes();
    const std::vector<AppDataPtr> apps = session.GetApplications();
    ASSERT_EQ(apps.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(apps[i]->GetImage().isNull()) << i;
    EXPECT_EQ(apps[10]->GetImage().size(), QSize(256, 256));
    EXPECT_LT(after - before, 64ull * 1024 * 1024)
        << "resident memory grew by " << (after - before) / (1024 * 1024) << " MiB";
    const std::vector<std::string> lines = log.Matching("application list:");
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_NE(lines[0].find("10 icons larger than 256 x 256"), std::string::npos) << lines[0];
}

// 16 MiB of minimal records gave 1.4 million entries (380 MB). At most kMaxApplications are
// kept; the rest is read past with one line.
TEST_F(ControlFaultsTest, ApplicationsBeyondTheBoundAreDropped)
{
    CLogCapture log;
    const Bytes one = Record("a", {});
    Bytes body;
    body.reserve(16 * 1024 * 1024);
    while (body.size() + one.size() <= 16 * 1024 * 1024)
        body.insert(body.end(), one.begin(), one.end());
    const std::size_t records = body.size() / one.size();
    CListHandler handler;
    // Read once before the measure, so a sanitizer's shadow of the body (four times its size under
    // ThreadSanitizer) is resident already and only what the parse keeps is counted.
    const volatile std::uint64_t touched = std::accumulate(body.begin(), body.end(), std::uint64_t{0});
    (void)touched;
    const std::uint64_t before = ResidentBytes();
    CControlSession session(&handler);
    session.ParseApplications(body);
    EXPECT_LT(ResidentBytes() - before, 32ull * 1024 * 1024);
    EXPECT_EQ(session.GetApplications().size(), kMaxApplications);
    const std::vector<std::string> lines = log.Matching("application list:");
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_NE(lines[0].find(std::to_string(records - kMaxApplications) + " applications beyond"),
              std::string::npos)
        << lines[0];
}
} // namespace
