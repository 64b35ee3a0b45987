// The controller in this process against a real orva-appserver: keys and clicks typed into the
// session window reach the server, the light client's title count, the streams with a visible
// screen, host key 59, and a screen the server closes.
#include "tests/phone/PhoneTestSupport.h"
#include "tests/support/ControllerTestSupport.h"

#include "common/results/PhoneRecorder.h"
#include "common/results/Thumbnail.h"
#include "platform/App.h"
#include "platform/Bitmap.h"
#include "platform/MessageBox.h"
#include "platform/Profile.h"
#include "platform/Resources.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ControlSession.h"
#include "plugin/core/ORVAPlugin.h"
#include "plugin/display/SessionUIStatusBar.h"
#include "plugin/display/SessionWindow.h"
#include "plugin/rfb/FramePicture.h"
#include "plugin/rfb/RFBRectangle.h"
#include "plugin/rfb/RFBSession.h"

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QtTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

using namespace ORVA;
using controllertest::CRecordingSink;
using controllertest::MakeCommand;
using controllertest::RecordedEvent;
using phonetest::CServer;
using phonetest::WaitUntil;

namespace
{
constexpr std::uint32_t kLoopback = 0x7F000001;

// One profile file and one language module serve the whole suite, while each test gets its own
// server, sink and controller. A test starts the server first and then connects, because Connect
// asks the server for its port.
class PhoneInProcessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The Qt application has to exist before any widget is made, and headless mode keeps
        // message boxes and choosers from waiting for a person.
        controllertest::EnsureQtApp();
        platform::SetHeadless(true);
        s_dir = new QTemporaryDir();
        SetAppProfilePath(QDir(s_dir->path()).filePath("settings.ini").toStdString());
        SetDefaultsFilePath(ORVA_BIN_DIR "/orva-defaults.ini"); // the server's built-in credentials
        s_language = LoadResourceModule(ORVA_BIN_DIR "/i4700orva.res.rcc");
        // The chain entry refers to the module, so it is made after the module and deleted before
        // it is freed.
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
        ASSERT_NE(s_language, nullptr);
        // The scripted answers and the settings belong to the process and outlast a test, so each
        // test begins by putting them back to known values.
        platform::SetScriptedMessageBoxAnswer(0);
        platform::SetHeadlessChoice(std::nullopt);
        Setting("DefaultApp", "1");
        Setting("UseLightClient", "false");
        Setting("CookieFile", QDir(s_dir->path()).filePath("cookies").toStdString());
    }
    void TearDown() override
    {
        // The controller goes first. Stopping the server under a living controller would look like
        // a lost connection, which is a case with a test of its own.
        m_plugin.reset();
        m_server.reset();
    }

    // Writes to the suite's profile file. A value that matters for connecting has to be set before
    // Connect.
    static void Setting(const char* key, const std::string& value)
    {
        GetAppProfile().WriteProfileString("Settings", key, value);
    }
    bool StartServer(QStringList extra = {})
    {
        // The number grows with each server started in this process, so two servers of the suite
        // never share a name.
        m_server = std::make_unique<CServer>(s_dir->path());
        return m_server->Start(QString::fromStdString(std::to_string(++s_nServer)), {}, extra);
    }
    // The sink is attached before connecting, so the events raised during Connect are recorded
    // too. The tests see 1 when a screen was opened and 0 when the chooser was cancelled.
    int Connect()
    {
        m_plugin = std::make_unique<CORVAPlugin>();
        m_plugin->SetEventSink(&m_sink);
        return m_plugin->Connect(kLoopback, m_server->Port(), nullptr);
    }
    CSessionWindow* Window() const { return m_plugin->GetSessionWindow(); }
    bool WaitForPicture()
    {
        // The window can exist before its first picture has arrived, so both are waited for.
        return WaitUntil([&] { return Window() != nullptr && Window()->GetFrameBitmap() != nullptr; });
    }
    int Execute(std::uint32_t type, std::vector<std::uint8_t> payload = {})
    {
        auto message = MakeCommand(type, std::move(payload));
        // -999 marks a command that could not be built, apart from any answer the tests expect.
        return message ? m_plugin->ExecuteCommand(*message) : -999;
    }
    // Returns the codes recorded since the last Take and empties the record, so consecutive checks
    // each see only the events of their own step.
    std::vector<unsigned> Codes()
    {
        std::vector<unsigned> codes;
        for (const RecordedEvent& e : m_sink.Take())
            codes.push_back(e.nCode);
        return codes;
    }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline HMODULE s_language = nullptr;
    static inline CResourceChainEntry* s_chain = nullptr;
    static inline int s_nServer = 0;
    std::unique_ptr<CServer> m_server;
    CRecordingSink m_sink;
    // Declared after the sink it points to, so it is also destroyed before it.
    std::unique_ptr<CORVAPlugin> m_plugin;
};

TEST_F(PhoneInProcessTest, KeysAndClicksInTheWindowReachTheServer)
{
    // A slot of this test's own: the key's time to the next picture is recorded there.
    Results::CPhoneRecorder& phone = Results::CPhoneRecorder::Get();
    phone.AttachTo(Results::CResultsArea::CreatePrivate(1), 0);
    // The histogram is part of the slot, so the reference is taken only after the recorder has
    // been attached to the new one.
    const Results::SlotHistogram& keyToScreen =
        phone.Slot().phases[Results::Index(Results::Phase::KeyToScreen)];
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(Connect(), 1);
    ASSERT_TRUE(WaitForPicture());
    // Pictures that arrive before any key must not be counted as answers to one.
    EXPECT_EQ(keyToScreen.count.load(), 0u);
    QDialog* dialog = Window()->GetDialogWidget();
    ASSERT_NE(dialog, nullptr);
    // The events go straight to the dialog, so the test needs no keyboard focus. Press and release
    // are two events, as are those of the click below, which is why at least 2 of each kind are
    // expected.
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
    {
        QKeyEvent event(type, Qt::Key_Down, Qt::NoModifier);
        QApplication::sendEvent(dialog, &event);
    }
    QTest::mouseClick(Window()->GetPicture(), Qt::LeftButton, {}, QPoint(30, 60));
    EXPECT_TRUE(WaitUntil(
        [&] { return m_server->Count("key_events") >= 2 && m_server->Count("pointer_events") >= 2; }))
        << m_server->Stats().value("key_events").toInt() << " keys, "
        << m_server->Stats().value("pointer_events").toInt() << " pointer events";
    // The sample is complete only when a picture follows the key, so it can come later than the
    // server's count.
    EXPECT_TRUE(WaitUntil([&] { return keyToScreen.count.load() >= 1; }));
    EXPECT_EQ(phone.GetState(), Results::PhoneState::Shown);

    // A second selection while a screen is shown opens nothing: the window keeps its title.
    const QString title = Window()->GetWindowText();
    EXPECT_TRUE(title.endsWith(QStringLiteral("Phonebook"))) << title.toStdString();
    const CRFBSession* session = m_plugin->GetFrontSession();
    // The answer is 1 although nothing is opened, so the title and the session pointer have to
    // show that the screen was kept.
    EXPECT_EQ(m_plugin->OpenApplication(1), 1);
    EXPECT_EQ(Window()->GetWindowText(), title);
    EXPECT_EQ(m_plugin->GetFrontSession(), session);
    // An index outside the list the control session holds now is refused.
    EXPECT_EQ(m_plugin->OpenApplication(99), 0);
    EXPECT_EQ(m_plugin->OpenApplication(-1), 0);
}

// One display depth with one phone model. The name ends up in the test's name, nSetType goes into
// the settings, and width and height are the picture size expected for that model.
struct DepthCase
{
    const char* name;
    int nSetType;
    int nDisplayBits;
    int nWidth, nHeight;
};

class PhoneDepthTest : public PhoneInProcessTest, public ::testing::WithParamInterface<DepthCase>
{
protected:
    void TearDown() override
    {
        // The controller is destroyed before the depth changes under it. Depth and SetType are
        // shared by the whole process, so both return to the values that the other tests take for
        // granted.
        PhoneInProcessTest::TearDown();
        SetDisplayBitsPerPixel(32);
        Setting("SetType", "3815");
    }
};

// Raw frames are converted to the display's depth, device images made into bitmaps of it.
TEST_P(PhoneDepthTest, PictureHasTheDisplaysDepthAndTheModelsSize)
{
    const DepthCase& c = GetParam();
    // Depth and model are set before connecting, since the first picture is made from them.
    SetDisplayBitsPerPixel(c.nDisplayBits);
    Setting("SetType", std::to_string(c.nSetType));
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(Connect(), 1);
    ASSERT_TRUE(WaitForPicture());
    BITMAP info;
    // GetObject fills the structure and returns 0 on failure; without the ASSERT the checks below
    // would read an unset structure.
    ASSERT_NE(GetObject(Window()->GetFrameBitmap(), &info), 0);
    EXPECT_EQ(info.bmBitsPixel, c.nDisplayBits);
    EXPECT_EQ(info.bmWidth, c.nWidth);
    EXPECT_EQ(info.bmHeight, c.nHeight);
}

// The first two rows give one model in two depths, the others different models with their own
// sizes. The last argument turns the name field into the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Depths, PhoneDepthTest,
                         ::testing::Values(DepthCase{"Raw16", 3815, 16, 240, 255},
                                           DepthCase{"Raw24", 3815, 24, 240, 255},
                                           DepthCase{"Grey16", 6430, 16, 240, 80},
                                           DepthCase{"Colour32", 6475, 32, 320, 240}),
                         [](const auto& info) { return std::string(info.param.name); });

class PhoneRawPictureTest : public PhoneDepthTest
{
protected:
    // The picture as the controller made it before it painted from the frame directly: the frame
    // decoded, converted for the display, made a device bitmap and drawn.
    QImage ThroughADeviceBitmap(int depth)
    {
        RFBRectangle frame;
        m_plugin->GetFrontSession()->GetFrame(frame);
        std::vector<std::uint8_t> bytes;
        // A null image stands for a frame that could not be decoded or converted; the caller
        // treats it as not equal and tries again.
        if (!frame.ExtractPixels(bytes) || !ConvertPixels(frame.m_PixelFormat, depth, bytes))
            return {};
        // 240 pixels: the rows need no padding.
        HBITMAP bitmap =
            CreateBitmap(frame.m_nWidth, frame.m_nHeight, 1, static_cast<UINT>(depth), bytes.data());
        // copy() gives the image pixels of its own, so it stays valid after the bitmap is deleted.
        QImage image = BitmapToImage(bitmap).copy();
        DeleteObject(bitmap);
        return image;
    }
};

// Raw frames are shown byte for byte as before in every display depth, also after many updates that
// each made only the changed areas anew.
TEST_P(PhoneRawPictureTest, PictureIsTheOneADeviceBitmapShowed)
{
    const DepthCase& c = GetParam();
    SetDisplayBitsPerPixel(c.nDisplayBits);
    // The server sends 20 changing pictures a second, so the picture is soon put together from
    // many partial updates.
    ASSERT_TRUE(StartServer({"--fps", "20", "--changing"}));
    ASSERT_EQ(Connect(), 1);
    ASSERT_TRUE(WaitForPicture());
    // Kept to show at the end that all updates went into the same bitmap.
    const HBITMAP first = Window()->GetFrameBitmap();
    ASSERT_TRUE(WaitUntil([&] { return m_plugin->GetFrontSession()->GetChangeCount() >= 6; }));
    // Held still: the frame stops moving ahead of the picture shown.
    ASSERT_EQ(::kill(static_cast<pid_t>(m_server->Child().Process().processId()), SIGUSR1), 0);
    // Both are declared outside the lambda so that the failure message can describe the last pair
    // compared.
    QImage shown, before;
    // The screen's clock may tick between the picture and the frame read here: compare a pair that
    // belong together.
    const bool same = WaitUntil(
        [&]
        {
            // QImage's comparison ignores the unused fourth byte of RGB32 pixels, so memcmp checks
            // that as well. It runs only after the images compared equal in size and format, which
            // keeps it inside both buffers.
            shown = BitmapToImage(Window()->GetFrameBitmap());
            before = ThroughADeviceBitmap(c.nDisplayBits);
            return !before.isNull() && shown == before &&
                   std::memcmp(shown.constBits(), before.constBits(),
                               static_cast<std::size_t>(before.sizeInBytes())) == 0;
        });
    EXPECT_TRUE(same) << "shown " << shown.width() << "x" << shown.height() << " format " << shown.format();
    EXPECT_EQ(shown.format(), QImage::Format_RGB32);
    EXPECT_EQ(Window()->GetFrameBitmap(), first) << "changed in place, not made anew";
}

// All rows use model 3815, which the test does not write itself: it relies on PhoneDepthTest's
// TearDown to put that value back after other models.
INSTANTIATE_TEST_SUITE_P(Depths, PhoneRawPictureTest,
                         ::testing::Values(DepthCase{"Raw16", 3815, 16, 240, 255},
                                           DepthCase{"Raw24", 3815, 24, 240, 255},
                                           DepthCase{"Raw32", 3815, 32, 240, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhoneInProcessTest, LightClientDrawsTheFirstPictureThenOnlyCounts)
{
    // Read when the controller connects, so it is set first; SetUp turns it off again for the next
    // test.
    Setting("UseLightClient", "true");
    ASSERT_TRUE(StartServer({"--fps", "10"}));
    ASSERT_EQ(Connect(), 1);
    ASSERT_TRUE(WaitForPicture());
    const HBITMAP first = Window()->GetFrameBitmap();
    // Matches a number at the very end of the title, as in "Phonebook 3 updates", and captures the
    // number alone.
    const QRegularExpression counted(QStringLiteral(" (\\d+) updates$"));
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            const QRegularExpressionMatch m = counted.match(Window()->GetWindowText());
            return m.hasMatch() && m.captured(1).toInt() >= 3;
        }))
        << Window()->GetWindowText().toStdString();
    // Three or more updates have been counted by now and the window still holds the bitmap of the
    // first picture.
    EXPECT_EQ(Window()->GetFrameBitmap(), first);
    EXPECT_GE(m_plugin->GetUpdateCount(), 3u);
    EXPECT_TRUE(Window()->GetWindowText().startsWith(QStringLiteral("z3815 - Phonebook")))
        << Window()->GetWindowText().toStdString();
}

TEST_F(PhoneInProcessTest, StreamsSwitchWithAVisibleScreen)
{
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(Connect(), 1);
    ASSERT_NE(Window(), nullptr);
    ASSERT_TRUE(Window()->IsWindowVisible());
    // Drops the events raised while connecting, so that the lists below start with the first
    // command.
    m_sink.Take();

    // A payload of 24 bytes that is zero but for the one at offset 4.
    std::vector<std::uint8_t> params(24, 0);
    params[4] = 3; // route 3 is stored as 1
    EXPECT_EQ(Execute(7, params), kResultDone);

    EXPECT_EQ(Execute(1), kResultStream1Started);
    // The whole list is compared, so an event that is added, dropped or moved fails the test.
    // Repeated codes are separate events and belong in the list.
    const std::vector<unsigned> started = {kEventScreenShown,
                                           kEventVolume,
                                           0x2059,
                                           0x2004,
                                           0x2004,
                                           0x2003,
                                           0x6000,
                                           0x201C,
                                           0x2010,
                                           0x2010,
                                           0x2056,
                                           0x2011,
                                           0x2015,
                                           0x100E,
                                           kEventState,
                                           kEventState,
                                           kEventState,
                                           kEventState,
                                           kEventState,
                                           kEventState};
    EXPECT_EQ(Codes(), started);
    EXPECT_FALSE(m_plugin->IsStream1Idle());
    // A second start is refused, but the screen and volume events at the head of the list are
    // raised before the refusal.
    EXPECT_EQ(Execute(1), kResultStreamRefused);
    EXPECT_EQ(Codes(), (std::vector<unsigned>{kEventScreenShown, kEventVolume}));

    // Volume keys while stream 1 runs; the device key raises the device list.
    m_plugin->OnEvent(kEventKey, 18, 0, nullptr, nullptr);
    EXPECT_EQ(m_plugin->GetVolume(), 11);
    m_plugin->OnEvent(kEventKey, 19, 0, nullptr, nullptr);
    EXPECT_EQ(m_plugin->GetVolume(), 10);
    EXPECT_EQ(Codes(), (std::vector<unsigned>{kEventVolume, kEventVolume}));
    m_plugin->OnEvent(kEventKey, 31, 0, nullptr, nullptr);
    EXPECT_EQ(Codes(), (std::vector<unsigned>{0x100E, 0x100E, 0x2059, 0x2004, 0x2004, 0x2003, 0x100E}));

    EXPECT_EQ(Execute(3), kResultStream1Stopped);
    EXPECT_TRUE(m_plugin->IsStream1Idle());
    m_sink.Take();

    // A refused 0x2003 and a refused other event of the list.
    m_sink.m_refused = {{0x2003, 1}};
    // The list stops at the refused event: 0x2003 is the last one recorded and nothing after it is
    // sent.
    EXPECT_EQ(Execute(2), kResultRouteRefused);
    EXPECT_EQ(Codes(), (std::vector<unsigned>{0x2059, 0x2004, 0x2004, 0x2003}));
    m_sink.m_refused = {{0x6000, 1}};
    // A refusal of an event other than 0x2003 gives a different result, and the stream must not
    // count as active afterwards.
    EXPECT_EQ(Execute(2), kResultStreamRefused);
    EXPECT_FALSE(m_plugin->IsStream2Active());
    // Without this the next start would be refused too.
    m_sink.m_refused.clear();
    m_sink.Take();

    // The key variant presses key 27 first; host event 0x2016 then only presses it again.
    EXPECT_EQ(Execute(17), kResultStream2Started);
    const std::vector<RecordedEvent> events = m_sink.Take();
    // Guards the two index accesses below, which would read past the end of a shorter list.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].nCode, kEventKey);
    EXPECT_EQ(events[0].nFirst, 27);
    EXPECT_EQ(events[1].nFirst, 27);
    // Two key events again, but the stream stays active: the event does not end it by itself.
    m_plugin->OnEvent(kEventStreamEndKey, 0, 0, nullptr, nullptr);
    EXPECT_EQ(Codes(), (std::vector<unsigned>{kEventKey, kEventKey}));
    EXPECT_TRUE(m_plugin->IsStream2Active());
    EXPECT_EQ(Execute(2), kResultStreamRefused);

    // Command 10 leaves a screen with an active stream alone.
    EXPECT_EQ(Execute(10), kResultDone);
    EXPECT_TRUE(Window()->IsWindowVisible());
    // With the stream stopped, the same command 10 that did nothing above now hides the window.
    EXPECT_EQ(Execute(4), kResultStream2Stopped);
    EXPECT_EQ(Execute(10), kResultDone);
    EXPECT_FALSE(Window()->IsWindowVisible());
    // A hidden window counts as none for starting a stream; command 9 has to show it first.
    EXPECT_EQ(Execute(2), kResultNoWindow);
    EXPECT_EQ(Execute(9), kResultDone);
    EXPECT_TRUE(Window()->IsWindowVisible());
    // The first value decides: 1 hides the screen and 0 shows it again.
    m_plugin->OnEvent(kEventHideScreen, 1, 0, nullptr, nullptr);
    EXPECT_FALSE(Window()->IsWindowVisible());
    m_plugin->OnEvent(kEventHideScreen, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(Window()->IsWindowVisible());

    // With the host busy, starts are refused with 8.
    m_plugin->OnEvent(0x2003, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(m_plugin->GetControlSession()->IsBusy());
    EXPECT_EQ(Execute(1), kResultBusy);
    EXPECT_EQ(Execute(2), kResultBusy);
    // A question is answered with yes here, so the refusal below cannot come from a declined box.
    platform::SetScriptedMessageBoxAnswer(IDYES);
    EXPECT_EQ(Execute(6, std::vector<std::uint8_t>(64, '5')), kResultDialRefused);
}

TEST_F(PhoneInProcessTest, HostKey59OnceOpensTheFlag6ApplicationTwiceSelects)
{
    // With no default application the choice goes to the chooser, which SetUp left without an
    // answer.
    Setting("DefaultApp", "0");
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(Connect(), 0); // the headless chooser cancels
    EXPECT_EQ(Window(), nullptr);

    m_plugin->OnEvent(kEventKey, 59, 0, nullptr, nullptr);
    // A single press is acted on only after the time for a second one has passed, so the window
    // has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return Window() != nullptr; }));
    EXPECT_TRUE(Window()->GetWindowText().endsWith(QStringLiteral("Phonebook")))
        << Window()->GetWindowText().toStdString();
    // Closes window and session at once, which leaves the controller ready for the next selection.
    m_plugin->OnWindowClosed();
    EXPECT_EQ(Window(), nullptr);
    EXPECT_EQ(m_plugin->GetFrontSession(), nullptr);

    // Two presses: the normal selection, here the chooser's third application.
    platform::SetHeadlessChoice(2);
    m_plugin->OnEvent(kEventKey, 59, 0, nullptr, nullptr);
    // No events are handled between the two calls, so the timer of the first press cannot run out
    // before the second arrives.
    m_plugin->OnEvent(kEventKey, 59, 0, nullptr, nullptr);
    ASSERT_NE(Window(), nullptr);
    EXPECT_TRUE(Window()->GetWindowText().endsWith(QStringLiteral("Settings")))
        << Window()->GetWindowText().toStdString();
    // The second press must also stop the timer, or the first would still be handled as a single
    // one later.
    EXPECT_FALSE(m_plugin->IsTimerRunning(kAppKeyTimer));
}

TEST_F(PhoneInProcessTest, ServerGoneClosesTheScreenAndSchedulesTheReconnection)
{
    // The test needs a screen that is fully up, so that its session is the one to notice the loss.
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(Connect(), 1);
    ASSERT_TRUE(WaitForPicture());
    // The screen session's own close handler closes the application; it must outlive that handler.
    m_server->Stop();
    // Both conditions are waited for together, because the screen and the control session notice
    // the closed connection separately.
    EXPECT_TRUE(WaitUntil([&] { return Window() == nullptr && m_plugin->IsTimerRunning(kReconnectTimer); }));
    EXPECT_EQ(m_plugin->GetFrontSession(), nullptr);
    EXPECT_EQ(m_plugin->GetControlSession(), nullptr);
    // Runs the deferred release of the closed screen while the controller still exists.
    QCoreApplication::processEvents();
}
} // namespace

namespace
{
// Counts the paint events of the widget it is installed on and changes nothing else.
struct CPaintCounter : QObject
{
    int nPaints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        nPaints += event->type() == QEvent::Paint;
        // False passes the event on, so the widget goes on painting as it would without the
        // filter.
        return false;
    }
};
} // namespace

// On the offscreen platform nobody sees the screen: it is not painted, yet after many updates made
// in place its bitmap, snapshot and thumbnail are exactly the frame's.
TEST_F(PhoneInProcessTest, AnUnseenScreenPaintsNothingYetItsSnapshotAndThumbnailAreExact)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("screen.png"));
    // Set before the server starts, so that the first picture already falls under it.
    platform::SetSnapshotPath(path.toStdString());
    // The same 32 bits are given to the thumbnail view and to MakeFramePicture below; the three
    // must agree.
    SetDisplayBitsPerPixel(32);
    ASSERT_TRUE(StartServer({"--fps", "20", "--changing"}));
    ASSERT_EQ(Connect(), 1);
    ASSERT_TRUE(WaitForPicture());
    ASSERT_TRUE(Window()->IsWindowVisible());
    // The window counts as visible, so commands that need a screen still work, but it is known
    // that nobody can see it.
    EXPECT_FALSE(Window()->IsSeen());
    CPaintCounter counter;
    // Installed after the first picture, so it counts only paints caused by the updates that
    // follow.
    Window()->GetPicture()->installEventFilter(&counter);
    ASSERT_TRUE(WaitUntil([&] { return m_plugin->GetFrontSession()->GetChangeCount() >= 8; }));
    EXPECT_EQ(counter.nPaints, 0);
    // Held still, the last picture's snapshot and thumbnail are written when due.
    ASSERT_EQ(::kill(static_cast<pid_t>(m_server->Child().Process().processId()), SIGUSR1), 0);
    // Room for the largest thumbnail, because the real size is known only after scaling.
    std::vector<std::uint16_t> expected(Results::kThumbnailMaxPixels);
    const bool exact = WaitUntil(
        [&]
        {
            const QImage shown = BitmapToImage(Window()->GetFrameBitmap());
            // The view only points at the pixels of `shown`, which therefore has to live as long
            // as the view is used.
            const Results::PictureView view{shown.constBits(), shown.width(), shown.height(),
                                            static_cast<int>(shown.bytesPerLine()), 32};
            int width = 0, height = 0;
            Results::Thumbnail thumbnail;
            // Until a thumbnail exists and can be read, the lambda returns false and WaitUntil
            // tries again. `expected` still has its full size on this path.
            if (!Results::ScaleToThumbnail(view, expected.data(), width, height) ||
                Results::CPhoneRecorder::Get().Thumbnail() == nullptr ||
                !Results::ReadThumbnail(*Results::CPhoneRecorder::Get().Thumbnail(), thumbnail))
                return false;
            // Cut to the real number of pixels, since vectors of different length never compare
            // equal.
            expected.resize(static_cast<std::size_t>(width) * height);
            // A snapshot file that is missing or cannot be read loads as a null image, which is
            // unequal, so the wait goes on until the file has been written.
            const bool same = thumbnail.pixels == expected && QImage(path) == shown;
            // Back to full size, because the next round scales into the same buffer.
            expected.resize(Results::kThumbnailMaxPixels);
            RFBRectangle frame; // the picture made whole from the frame
            m_plugin->GetFrontSession()->GetFrame(frame);
            return same && shown == MakeFramePicture(frame.m_PixelFormat, 32, frame.m_Pixels, frame.m_nWidth,
                                                     frame.m_nHeight);
        });
    EXPECT_TRUE(exact);
    // The path is kept for the whole process while the folder goes with this test, so later tests
    // must not go on writing there.
    platform::SetSnapshotPath("");
}
