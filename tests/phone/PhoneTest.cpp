// One emulated phone end to end: orva-appserver with a scenario and real `orva --headless` hosts,
// checked through the server's statistics, the host's event log and the snapshot the session window
// writes.
#include "tests/phone/PhoneTestSupport.h"

#include "appserver/AppCatalog.h"
#include "appserver/ScreenCache.h"
#include "appserver/ScreenModel.h"
#include "tests/support/QtLoop.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace phonetest;

namespace
{
class PhoneTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ORVA::Testing::EnsureQtApp(); } // the server's screens are drawn here too
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString Path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir m_dir;
};

// What the phone must show for one pixel of the server's screen, by the way the screen travels.
QRgb ExpectedPixel(QRgb c, AppServer::EScreenKind kind)
{
    switch (kind)
    {
    case AppServer::EScreenKind::Raw:
    {
        // 5-6-5 on the wire (rounded by the server), widened by the phone without rounding.
        auto through = [](int v, int max) { return ((v * max + 127) / 255) * 255 / max; };
        return qRgb(through(qRed(c), 31), through(qGreen(c), 63), through(qBlue(c), 31));
    }
    case AppServer::EScreenKind::Grey:
    {
        const int grey = (qGray(c) >> 4) * 16; // palette index, and the phone's grey of that index
        return qRgb(grey, grey, grey);
    }
    default:
        return c & 0xFFFFFFu;
    }
}

// True when the snapshot is, pixel for pixel, the server's screen of `app` at one of the seconds.
bool SnapshotMatches(const QString& path, const AppServer::APP_ENTRY& app,
                     const AppServer::SCREEN_MODEL& model, qint64 fromSecond, qint64 toSecond, QString& why)
{
    QImage shot(path);
    if (shot.isNull())
    {
        why = "no snapshot";
        return false;
    }
    shot = shot.convertToFormat(QImage::Format_RGB32);
    if (shot.width() != model.nWidth || shot.height() != model.nHeight)
    {
        why = QString("snapshot %1x%2, screen %3x%4")
                  .arg(shot.width())
                  .arg(shot.height())
                  .arg(model.nWidth)
                  .arg(model.nHeight);
        return false;
    }
    int best = -1;
    QString firstDifference;
    for (qint64 second = fromSecond; second <= toSecond; ++second)
    {
        const QImage screen = AppServer::CScreenCache::Render(app, model, {}, second);
        int differing = 0;
        QString first;
        for (int y = 0; y < model.nHeight; ++y)
        {
            const auto* a = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
            const auto* b = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
            for (int x = 0; x < model.nWidth; ++x)
            {
                const QRgb got = a[x] & 0xFFFFFFu;
                const QRgb want = ExpectedPixel(b[x], model.eKind) & 0xFFFFFFu;
                if (got != want && differing++ == 0)
                    first = QString("(%1,%2) %3 not %4")
                                .arg(x)
                                .arg(y)
                                .arg(got, 6, 16, QChar('0'))
                                .arg(want, 6, 16, QChar('0'));
            }
        }
        if (differing == 0)
            return true;
        if (best < 0 || differing < best)
        {
            best = differing;
            firstDifference = first;
        }
    }
    why = QString("%1 pixels differ at best, first %2").arg(best).arg(firstDifference);
    return false;
}

struct ScreenCase
{
    const char* name;
    int nSetType;
    const char* pszFirmware;
};

class PhoneScreenTest : public PhoneTest, public ::testing::WithParamInterface<ScreenCase>
{
};

TEST_P(PhoneScreenTest, DefaultApplicationShowsTheServersScreen)
{
    const ScreenCase& c = GetParam();
    CServer server(m_dir.path());
    ASSERT_TRUE(server.Start("server", {}, {"--fps", "4"}));
    const QString snapshot = Path("snapshot.png");
    const QString settings = WriteSettings(Path("settings.ini"), server.Port(),
                                           {{"DefaultApp", "2"}, {"SetType", std::to_string(c.nSetType)}});
    CChild host;
    ASSERT_TRUE(StartHost(host, settings, {"--snapshot", snapshot}));
    ASSERT_TRUE(host.WaitForOutput("Connect returned 1")) << host.Output().toStdString();

    AppServer::CAppCatalog catalog;
    catalog.LoadBuiltIn();
    ASSERT_GE(catalog.Apps().size(), 2u);
    const AppServer::APP_ENTRY& app = catalog.Apps()[1]; // DefaultApp 2
    const AppServer::SCREEN_MODEL model = AppServer::ModelForFirmware(c.pszFirmware);
    ASSERT_EQ(model.nCode, c.nSetType);

    // The clock line changes every second: the picture must equal the screen of some recent second.
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 2;
    QString why;
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            return QFileInfo::exists(snapshot) &&
                   SnapshotMatches(snapshot, app, model, start, QDateTime::currentSecsSinceEpoch() + 1, why);
        }))
        << why.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return server.Count("updates_sent") >= 1; }));
    host.Stop();
    // Destruction leaves nothing running: the host ended by itself on SIGTERM.
    EXPECT_TRUE(host.Output().contains("ended (exit code 143)")) << host.Output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Models, PhoneScreenTest,
                         ::testing::Values(ScreenCase{"Raw3815", 3815, "3908K2R"},
                                           ScreenCase{"Grey6450", 6450, "3914K7P"},
                                           ScreenCase{"Colour6475", 6475, "3916K7M"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every server command answered with its result code, with a host that accepts every event.
TEST_F(PhoneTest, ServerCommandsAreAnsweredWithTheirResultCodes)
{
    const std::string scenario =
        "1500 7 route=3 coding=8 option=1 local=40000 remote=5004 address=127.0.0.1\n"
        "200 1\n"
        "200 1\n"
        "200 3\n"
        "200 2\n"
        "200 2\n"
        "200 4\n"
        "200 16\n"
        "200 17\n"
        "200 3\n"
        "200 4\n"
        "200 6 number=\"12#A\"\n"
        "200 8\n"
        "200 10\n" // hides the screen; command 1 shows it again
        "200 1\n"
        "200 9\n"
        "200 11\n"
        "200 13 flags=0 kind=1 name=sid value=42\n"
        "200 14\n"
        "200 15 address=10.0.0.5 port=5000\n"
        "200 12 seconds=3\n"
        "200 99\n"
        "200 5\n";
    const std::vector<std::pair<int, int>> expected = {
        {7, 0}, {1, 14}, {1, -10}, {3, 13}, {2, 11}, {2, -10}, {4, 10}, {16, 14}, {17, 11}, {3, 13}, {4, 10},
        {6, 0}, {8, 0},  {10, 0},  {1, 14}, {9, 0},  {11, 0},  {13, 0}, {14, 0},  {15, 0},  {12, 0}, {99, 0},
    };
    CServer server(m_dir.path());
    ASSERT_TRUE(server.Start("server", scenario));
    const QString settings =
        WriteSettings(Path("settings.ini"), server.Port(),
                      {{"DefaultApp", "1"}, {"CookieFile", Path("cookies").toStdString()}});
    CChild host;
    ASSERT_TRUE(StartHost(host, settings, {"--answer", "yes"}));
    ASSERT_TRUE(WaitUntil([&] { return server.Statuses().size() >= expected.size(); }))
        << server.Stats().value("statuses").toArray().size();
    EXPECT_EQ(server.Statuses(), expected);

    // Command 5 gives the connection up: no status for it, state 0 off, and no reconnection.
    ASSERT_TRUE(host.WaitForOutput("event 0x5013 first=0 second=0"));
    const QString log = host.Output();
    // The dial: keys 1, 2, 11, 2 pressed and released, then key 31.
    std::vector<std::pair<QString, QString>> keys;
    for (const auto& key : EventLines(log, 0x3002))
    {
        if (key.first != "27") // the key variants of commands 16 and 17 press key 27
            keys.push_back(key);
    }
    const std::vector<std::pair<QString, QString>> dialed = {{"1", "1"},  {"1", "0"},  {"2", "1"}, {"2", "0"},
                                                             {"11", "1"}, {"11", "0"}, {"2", "1"}, {"2", "0"},
                                                             {"31", "1"}, {"31", "0"}};
    EXPECT_EQ(keys, dialed);
    EXPECT_TRUE(log.contains("message box: \"Dial 12#A?\" -> IDYES")) << log.toStdString();
    // Command 15 wrote the failover keys through the profile.
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    EXPECT_TRUE(written.contains("FailoverServerIP=")) << written.toStdString();
    EXPECT_TRUE(written.contains("FailoverServerPort=")) << written.toStdString();

    // Longer than the 15 s reconnection period: still the one control connection.
    WaitUntil([&] { return server.Count("appconfig") > 1; }, 17000);
    EXPECT_EQ(server.Count("appconfig"), 1);
    EXPECT_TRUE(host.IsRunning());
}

struct RefusalCase
{
    const char* name;
    const char* refused;
    int result; // for the stream starts
};

class PhoneRefusalTest : public PhoneTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// A host that refuses an event of the start lists: the stream does not start and stays stopped.
TEST_P(PhoneRefusalTest, RefusedStreamEventsGiveTheirCodes)
{
    const RefusalCase& c = GetParam();
    const std::string scenario = "1500 7 route=2 local=40000 remote=5004 address=127.0.0.1\n"
                                 "200 1\n"
                                 "200 2\n"
                                 "200 16\n"
                                 "200 17\n"
                                 "200 3\n";
    CServer server(m_dir.path());
    ASSERT_TRUE(server.Start("server", scenario));
    const QString settings = WriteSettings(Path("settings.ini"), server.Port(), {{"DefaultApp", "1"}});
    CChild host;
    ASSERT_TRUE(StartHost(host, settings, {"--refuse", c.refused}));
    const std::vector<std::pair<int, int>> expected = {{7, 0},         {1, c.result},  {2, c.result},
                                                       {16, c.result}, {17, c.result}, {3, 13}};
    ASSERT_TRUE(WaitUntil([&] { return server.Statuses().size() >= expected.size(); }));
    EXPECT_EQ(server.Statuses(), expected);
    // Every start list stopped at the refused event: none got as far as its local ports.
    ASSERT_TRUE(host.WaitForOutput("event 0x2012"));
    EXPECT_TRUE(EventLines(host.Output(), 0x2011).empty()) << host.Output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Hosts, PhoneRefusalTest,
                         ::testing::Values(RefusalCase{"Route2003", "0x2003", -2},
                                           RefusalCase{"Other6000", "0x6000", -10}),
                         [](const auto& info) { return std::string(info.param.name); });

// Command 12 with 3 s: no application is shown, and 10 s later the flag-5 application opens.
TEST_F(PhoneTest, DelayedStartOpensTheFlag5ApplicationAfterTenSeconds)
{
    CServer server(m_dir.path());
    ASSERT_TRUE(server.Start("server", "1000 12 seconds=3\n"));
    const QString snapshot = Path("snapshot.png");
    const QString settings = WriteSettings(Path("settings.ini"), server.Port(), {{"DefaultApp", "0"}});
    CChild host;
    ASSERT_TRUE(StartHost(host, settings, {"--choose", "cancel", "--snapshot", snapshot}));
    ASSERT_TRUE(host.WaitForOutput("Connect returned 0"));

    QElapsedTimer sinceStatus;
    ASSERT_TRUE(WaitUntil([&] { return !server.Statuses().empty(); }));
    sinceStatus.start();
    EXPECT_EQ(server.Statuses().front(), std::make_pair(12, 0));
    EXPECT_EQ(server.Count("appconnect"), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Count("appconnect") >= 1; }, 60000));
    // A lower bound only: a loaded machine makes it later, never sooner. The status left after the
    // timer started, and the statistics are at most a second old.
    EXPECT_GE(sinceStatus.elapsed(), 8000);

    AppServer::CAppCatalog catalog;
    catalog.LoadBuiltIn();
    const AppServer::APP_ENTRY* messages = nullptr;
    for (const AppServer::APP_ENTRY& app : catalog.Apps())
    {
        if (app.strFlag5 == "1" && messages == nullptr)
            messages = &app;
    }
    ASSERT_NE(messages, nullptr);
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 2;
    QString why;
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            return QFileInfo::exists(snapshot) &&
                   SnapshotMatches(snapshot, *messages, AppServer::ModelForFirmware("3908K2R"), start,
                                   QDateTime::currentSecsSinceEpoch() + 1, why);
        }))
        << why.toStdString();
}

// The control connection breaks while a screen shows: the screen closes, and every 15 s a new
// control connection is made, the second one to the failover server.
TEST_F(PhoneTest, LostControlConnectionReconnectsAlternatingWithTheFailover)
{
    CServer failover(m_dir.path());
    ASSERT_TRUE(failover.Start("failover", {}));
    // A message longer than the phone accepts makes it close the control connection itself.
    const std::string scenario =
        "500 15 address=127.0.0.1 port=" + std::to_string(failover.Port()) + "\n1500 8 length=1000000\n";
    CServer main(m_dir.path());
    ASSERT_TRUE(main.Start("main", scenario));
    const QString settings = WriteSettings(Path("settings.ini"), main.Port(), {{"DefaultApp", "1"}});
    CChild host;
    ASSERT_TRUE(StartHost(host, settings));
    ASSERT_TRUE(host.WaitForOutput("Connect returned 1"));

    // The screen closes with the connection: the box saying the list is gone.
    ASSERT_TRUE(host.WaitForOutput("control connection lost"));
    EXPECT_TRUE(host.WaitForOutput("message box: \"No application list has been received from the server.\""))
        << host.Output().toStdString();

    ASSERT_TRUE(WaitUntil([&] { return main.Count("appconfig") >= 2; }, 60000))
        << host.Output().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return host.Output().count("control connection lost") >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return failover.Count("appconfig") >= 1; }, 60000))
        << host.Output().toStdString();
    EXPECT_EQ(main.Count("appconfig"), 2);
    // Lower bounds only, from the servers' own clocks (a loaded machine makes them later, never sooner):
    // each list is answered, the oversized message follows 2 s later and the phone closes; it
    // reconnects 15 s after that loss. Timed from when this test saw the loss logged they were not
    // bounds (the test sees the line late), and Qt's coarse timers fired up to 5 % early.
    const QJsonArray mainTimes = main.Stats().value("appconfig_times_ms").toArray();
    const QJsonArray failoverTimes = failover.Stats().value("appconfig_times_ms").toArray();
    ASSERT_EQ(mainTimes.size(), 2);
    ASSERT_EQ(failoverTimes.size(), 1);
    EXPECT_GE(mainTimes[1].toInteger() - mainTimes[0].toInteger(), 16900);
    EXPECT_GE(failoverTimes[0].toInteger() - mainTimes[1].toInteger(), 16900);

    // The first reconnection went to the main server, the second to the failover.
    const QString log = host.Output();
    const QString toMain = QString("reconnecting to 127.0.0.1:%1").arg(main.Port());
    const QString toFailover = QString("reconnecting to 127.0.0.1:%1").arg(failover.Port());
    ASSERT_TRUE(log.contains(toMain) && log.contains(toFailover)) << log.toStdString();
    EXPECT_LT(log.indexOf(toMain), log.indexOf(toFailover));
    EXPECT_GE(EventLines(host.Output(), 0x5013).size(), 3u); // state 156 on at every start
}
} // namespace
