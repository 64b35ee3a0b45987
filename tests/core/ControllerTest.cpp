// The controller in-process without a server: dialing, host keys, server command result codes with a
// recording sink, cookies, the failover server and the reconnection after a lost control connection.
#include "tests/support/ControllerTestSupport.h"

#include "platform/App.h"
#include "platform/MessageBox.h"
#include "platform/Profile.h"
#include "platform/Resources.h"
#include "plugin/core/Dialing.h"
#include "plugin/core/ORVAPlugin.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ORVA;
using namespace controllertest;

namespace
{
struct DialCase
{
    const char* text;
    std::vector<int> keys;
};

TEST(Dialing, TextBecomesKeypadKeys)
{
    const DialCase cases[] = {
        {"12#A", {1, 2, 11, 2}},
        {"0 12-34", {0, 1, 2, 3, 4}},
        {"*#", {kKeyStar, kKeyHash}},
        {"abcDEF", {2, 2, 2, 3, 3, 3}},
        {"GHIjklMNO", {4, 4, 4, 5, 5, 5, 6, 6, 6}},
        {"pqrsTUVwxyz", {7, 7, 7, 7, 8, 8, 8, 9, 9, 9, 9}},
        {"+(). _\t\x80", {}},
        {"", {}},
    };
    for (const DialCase& c : cases)
        EXPECT_EQ(DialKeys(c.text), c.keys) << "text \"" << c.text << "\"";
}

// One controller per test with a recording sink, the real language module in the resource chain
// (session window and dialing texts) and a settings file of its own.
class ControllerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        EnsureQtApp();
        platform::SetHeadless(true);
        s_dir = new QTemporaryDir();
        SetAppProfilePath(QDir(s_dir->path()).filePath("settings.ini").toStdString());
        s_language = LoadResourceModule(ORVA_BIN_DIR "/i4700orva.res.rcc");
        s_chain = new CResourceChainEntry(s_language);
    }
    static void TearDownTestSuite()
    {
        delete s_chain;
        FreeResourceModule(s_language);
        delete s_dir;
    }
    void SetUp() override
    {
        platform::SetScriptedMessageBoxAnswer(0);
        m_plugin = std::make_unique<CORVAPlugin>();
        m_plugin->SetEventSink(&m_sink);
    }
    void TearDown() override
    {
        m_plugin.reset();
        platform::SetScriptedMessageBoxAnswer(0);
    }

    int Execute(std::unique_ptr<CControlMessage> message)
    {
        EXPECT_TRUE(message);
        return message ? m_plugin->ExecuteCommand(*message) : -999;
    }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline HMODULE s_language = nullptr;
    static inline CResourceChainEntry* s_chain = nullptr;
    CRecordingSink m_sink;
    std::unique_ptr<CORVAPlugin> m_plugin;
};

std::vector<std::pair<std::intptr_t, std::intptr_t>> KeyEvents(const std::vector<RecordedEvent>& events)
{
    std::vector<std::pair<std::intptr_t, std::intptr_t>> keys;
    for (const RecordedEvent& e : events)
    {
        if (e.nCode == kEventKey)
            keys.emplace_back(e.nFirst, e.nSecond);
    }
    return keys;
}

TEST_F(ControllerTest, DialAfterYesPressesEveryKeyThenTheEndKey)
{
    for (int answer : {IDYES, 0}) // 0: the box's default button, which is Yes
    {
        platform::SetScriptedMessageBoxAnswer(answer);
        EXPECT_EQ(Execute(MakeDial("12#A")), kResultDone);
        const std::vector<RecordedEvent> events = m_sink.Take();
        const std::vector<std::pair<std::intptr_t, std::intptr_t>> expected = {
            {1, 1}, {1, 0}, {2, 1}, {2, 0}, {11, 1}, {11, 0}, {2, 1}, {2, 0}, {31, 1}, {31, 0}};
        EXPECT_EQ(KeyEvents(events), expected);
        ASSERT_EQ(events.size(), expected.size());
        // Dialed keys carry the instance text, the end key none.
        EXPECT_TRUE(events.front().bHasData);
        EXPECT_FALSE(events.back().bHasData);
    }
}

TEST_F(ControllerTest, DialDeclinedIsRefusedWithoutKeys)
{
    platform::SetScriptedMessageBoxAnswer(IDNO);
    EXPECT_EQ(Execute(MakeDial("555")), kResultDialRefused);
    EXPECT_TRUE(m_sink.Take().empty());
}

TEST_F(ControllerTest, DialTextIsNeverAFormat)
{
    // Format directives in the number are text: nothing is read from the stack, the keys are the
    // number's own.
    platform::SetScriptedMessageBoxAnswer(IDYES);
    EXPECT_EQ(Execute(MakeDial("%s%n%1 9")), kResultDone);
    const std::vector<std::pair<std::intptr_t, std::intptr_t>> expected = {
        {7, 1}, {7, 0}, {6, 1}, {6, 0}, {1, 1}, {1, 0}, {9, 1}, {9, 0}, {31, 1}, {31, 0}}; // s n 1 9
    EXPECT_EQ(KeyEvents(m_sink.Take()), expected);
}

TEST_F(ControllerTest, CommandResultsWithoutAScreen)
{
    const std::pair<std::uint32_t, int> cases[] = {
        {2, kResultNoWindow}, {3, kResultNoWindow}, {4, kResultNoWindow}, {17, kResultNoWindow},
        {7, kResultDone},     {8, kResultDone},     {9, kResultDone},     {10, kResultDone},
        {11, kResultDone},    {99, kResultDone},
    };
    for (const auto& [type, result] : cases)
    {
        std::vector<std::uint8_t> payload(type == 7 ? 24 : 0, 0);
        EXPECT_EQ(Execute(MakeCommand(type, payload)), result) << "type " << type;
    }
    EXPECT_TRUE(KeyEvents(m_sink.Take()).empty());
}

TEST_F(ControllerTest, StreamStartRaisesScreenAndVolumeBeforeItIsRefused)
{
    for (std::uint32_t type : {1u, 16u})
    {
        EXPECT_EQ(Execute(MakeCommand(type)), kResultNoWindow) << "type " << type;
        const std::vector<RecordedEvent> events = m_sink.Take();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0].nCode, kEventScreenShown);
        EXPECT_EQ(events[0].nFirst, 5);
        EXPECT_EQ(events[1].nCode, kEventVolume);
        EXPECT_EQ(events[1].nFirst, 1);   // audio device 1 before any host key chose one
        EXPECT_EQ(events[1].nSecond, 10); // the initial volume
    }
}

TEST_F(ControllerTest, VolumeKeysDoNothingWhileStreamOneIsIdle)
{
    for (int key : {18, 19})
    {
        m_plugin->OnEvent(kEventKey, key, 0, nullptr, nullptr);
        m_plugin->OnEvent(kEventKey, key, 1, nullptr, nullptr);
    }
    EXPECT_TRUE(m_sink.Take().empty());
    EXPECT_EQ(m_plugin->GetVolume(), 10);
    // Devices are taken whatever the streams do; only an active stream hears of them.
    m_plugin->OnEvent(kEventKey, 31, 0, nullptr, nullptr);
    EXPECT_EQ(m_plugin->GetAudioDevice(), 2);
    m_plugin->OnEvent(kEventKey, 30, 1, nullptr, nullptr); // pressed, not released: ignored
    EXPECT_EQ(m_plugin->GetAudioDevice(), 2);
    EXPECT_TRUE(m_sink.Take().empty());
}

struct CookieCase
{
    const char* label;
    std::uint8_t flags;
    std::string name, value;
    int hostResult;
    unsigned expectedEvent;
    int expectedResult;
    int option, scope;
};

TEST_F(ControllerTest, CookiesReachTheHostAndItsAnswerBecomesTheResult)
{
    const CookieCase cases[] = {
        {"accepted", 0, "session", "abc", 0, kEventCookieValue, kResultDone, 0, 1},
        {"refused -2", 1, "session", "abc", -2, kEventCookieValue, kResultCookieRefused, 0, 2},
        {"other failure", 2, "session", "abc", 5, kEventCookieValue, kResultCookieFailed, 1, 1},
        {"no value", 6, "gone", "", 5, kEventCookieNoValue, kResultDone, 2, 1},
        {"star drops the value", 7, "*", "ignored", 5, kEventCookieNoValue, kResultDone, 2, 2},
    };
    bool first = true;
    for (const CookieCase& c : cases)
    {
        m_sink.m_nCookieResult = c.hostResult;
        COOKIE_EVENT seen;
        std::string seenName, seenValue;
        bool seenValuePointer = false;
        m_sink.m_onEvent = [&](unsigned code, std::intptr_t record, std::intptr_t)
        {
            if (code != kEventCookieValue && code != kEventCookieNoValue)
                return;
            seen = *reinterpret_cast<const COOKIE_EVENT*>(record);
            seenName.assign(seen.pName, seen.nNameLength);
            seenValuePointer = seen.pValue != nullptr;
            if (seen.pValue != nullptr)
                seenValue.assign(seen.pValue, seen.nValueLength);
        };
        EXPECT_EQ(Execute(MakeCookie(c.flags, 1, c.name, c.value)), c.expectedResult) << c.label;
        const std::vector<RecordedEvent> events = m_sink.Take();
        // 0x400E goes out once, before the first cookie only.
        ASSERT_EQ(events.size(), first ? 2u : 1u) << c.label;
        if (first)
            EXPECT_EQ(events[0].nCode, kEventCookiesStart);
        EXPECT_EQ(events.back().nCode, c.expectedEvent) << c.label;
        EXPECT_EQ(seen.nKind, 1) << c.label;
        EXPECT_EQ(seen.nOption, c.option) << c.label;
        EXPECT_EQ(seen.nScope, c.scope) << c.label;
        EXPECT_EQ(seenName, c.name) << c.label;
        if (c.expectedEvent == kEventCookieNoValue)
        {
            EXPECT_EQ(seen.nValueLength, 0) << c.label;
            EXPECT_FALSE(seenValuePointer) << c.label;
        }
        else
            EXPECT_EQ(seenValue, c.value) << c.label;
        first = false;
    }
    m_sink.m_onEvent = {};
    // The end of the cookies is told when the controller goes.
    m_plugin.reset();
    const std::vector<RecordedEvent> events = m_sink.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].nCode, kEventCookiesEnd);
}

TEST_F(ControllerTest, FailoverServerIsStoredAndAlternatesWithTheMainServer)
{
    // Before one is known, every reconnection goes to the main server.
    ASSERT_EQ(m_plugin->Connect(0x7F000001, 1, nullptr), 0); // no server there: no application
    const std::string main = m_plugin->GetCurrentServer();
    EXPECT_EQ(main, "127.0.0.1:1");
    for (int i = 0; i < 3; ++i)
    {
        m_plugin->SwitchServer();
        EXPECT_EQ(m_plugin->GetCurrentServer(), main);
    }
    // Address bytes 10, 0, 0, 5 as received, port 5000 big-endian.
    EXPECT_EQ(Execute(MakeCommand(15, {10, 0, 0, 5, 0x13, 0x88})), kResultDone);
    EXPECT_EQ(m_plugin->GetFailoverAddress(), "10.0.0.5");
    EXPECT_EQ(m_plugin->GetFailoverPort(), 5000);
    CProfile written(GetAppProfile().GetPath());
    EXPECT_EQ(written.GetProfileBinary("Settings", "FailoverServerIP"), (std::vector<BYTE>{10, 0, 0, 5}));
    const std::uint32_t port = 5000;
    std::vector<BYTE> portBytes(4);
    std::memcpy(portBytes.data(), &port, 4);
    EXPECT_EQ(written.GetProfileBinary("Settings", "FailoverServerPort"), portBytes);

    // Three switches so far left the flag set: failover, main, failover, ...
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i)
    {
        m_plugin->SwitchServer();
        order.push_back(m_plugin->GetCurrentServer());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.5:5000", main, "10.0.0.5:5000", main}));
}

TEST_F(ControllerTest, DelayedStartRunsOnceAndASecondCommandOpensAtOnce)
{
    EXPECT_EQ(Execute(MakeCommand(12, {0, 0, 0, 3})), kResultDone);
    EXPECT_TRUE(m_plugin->IsTimerRunning(kDelayedStartTimer));
    EXPECT_EQ(Execute(MakeCommand(12, {0, 0, 0, 3})), kResultDone);
    EXPECT_FALSE(m_plugin->IsTimerRunning(kDelayedStartTimer));
    // The largest count is clamped, not wrapped into a short period.
    EXPECT_EQ(Execute(MakeCommand(12, {0xFF, 0xFF, 0xFF, 0xFF})), kResultDone);
    EXPECT_TRUE(m_plugin->IsTimerRunning(kDelayedStartTimer));
}

TEST_F(ControllerTest, HostKey59SinglePressWaitsDoublePressSelects)
{
    m_plugin->OnEvent(kEventKey, 59, 0, nullptr, nullptr);
    EXPECT_TRUE(m_plugin->IsTimerRunning(kAppKeyTimer));
    // A single press: the timer ends by itself (and tries the flag-6 application).
    EXPECT_TRUE(RunLoopUntil([&] { return !m_plugin->IsTimerRunning(kAppKeyTimer); }));

    m_plugin->OnEvent(kEventKey, 59, 0, nullptr, nullptr);
    m_plugin->OnEvent(kEventKey, 59, 1, nullptr, nullptr); // a press event is not a second press
    EXPECT_TRUE(m_plugin->IsTimerRunning(kAppKeyTimer));
    m_plugin->OnEvent(kEventKey, 59, 0, nullptr, nullptr);
    EXPECT_FALSE(m_plugin->IsTimerRunning(kAppKeyTimer));
}

TEST_F(ControllerTest, LostControlConnectionStartsTheReconnectTimer)
{
    // Nobody listens on port 1: the connection fails and the controller schedules the next one.
    ASSERT_EQ(m_plugin->Connect(0x7F000001, 1, nullptr), 0);
    const std::vector<RecordedEvent> events = m_sink.Take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].nCode, kEventState);
    EXPECT_EQ(*reinterpret_cast<const std::int32_t*>(events[0].nFirst), 156);
    EXPECT_EQ(events[0].nSecond, 1);
    EXPECT_TRUE(RunLoopUntil([&] { return m_plugin->IsTimerRunning(kReconnectTimer); }));
    EXPECT_EQ(m_plugin->GetControlSession(), nullptr);
}

TEST_F(ControllerTest, EachControllerDestroysOnlyItsOwnConnectionManager)
{
    // A second controller replaces the held manager; the first one going must not take it along.
    auto second = std::make_unique<CORVAPlugin>();
    CConnectionManager* held = GetConnectionManager();
    ASSERT_NE(held, nullptr);
    m_plugin.reset();
    EXPECT_EQ(GetConnectionManager(), held);
    second.reset();
    EXPECT_EQ(GetConnectionManager(), nullptr);
}

TEST_F(ControllerTest, GivingUpTheConnectionNeverReconnects)
{
    ASSERT_EQ(m_plugin->Connect(0x7F000001, 1, nullptr), 0);
    // Given up before the failure is handled: the stale close must not start a reconnection.
    m_sink.Take();
    EXPECT_EQ(m_plugin->OnEvent(kEventGiveUp, 0, 0, nullptr, nullptr), -1);
    const std::vector<RecordedEvent> events = m_sink.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].nCode, kEventState);
    EXPECT_EQ(events[0].nFirst, 0);
    EXPECT_EQ(events[0].nSecond, 0);
    // The failed connect's close report arrives within this (it did in under 100 ms above).
    EXPECT_FALSE(RunLoopUntil([&] { return m_plugin->IsTimerRunning(kReconnectTimer); }, 2000));
}
} // namespace
