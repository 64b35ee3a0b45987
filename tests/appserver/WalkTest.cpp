// Walking the test server's applications by key and click, as a scripted user does: every screen is
// compared with the server's own drawing of the view it should be in, and a dial arrives on the
// phone's control connection. Then --key-delay: the answer leaves no sooner, and the stats file says so.
#include "RfbClient.h"
#include "appserver/AppCatalog.h"
#include "appserver/PixelEncoding.h"
#include "appserver/ScreenCache.h"
#include "plugin/base/ControlWire.h"
#include "tests/support/QtLoop.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>

using namespace AppServerTest;
using AppServer::EView;
using AppServer::SCREEN_VIEW;

namespace
{
const std::vector<std::string> kArgs = {"--user", "tester", "--password", "s3cret"};
// The hardware id AppConfigRequest sends, so the screen and the control connection are one phone's.
const std::string kPhoneId = "30393132353030303000";
constexpr const char* kFirmware = "3908K2R"; // the raw-pixel model, 240 x 255

constexpr std::uint32_t kUp = 0xFF52, kDown = 0xFF54, kReturn = 0xFF0D, kEscape = 0xFF1B, kF1 = 0xFFBE,
                        kF2 = 0xFFBF, kKp0 = 0xFFB0;

class WalkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ORVA::Testing::EnsureQtApp(); // fonts for the reference drawings
        m_catalog.LoadBuiltIn();
    }

    // The server's drawing of a view as the pixel values the client decodes, above the bottom bar
    // (which holds the clock).
    std::vector<std::uint32_t> Expected(const std::string& app, SCREEN_VIEW view) const
    {
        const QImage image = AppServer::CScreenCache::Render(*m_catalog.Find(app), m_model, view, 0);
        const int rows = AppServer::MenuGeometry(m_model).nClockTop;
        return AppServer::TrueColourBlock(image, 0, 0, m_model.nWidth, rows,
                                          ORVA::RFBPixelFormat::Rgb565(true))
            .values;
    }
    std::vector<std::uint32_t> Shown(const CRfbClient& rfb) const
    {
        const auto& pixels = rfb.Frame().pixels;
        const auto rows = static_cast<std::size_t>(AppServer::MenuGeometry(m_model).nClockTop);
        return {pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(rows * m_model.nWidth)};
    }
    // What the phone does after each key: a full request, then the update that answers it.
    bool PressAndRead(CRfbClient& rfb, std::uint32_t keysym)
    {
        rfb.Press(keysym);
        rfb.Request(false);
        return rfb.ReadUpdate(2, true);
    }

    // The server with the test's credentials, a stats file and these options.
    bool StartServer(std::vector<std::string> options)
    {
        options.insert(options.end(), kArgs.begin(), kArgs.end());
        options.insert(options.end(), {"--stats", m_strStats});
        const bool started = m_server.Start(options);
        EXPECT_TRUE(started) << m_server.Output();
        return started;
    }

    CServerProcess m_server;
    const std::string m_strStats = TempPath("stats.json");
    AppServer::CAppCatalog m_catalog;
    const AppServer::SCREEN_MODEL m_model = AppServer::ModelForFirmware(kFirmware);
};

// The control connection of the phone, its application list read; the next message it gets.
bool OpenControl(CClient& control, std::uint16_t port)
{
    if (!control.Connect(port) || !control.SendAll(AppConfigRequest("tester", "s3cret")))
        return false;
    auto header = control.ReceiveHeader();
    if (!header || header->find("Content-Length: ") == std::string::npos)
        return false;
    return control.Receive(std::stoul(header->substr(header->find("Content-Length: ") + 16))).has_value();
}

std::optional<std::pair<ORVA::CONTROL_MESSAGE_HEADER, std::string>> ReadControl(CClient& control)
{
    auto head = control.Receive(ORVA::kControlHeaderSize);
    if (!head)
        return std::nullopt;
    auto header = ORVA::CONTROL_MESSAGE_HEADER::FromWire(head->data());
    auto payload = control.Receive(header.nLength);
    if (!payload)
        return std::nullopt;
    return std::make_pair(header, std::string(payload->begin(), payload->end()));
}
} // namespace

TEST_F(WalkTest, PhonebookEntriesOpenReturnJumpAndDial)
{
    ASSERT_TRUE(StartServer({"--fps", "10"}));
    CClient control;
    ASSERT_TRUE(OpenControl(control, m_server.Port()));
    CRfbClient rfb;
    ASSERT_TRUE(rfb.Open(m_server.Port(), "phonebook", kFirmware, kPhoneId));
    rfb.SendConnectedSequence({0});
    ASSERT_TRUE(rfb.ReadUpdate(2, true));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 0}));

    // Down, Down, Return: the third entry's own screen, not the list and not another entry.
    ASSERT_TRUE(PressAndRead(rfb, kDown));
    ASSERT_TRUE(PressAndRead(rfb, kDown));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 2}));
    ASSERT_TRUE(PressAndRead(rfb, kReturn));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::Item, 2}));
    EXPECT_NE(Shown(rfb), Expected("phonebook", {EView::Item, 3}));
    EXPECT_NE(Shown(rfb), Expected("phonebook", {EView::List, 2}));

    // Back by Escape and by the Back soft key: the list with the entry still highlighted.
    ASSERT_TRUE(PressAndRead(rfb, kEscape));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 2}));
    ASSERT_TRUE(PressAndRead(rfb, kReturn));
    ASSERT_TRUE(PressAndRead(rfb, kF2));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 2}));

    // A digit jumps; the list wraps at its ends; the second page shows entries 7 to 9.
    ASSERT_TRUE(PressAndRead(rfb, kKp0 + 5));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 4}));
    ASSERT_TRUE(PressAndRead(rfb, '1'));
    ASSERT_TRUE(PressAndRead(rfb, kUp));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 8}));
    EXPECT_NE(Shown(rfb), Expected("phonebook", {EView::List, 2}));

    // Dial on the fifth entry, by Return and by the Dial soft key: its number on the control connection
    // each time, and the entry's screen says it is calling.
    ASSERT_TRUE(PressAndRead(rfb, kKp0 + 5));
    ASSERT_TRUE(PressAndRead(rfb, kReturn));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::Item, 4}));
    for (std::uint32_t key : {kReturn, kF1})
    {
        ASSERT_TRUE(PressAndRead(rfb, key));
        auto dial = ReadControl(control);
        ASSERT_TRUE(dial);
        EXPECT_EQ(dial->first.nType, ORVA::kControlTypeDial);
        EXPECT_EQ(dial->second, std::string("1005") + std::string(ORVA::kDialNumberSize - 4, '\0'));
        EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::Dialled, 4}));
    }
    EXPECT_NE(Expected("phonebook", {EView::Dialled, 4}), Expected("phonebook", {EView::Item, 4}));

    // Clicks: the Back soft key, then a list line opens that entry.
    const auto g = AppServer::MenuGeometry(m_model);
    rfb.Pointer(1, g.nSoftKeyWidth + 5, g.nClockTop + 3);
    rfb.Pointer(0, g.nSoftKeyWidth + 5, g.nClockTop + 3);
    rfb.Request(false);
    ASSERT_TRUE(rfb.ReadUpdate(2, true));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 4}));
    rfb.Pointer(1, 20, g.nTop + g.nLineHeight + g.nLineHeight / 2);
    rfb.Pointer(0, 20, g.nTop + g.nLineHeight + g.nLineHeight / 2);
    rfb.Request(false);
    ASSERT_TRUE(rfb.ReadUpdate(2, true));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::Item, 1}));

    EXPECT_EQ(m_server.Stop(), 0);
    auto json = ReadStats(m_strStats);
    EXPECT_EQ(json["dials"].toInt(), 2);
    EXPECT_EQ(json["dials_unrouted"].toInt(), 0);
    EXPECT_EQ(json["keys_answered"].toInt(), 13);
    EXPECT_EQ(json["keys"].toArray().size(), 13);
}

// Each screen connection walks on its own, and a menu line has no number to dial: Return there and a
// dial from a phone without a control connection send nothing.
TEST_F(WalkTest, EachScreenKeepsItsOwnPlaceAndOnlyEntriesDial)
{
    ASSERT_TRUE(StartServer({}));
    CRfbClient first, second, menu;
    ASSERT_TRUE(first.Open(m_server.Port(), "phonebook", kFirmware, "00000000000000000aa1"));
    ASSERT_TRUE(second.Open(m_server.Port(), "phonebook", kFirmware, "00000000000000000bb2"));
    ASSERT_TRUE(menu.Open(m_server.Port(), "settings", kFirmware, "00000000000000000cc3"));
    for (CRfbClient* rfb : {&first, &second, &menu})
    {
        rfb->SendConnectedSequence({0});
        ASSERT_TRUE(rfb->ReadUpdate(2, true));
    }
    ASSERT_TRUE(PressAndRead(first, kDown));
    ASSERT_TRUE(PressAndRead(second, kReturn));
    ASSERT_TRUE(PressAndRead(menu, kKp0 + 4));
    ASSERT_TRUE(PressAndRead(menu, kReturn));
    EXPECT_EQ(Shown(first), Expected("phonebook", {EView::List, 1}));
    EXPECT_EQ(Shown(second), Expected("phonebook", {EView::Item, 0}));
    EXPECT_EQ(Shown(menu), Expected("settings", {EView::Item, 3}));

    ASSERT_TRUE(PressAndRead(menu, kReturn));
    ASSERT_TRUE(PressAndRead(second, kF1)); // no control connection for this phone
    EXPECT_EQ(m_server.Stop(), 0);
    auto json = ReadStats(m_strStats);
    EXPECT_EQ(json["dials"].toInt(), 0);
    EXPECT_EQ(json["dials_unrouted"].toInt(), 1);
    EXPECT_NE(m_server.Output().find("dial 1001 not sent"), std::string::npos) << m_server.Output();
}

// The answer to a key leaves no sooner than the delay after it, and the stats file records the key
// with its connection, its phone and both times on both clocks.
TEST_F(WalkTest, KeyDelayHoldsTheAnswerAndTheStatsRecordTheKey)
{
    ASSERT_TRUE(StartServer({"--key-delay", "100:0"}));
    CRfbClient rfb;
    ASSERT_TRUE(rfb.Open(m_server.Port(), "phonebook", kFirmware, kPhoneId));
    rfb.SendConnectedSequence({0});
    ASSERT_TRUE(rfb.ReadUpdate(2, true));

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(PressAndRead(rfb, kDown));
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_GE(answered - sent, std::chrono::milliseconds(100));
    EXPECT_EQ(Shown(rfb), Expected("phonebook", {EView::List, 1}));

    EXPECT_EQ(m_server.Stop(), 0);
    auto json = ReadStats(m_strStats);
    EXPECT_EQ(json["key_delay_ms"].toInt(), 100);
    EXPECT_EQ(json["key_events"].toInt(), 2); // down and up; only the down is a key to answer
    const QJsonArray keys = json["keys"].toArray();
    ASSERT_EQ(keys.size(), 1);
    const QJsonObject key = keys[0].toObject();
    EXPECT_EQ(key["keysym"].toInteger(), kDown);
    EXPECT_EQ(key["hwid"].toString().toStdString(), kPhoneId);
    EXPECT_GT(key["connection"].toInteger(), 0);
    EXPECT_GE(key["answered_mono_us"].toInteger() - key["arrived_mono_us"].toInteger(), 100000);
    EXPECT_GT(key["arrived_us"].toInteger(), 0);
    EXPECT_GE(key["answered_us"].toInteger(), key["arrived_us"].toInteger());
}

// Keys waiting for a long delay are bounded per connection, and neither they nor their timers hold up
// the server's stop; the stats count them as unanswered.
TEST_F(WalkTest, WaitingKeysAreBoundedAndDoNotHoldTheStop)
{
    ASSERT_TRUE(StartServer({"--key-delay", "60000"}));
    CRfbClient waiting, flooding;
    for (CRfbClient* rfb : {&waiting, &flooding})
    {
        ASSERT_TRUE(rfb->Open(m_server.Port(), "phonebook", kFirmware));
        rfb->SendConnectedSequence({0});
        ASSERT_TRUE(rfb->ReadUpdate(2, true));
    }
    waiting.Press(kDown);
    waiting.Request(false);
    for (std::size_t i = 0; i <= 1024; ++i)
        flooding.Key(kDown, true);
    EXPECT_TRUE(flooding.Socket().WaitClosed());
    EXPECT_NE(m_server.Output().find("more than 1024 keys waiting"), std::string::npos) << m_server.Output();

    EXPECT_EQ(m_server.Stop(), 0);
    auto json = ReadStats(m_strStats);
    EXPECT_EQ(json["keys_answered"].toInt(), 0);
    EXPECT_EQ(json["keys_unanswered"].toInt(), 1 + 1024);
}
