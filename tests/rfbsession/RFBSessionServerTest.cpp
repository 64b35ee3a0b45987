// The screen session against real servers: orva-appserver with its own screens, and TigerVNC's Xvnc
// (an independent RFB server) relayed through orva-appserver --rfb-upstream.
#include "RfbTestSupport.h"

#include "plugin/control/ConnectionManager.h"
#include "plugin/rfb/RFBRectangle.h"
#include "plugin/rfb/RFBSession.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ORVA;
using namespace RfbTest;

namespace
{
const std::string kAppServer = std::string(ORVA_BIN_DIR) + "/orva-appserver";
const std::string kXvnc = "/usr/bin/Xvnc";
const std::string kXsetroot = "/usr/bin/xsetroot";

class CTestController : public IRFBSessionEventHandler
{
public:
    void OnSessionConnected(int) override
    {
        ++m_nConnected;
        RFBPixelFormat f = Format16LE();
        f.nBigEndian = 1;
        m_pSession->SetPixelFormat(f);
        m_pSession->SetEncodings({0, 5});
        m_pSession->SendUpdateRequest(0, 0, 240, 255, false);
    }
    void OnFrameUpdated(int) override
    {
        ++m_nUpdates;
        m_pSession->GetFrame(m_lastFrame);
    }
    void OnSessionClosed(int) override { ++m_nClosed; }

    CRFBSession* m_pSession = nullptr;
    int m_nConnected = 0, m_nUpdates = 0, m_nClosed = 0;
    RFBRectangle m_lastFrame;
};

QJsonObject ReadStats(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return QJsonDocument::fromJson(QByteArray::fromStdString(text.str())).object();
}

// Whether every 16-bit pixel of the frame has these two bytes (as they came from the wire).
bool FrameIsAll(const RFBRectangle& frame, std::uint8_t first, std::uint8_t second)
{
    if (frame.m_Pixels.empty() || frame.m_Pixels.size() != frame.PixelCount() * 2)
        return false;
    for (std::size_t i = 0; i < frame.m_Pixels.size(); i += 2)
        if (frame.m_Pixels[i] != first || frame.m_Pixels[i + 1] != second)
            return false;
    return true;
}
} // namespace

class RFBSessionServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::access(kAppServer.c_str(), X_OK) != 0)
            GTEST_SKIP() << kAppServer << " is not built";
        WriteSettings("UserName=tester\nPassword=secret\nSetType=3815\n");
        m_dir = std::filesystem::temp_directory_path() / ("orva-rfbserver-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override
    {
        m_pSession.reset();
        if (m_managerId != 0)
            DestroyConnectionManager(m_managerId);
        m_appServer.Stop();
        std::error_code error;
        std::filesystem::remove_all(m_dir, error);
    }
    // Starts orva-appserver with these extra options and opens a session to it.
    void StartAndOpen(std::vector<std::string> options)
    {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--stats",    Stats(),
                                         "--user",   "tester",      "--password", "secret"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(m_appServer.Start(kAppServer, args, (m_dir / "appserver.log").string()));
        const std::string line = m_appServer.ReadLine();
        const std::string prefix = "listening 127.0.0.1:";
        ASSERT_TRUE(line.starts_with(prefix)) << "orva-appserver said: " << line;
        m_managerId = CreateConnectionManager();
        ASSERT_TRUE(
            GetConnectionManager()->SetServerAddress("127.0.0.1", std::stoi(line.substr(prefix.size()))));
        m_pSession = std::make_unique<CRFBSession>(0, &m_controller, "phonebook");
        m_controller.m_pSession = m_pSession.get();
        ASSERT_TRUE(m_pSession->GetConnectedEvent().Wait(kWaitMs)) << "APPCONNECT not accepted";
        ASSERT_TRUE(WaitUntil([&] { return m_controller.m_nConnected == 1; })) << "no ServerInit";
    }
    std::string Stats() const { return (m_dir / "stats.json").string(); }

    std::filesystem::path m_dir;
    CChild m_appServer;
    ConnectionManagerId m_managerId = 0;
    CTestController m_controller;
    std::unique_ptr<CRFBSession> m_pSession;
};

// Every handled update brings exactly one incremental request: once this thread stops handling
// them, the server has seen the first request plus one per handled update, and no more.
TEST_F(RFBSessionServerTest, OneRequestPerUpdateAgainstTheAppServer)
{
    ASSERT_NO_FATAL_FAILURE(StartAndOpen({"--rfb-version", "3.8", "--fps", "20"}));
    ASSERT_TRUE(WaitUntil([&] { return m_controller.m_nUpdates >= 3; }));
    const int handled = m_controller.m_nUpdates;
    // The frame holds raw pixels in the format of ServerInit, which the display conversion takes.
    std::vector<std::uint8_t> pixels = m_controller.m_lastFrame.m_Pixels;
    EXPECT_FALSE(pixels.empty());
    EXPECT_EQ(m_controller.m_lastFrame.m_PixelFormat.nBitsPerPixel, 16);
    EXPECT_TRUE(ConvertPixels(m_controller.m_lastFrame.m_PixelFormat, 32, pixels));

    // No events served from here on: no further request can be sent.
    QJsonObject stats;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    do
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the file is rewritten every second
        stats = ReadStats(Stats());
    } while (stats.value("update_requests").toInt() < handled + 1 &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(stats.value("update_requests").toInt(), handled + 1);
    EXPECT_GE(stats.value("appconnect").toInt(), 1);
    EXPECT_EQ(stats.value("rfb_ready").toInt(), 1);
    EXPECT_GE(stats.value("updates_sent").toInt(), handled);
    EXPECT_LE(stats.value("updates_sent").toInt(), handled + 1);
    EXPECT_EQ(m_controller.m_nClosed, 0);
}

// TigerVNC's Xvnc offers 3.8, accepts 3.3, sends a 16-bit little-endian ServerInit and honours
// SetPixelFormat: the frame must hold exactly what it drew, in the big-endian pixels asked for.
TEST_F(RFBSessionServerTest, DecodesWhatXvncDrew)
{
    if (::access(kXvnc.c_str(), X_OK) != 0 || ::access(kXsetroot.c_str(), X_OK) != 0)
        GTEST_SKIP() << "Xvnc or xsetroot is not installed";
    int display = -1;
    for (int n = 47; n < 200 && display < 0; ++n)
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            display = n;
    ASSERT_GE(display, 0);
    const std::string name = ":" + std::to_string(display);
    const int port = FreePort();
    CChild xvnc;
    ASSERT_TRUE(xvnc.Start(kXvnc,
                           {name, "-geometry", "240x255", "-depth", "16", "-SecurityTypes", "None",
                            "-localhost", "-rfbport", std::to_string(port), "-nolisten", "tcp"},
                           (m_dir / "xvnc.log").string()));
    // Ready once X clients get through; xsetroot fails until then.
    auto paint = [&](const char* colour)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            CChild xsetroot;
            if (xsetroot.Start(kXsetroot, {"-display", name, "-solid", colour}) && xsetroot.Wait() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(paint("red")) << "Xvnc did not come up on " << name;

    ASSERT_NO_FATAL_FAILURE(StartAndOpen({"--rfb-upstream", "127.0.0.1:" + std::to_string(port)}));
    // Red in 5-6-5, most significant byte first.
    ASSERT_TRUE(WaitUntil([&] { return FrameIsAll(m_controller.m_lastFrame, 0xF8, 0x00); }))
        << "frame " << m_controller.m_lastFrame.m_nWidth << "x" << m_controller.m_lastFrame.m_nHeight;
    const RFBRectangle& frame = m_controller.m_lastFrame;
    EXPECT_EQ(frame.m_nWidth, 240);
    EXPECT_EQ(frame.m_nHeight, 255);
    EXPECT_EQ(frame.m_PixelFormat.nBigEndian, 0) << "decoded in the format of ServerInit";
    std::vector<std::uint8_t> pixels = frame.m_Pixels;
    ASSERT_TRUE(ConvertPixels(frame.m_PixelFormat, 32, pixels));
    ASSERT_GE(pixels.size(), 4u);
    EXPECT_EQ(pixels[0], 0x00); // blue
    EXPECT_EQ(pixels[1], 0x00); // green
    EXPECT_GE(pixels[2], 0xF8); // red

    // A later drawing arrives through the incremental requests.
    ASSERT_TRUE(paint("blue"));
    EXPECT_TRUE(WaitUntil([&] { return FrameIsAll(m_controller.m_lastFrame, 0x00, 0x1F); }));
    m_pSession.reset();
    m_appServer.Stop();
    xvnc.Stop();
}
