/*
 * Checks how the session window places itself beside a host window, shows its indicators and
 * title, owns and saves its pictures, closes and repaints. The fixture wraps a plain widget as the
 * host and hands its handle and a recording event handler to the window under test, which starts
 * hidden. Bitmap, title and pane changes are checked at once, while moves, later snapshots and
 * repaints need turns of the event loop and are polled for. The snapshot path and the
 * offscreen-seen flag are shared by the whole process, so a test that sets them must not leave
 * them to the next one.
 */
#include "plugin/display/SessionWindow.h"
#include "platform/App.h"
#include "platform/Bitmap.h"
#include "plugin/display/SessionUIStatusBar.h"

#include "tests/support/ResourceModules.h"

#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using ORVA::CSessionUIStatusBar;
using ORVA::CSessionWindow;
using ORVA::ISessionWindowEventHandler;

namespace
{
using Dock = ORVA::CDockableWindow<CDialog>;

// The picture size given to each window; SolidBitmap uses it too, so its frames fit the picture
// exactly.
constexpr int kWidth = 240;
constexpr int kHeight = 255;

struct CRecorder : ISessionWindowEventHandler
{
    std::function<void()> onClosed;
    int nClosed = 0;
    void OnWindowClosed() override
    {
        ++nClosed;
        // Runs after the count is raised, because the hook may destroy the window that is making
        // this call. The recorder belongs to the fixture and outlives it.
        if (onClosed)
            onClosed();
    }
    void OnKey(UINT, UINT) override {}
    void OnPointer(const POINT*, UINT) override {}
};

// A bitmap of one colour in the 32-bit layout (B G R X).
HBITMAP SolidBitmap(QRgb colour)
{
    // Rows are 240 * 4 = 960 bytes, with no padding between them. The vector starts zeroed, so the
    // unused fourth byte of each pixel stays 0.
    std::vector<BYTE> bits(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < bits.size(); i += 4)
    {
        bits[i] = static_cast<BYTE>(qBlue(colour));
        bits[i + 1] = static_cast<BYTE>(qGreen(colour));
        bits[i + 2] = static_cast<BYTE>(qRed(colour));
    }
    return CreateBitmap(kWidth, kHeight, 1, 32, bits.data());
}

// GetObject() returns 0 for a handle that no longer names an object, which is how the tests see
// that a bitmap was freed. What it writes to info is not used.
bool IsLive(HBITMAP bitmap)
{
    BITMAP info;
    return GetObject(bitmap, &info) != 0;
}

class SessionWindowTest : public ::testing::Test
{
protected:
    // Runs once, before the first test: Qt needs its application object before any widget is made.
    static void SetUpTestSuite() { dialogtest::EnsureQtApp(); }
    void SetUp() override
    {
        m_module = dialogtest::ChainLanguageModule();
        ASSERT_NE(m_module->hModule, nullptr);
        m_hostWidget = std::make_unique<QWidget>();
        m_hostWidget->setGeometry(200, 200, 300, 400);
        m_hostWidget->show();
        // The attachment must come before GetSafeHwnd() below, which gives a null handle for a
        // CWnd without a window.
        ASSERT_TRUE(m_host.AttachWidget(m_hostWidget.get()));
        m_window = std::make_unique<CSessionWindow>(&m_handler, m_host.GetSafeHwnd(), kWidth, kHeight);
        ASSERT_TRUE(m_window->IsWindow());
        m_window->SetHostWnd(&m_host);
    }
    // Runs while m_window still exists. It takes back the path set by the snapshot tests, whose
    // temporary directories are gone by now.
    void TearDown() override { platform::SetSnapshotPath(""); }

    QDialog* Widget() const { return m_window->GetDialogWidget(); }

    // Moves the window as a user's drag would end, and waits for the window to settle.
    void DragTo(QPoint to, QPoint expected)
    {
        Widget()->move(to);
        // The expected place differs from the requested one when the window snaps, and snapping
        // takes effect only as events are handled, hence the polling. move() places the frame, so
        // the frame is compared. A failure here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(dialogtest::RunLoopUntil([&] { return Widget()->frameGeometry().topLeft() == expected; }))
            << "at " << Widget()->frameGeometry().x() << "," << Widget()->frameGeometry().y();
    }

    // Destruction runs from the last member up: the window goes first, while the handler, host and
    // module it was given still exist.
    std::unique_ptr<dialogtest::CChainedModule> m_module;
    std::unique_ptr<QWidget> m_hostWidget;
    CWnd m_host;
    CRecorder m_handler;
    std::unique_ptr<CSessionWindow> m_window;
};

TEST(DockableWindowTest, SnapsWithinTenPixelsOfThreeSides)
{
    // Edges are counted as x + width and y + height; QRect::right() and bottom() would give 399
    // and 499.
    const QRect host(100, 100, 300, 400); // right edge 400, bottom edge 500
    const QSize size(240, 280);
    struct Case
    {
        const char* name;
        QPoint at;
        int side;
        QPoint docked;
    };
    // Each limit is tried on both sides. For the left dock the window's right edge counts: x =
    // -150 puts it at 90, 10 short of the host's 100, and x = -151 puts it at 89, too far. The top
    // may lie from the host's top to its bottom, so 99 fails and 500 passes. Where both the right
    // side and the bottom are in reach, as at (390, 500), the right side wins. Side docks also
    // align the tops, so y = 300 becomes 100.
    const Case cases[] = {
        {"left edge 10 right of the host's right edge", {410, 100}, ORVA::kDockRight, {400, 100}},
        {"11 pixels away", {411, 100}, ORVA::kDockNone, {}},
        {"10 left of it, top at the host's bottom", {390, 500}, ORVA::kDockRight, {400, 100}},
        {"top above the host", {405, 99}, ORVA::kDockNone, {}},
        {"right edge 10 left of the host's left edge",
         {100 - 240 - 10, 300},
         ORVA::kDockLeft,
         {100 - 240, 100}},
        {"right edge 11 left of it", {100 - 240 - 11, 300}, ORVA::kDockNone, {}},
        {"top 5 below the host's bottom", {150, 505}, ORVA::kDockBelow, {100, 500}},
        {"top 5 below, left edge left of the host", {99, 505}, ORVA::kDockNone, {}},
        {"top 10 above the host's bottom, left at its right", {400, 490}, ORVA::kDockRight, {400, 100}},
    };
    for (const Case& c : cases)
    {
        QPoint position;
        EXPECT_EQ(Dock::SnapSide(QRect(c.at, size), host, position), c.side) << c.name;
        // Rows without a dock give no position, so none is compared.
        if (c.side != ORVA::kDockNone)
        {
            EXPECT_EQ(position, c.docked) << c.name;
        }
    }
}

TEST_F(SessionWindowTest, PictureAtTheOriginAtTheModelsSizeWithTheStatusBarBelow)
{
    QLabel* picture = m_window->GetPicture();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->geometry(), QRect(0, 0, kWidth, kHeight));
    CSessionUIStatusBar* bar = m_window->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    // The picture fills rows 0 to 254, so the bar starts at row 255 with no gap.
    EXPECT_EQ(bar->geometry().top(), kHeight);
    EXPECT_EQ(bar->width(), kWidth);
    EXPECT_EQ(Widget()->size(), QSize(kWidth, kHeight + bar->height()));
    EXPECT_FALSE(m_window->IsWindowVisible()) << "the controller shows it";
    EXPECT_FALSE(Widget()->windowIcon().isNull());
    EXPECT_EQ(bar->GetPaneText(0), QStringLiteral("Stream 1: off"));
    EXPECT_EQ(bar->GetPaneText(1), QStringLiteral("Stream 2: off"));
    // Each indicator's text fits its half of the narrowest screen, whatever its state.
    for (int pane = 0; pane < CSessionUIStatusBar::kPaneCount; ++pane)
    {
        m_window->SetPaneState(pane, true);
        // The 2 pixels taken off are the right margin that PaneColoursFollowTheirStates looks for.
        EXPECT_LE(bar->fontMetrics().horizontalAdvance(bar->GetPaneText(pane)),
                  bar->GetPaneRect(pane).width() - 2)
            << bar->GetPaneText(pane).toStdString();
    }
}

TEST_F(SessionWindowTest, OpensBesideItsHostUndocked)
{
    // Twice the snapping distance, so that opening beside the host does not dock the window by
    // itself.
    const int gap = 2 * CSessionWindow::kSnapDistance;
    m_window->ShowWindow(SW_SHOW);
    QRect host = m_hostWidget->frameGeometry();
    ASSERT_TRUE(dialogtest::RunLoopUntil([&] { return Widget()->isVisible(); }));
    EXPECT_EQ(Widget()->frameGeometry().topLeft(), QPoint(host.x() + host.width() + gap, host.y()));
    EXPECT_EQ(m_window->GetDockSide(), ORVA::kDockNone);

    // A host at the screen's right edge gets its screen on its left.
    const QRect screen = m_hostWidget->screen()->availableGeometry();
    // QRect::right() is the last column inside the rectangle, hence the + 1. On a screen from 0 to
    // 799 a host 300 wide moves to 800 - 300 = 500 and leaves no room on its right.
    m_hostWidget->move(screen.right() + 1 - host.width(), screen.top());
    host = m_hostWidget->frameGeometry();
    CSessionWindow second(&m_handler, m_host.GetSafeHwnd(), kWidth, kHeight);
    second.ShowWindow(SW_SHOW);
    const QRect frame = second.GetDialogWidget()->frameGeometry();
    // Its frame's size is known only once shown: the gap may differ by the frame's width.
    const int frameRight = frame.x() + frame.width();
    // The frame must end farther from the host than the snapping distance, or the window would
    // count as docked.
    EXPECT_LT(frameRight, host.x() - CSessionWindow::kSnapDistance);
    EXPECT_GE(frameRight, host.x() - gap - 16);
    EXPECT_EQ(frame.y(), host.y());
    EXPECT_EQ(second.GetDockSide(), ORVA::kDockNone);
}

TEST_F(SessionWindowTest, DockedWindowFollowsTheHost)
{
    m_window->ShowWindow(SW_SHOW);
    const QRect host = m_hostWidget->frameGeometry();
    const int width = Widget()->frameGeometry().width();
    // A drag that ends 8 pixels short of the host's left edge docks at side 2.
    DragTo(QPoint(host.x() - width - 8, host.y() + 50), QPoint(host.x() - width, host.y()));
    ASSERT_EQ(m_window->GetDockSide(), ORVA::kDockLeft);

    m_hostWidget->move(500, 100);
    // The test reports the host's move itself. Docked on the left, the window must end at x = 500
    // - width, so that its right edge touches the host again.
    m_window->OnHostWindowChanged(m_host.GetSafeHwnd(), 0, 500, 100, host.width(), host.height());
    ASSERT_TRUE(dialogtest::RunLoopUntil(
        [&] { return Widget()->frameGeometry().topLeft() == QPoint(500 - width, 100); }));
    EXPECT_EQ(Widget()->frameGeometry().x() + Widget()->frameGeometry().width(), 500);
    EXPECT_EQ(m_window->GetDockSide(), ORVA::kDockLeft);

    m_window->OnHostWindowChanged(m_host.GetSafeHwnd(), ORVA::kSizeMinimized, 500, 100, host.width(),
                                  host.height());
    EXPECT_FALSE(m_window->IsWindowVisible());
    // Hidden, it no longer follows: the controller shows it again.
    m_window->OnHostWindowChanged(m_host.GetSafeHwnd(), 0, 600, 100, host.width(), host.height());
    EXPECT_FALSE(m_window->IsWindowVisible());
}

TEST_F(SessionWindowTest, UndockedWindowIgnoresTheHost)
{
    m_window->ShowWindow(SW_SHOW);
    // The host's frame starts near (200, 200). From x = 20 the window's right edge lies about 60
    // pixels past the host's left edge, and its top is above the host's, so no side is in reach.
    DragTo(QPoint(20, 30), QPoint(20, 30));
    ASSERT_EQ(m_window->GetDockSide(), ORVA::kDockNone);
    // The same report hides a docked window; an undocked one must stay visible and in place.
    m_window->OnHostWindowChanged(m_host.GetSafeHwnd(), ORVA::kSizeMinimized, 0, 0, 300, 400);
    EXPECT_TRUE(m_window->IsWindowVisible());
    m_window->OnHostWindowChanged(m_host.GetSafeHwnd(), 0, 700, 700, 300, 400);
    EXPECT_EQ(Widget()->frameGeometry().topLeft(), QPoint(20, 30));
}

TEST_F(SessionWindowTest, PaneColoursFollowTheirStates)
{
    m_window->SetPaneState(0, true);
    CSessionUIStatusBar* bar = m_window->GetStatusBar();
    EXPECT_EQ(bar->GetPaneText(0), QStringLiteral("Stream 1: on"));
    EXPECT_TRUE(bar->IsPaneOn(0));
    EXPECT_FALSE(bar->IsPaneOn(1));
    QImage image(bar->size(), QImage::Format_RGB32);
    // Qt::gray passes none of the four colour tests below, so a pixel the bar leaves unpainted is
    // not counted as background or text.
    image.fill(Qt::gray);
    bar->render(&image);

    // Counts the pixels of each kind inside one pane.
    const auto count = [&](int pane, auto&& test)
    {
        int n = 0;
        const QRect rc = bar->GetPaneRect(pane);
        // QRect::bottom() and right() lie inside the rectangle, so the loops include them.
        for (int y = rc.top(); y <= rc.bottom(); ++y)
            for (int x = rc.left(); x <= rc.right(); ++x)
                n += test(image.pixelColor(x, y)) ? 1 : 0;
        return n;
    };
    // Backgrounds must match exactly, while text is matched by brightness because smoothed glyph
    // edges blend with the background. Red has no green or blue and so does not pass as light.
    const auto red = [](QColor c) { return c == QColor(255, 0, 0); };
    const auto white = [](QColor c) { return c == QColor(255, 255, 255); };
    const auto light = [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; };
    const auto dark = [](QColor c) { return c.red() < 90 && c.green() < 90 && c.blue() < 90; };
    const int area0 = bar->GetPaneRect(0).width() * bar->GetPaneRect(0).height();
    EXPECT_GT(count(0, red), area0 / 2) << "pane 0 on: red";
    EXPECT_GT(count(0, light), 0) << "with white text";
    EXPECT_EQ(count(0, dark), 0);
    EXPECT_GT(count(1, white), area0 / 2) << "pane 1 off: white";
    EXPECT_GT(count(1, dark), 0) << "with black text";
    EXPECT_EQ(count(1, red), 0);
    // The text ends 2 pixels inside the pane's right edge (a glyph's overhang may reach one further).
    const QRect rc1 = bar->GetPaneRect(1);
    for (int y = rc1.top(); y <= rc1.bottom(); ++y)
        EXPECT_TRUE(white(image.pixelColor(rc1.right(), y))) << rc1.right() << "," << y;
    const auto inColumns = [&](int from, int to)
    {
        int n = 0;
        for (int y = rc1.top(); y <= rc1.bottom(); ++y)
            for (int x = from; x <= to; ++x)
                n += dark(image.pixelColor(x, y)) ? 1 : 0;
        return n;
    };
    EXPECT_GT(inColumns(rc1.right() - 12, rc1.right() - 2), 0) << "right-aligned";
    // In a pane 120 pixels wide this covers the first 31 columns; the text has to fit in the rest
    // for the check to hold.
    EXPECT_EQ(inColumns(rc1.left(), rc1.left() + rc1.width() / 4), 0) << "not left-aligned";
}

TEST_F(SessionWindowTest, RefreshReloadsThePanesInTheirStates)
{
    m_window->SetPaneState(1, true);
    m_window->RefreshPanes();
    EXPECT_EQ(m_window->GetStatusBar()->GetPaneText(1), QStringLiteral("Stream 2: on"));
    EXPECT_EQ(m_window->GetStatusBar()->GetPaneText(0), QStringLiteral("Stream 1: off"));
    // Only panes 0 and 1 exist; another index must leave their states alone.
    m_window->SetPaneState(2, true); // no such pane
    EXPECT_TRUE(m_window->GetStatusBar()->IsPaneOn(1));
}

TEST_F(SessionWindowTest, UpdateCountIsAppendedToThePlainBaseTitle)
{
    // The percent signs would be replaced or misread if the title were used as a format string;
    // they must come through unchanged.
    m_window->SetBaseTitle(QStringLiteral("z3815 - 100% %1 %u Phone"));
    m_window->SetUpdateCount(3);
    EXPECT_EQ(m_window->GetWindowText(), QStringLiteral("z3815 - 100% %1 %u Phone 3 updates"));
    // Larger than a signed 32-bit integer holds: read as one, it would show as -294967296. The new
    // count also replaces the 3 instead of following it.
    m_window->SetUpdateCount(4000000000u);
    EXPECT_EQ(m_window->GetWindowText(), QStringLiteral("z3815 - 100% %1 %u Phone 4000000000 updates"));
}

// SetFrameBitmap() takes over the handle in every case tried here, even once the window is
// destroyed, so a caller must not delete it afterwards.
TEST_F(SessionWindowTest, TheWindowOwnsItsBitmaps)
{
    HBITMAP first = SolidBitmap(qRgb(255, 0, 0));
    HBITMAP second = SolidBitmap(qRgb(0, 0, 255));
    m_window->SetFrameBitmap(first);
    EXPECT_TRUE(IsLive(first));
    m_window->SetFrameBitmap(first); // the same one again is kept, not freed
    EXPECT_TRUE(IsLive(first));
    m_window->SetFrameBitmap(second);
    EXPECT_FALSE(IsLive(first)) << "replaced: freed";
    EXPECT_TRUE(IsLive(second));
    EXPECT_EQ(BitmapToImage(m_window->GetFrameBitmap()).pixelColor(5, 5), QColor(0, 0, 255));

    m_window->DestroyWindow();
    EXPECT_TRUE(IsLive(second)) << "owned by the object until it goes";
    HBITMAP late = SolidBitmap(qRgb(0, 255, 0));
    m_window->SetFrameBitmap(late);
    EXPECT_FALSE(IsLive(late)) << "no window: freed at once";
    m_window.reset();
    EXPECT_FALSE(IsLive(second));
}

TEST_F(SessionWindowTest, PicturesAreSavedAsPngAtomically)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("screen.png"));
    platform::SetSnapshotPath(path.toStdString());
    m_window->SetFrameBitmap(SolidBitmap(qRgb(255, 0, 0)));
    // No event loop has run since the call, so the file must have been written inside
    // SetFrameBitmap().
    ASSERT_TRUE(QFileInfo::exists(path)) << "the first picture is written at once";
    EXPECT_EQ(QImage(path).pixelColor(0, 0), QColor(255, 0, 0));
    // Pictures in quick succession: the last one is written once they stop.
    m_window->SetFrameBitmap(SolidBitmap(qRgb(0, 255, 0)));
    m_window->SetFrameBitmap(SolidBitmap(qRgb(0, 0, 255)));
    // Until the delayed write the file may still hold an earlier picture, so the test waits for
    // the last colour, blue.
    ASSERT_TRUE(dialogtest::RunLoopUntil([&] { return QImage(path).pixelColor(0, 0) == QColor(0, 0, 255); }));
    EXPECT_EQ(QImage(path).size(), QSize(kWidth, kHeight));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("screen.png")})
        << "no temporary left";
}

TEST_F(SessionWindowTest, ClosingTellsTheHostAndTheHandlerWhichMayDestroyIt)
{
    int noApplication = 0;
    m_host.OnMessage(WM_HOST_NO_APPLICATION,
                     [&](WPARAM w, LPARAM l) -> LRESULT
                     {
                         EXPECT_EQ(w, 0u);
                         EXPECT_EQ(l, 0);
                         EXPECT_EQ(m_handler.nClosed, 0) << "the host first";
                         ++noApplication;
                         return 0;
                     });
    m_window->SetFrameBitmap(SolidBitmap(qRgb(1, 2, 3)));
    m_window->ShowWindow(SW_SHOW);
    // Turns null when the dialog is deleted, where a plain pointer would be left dangling.
    QPointer<QDialog> widget = Widget();
    // Destroys the window object from within its own close call. Its code must not touch members
    // after the callback, and the dialog has to outlive the close() still running on it.
    m_handler.onClosed = [&] { m_window.reset(); }; // as the controller does
    widget->close();
    EXPECT_EQ(noApplication, 1);
    EXPECT_EQ(m_handler.nClosed, 1);
    EXPECT_EQ(m_window, nullptr);
    EXPECT_TRUE(dialogtest::RunLoopUntil(
        [&]
        {
            // Qt holds back deferred deletions until control returns to a suitable event loop
            // level, so they are sent explicitly.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return widget.isNull();
        }));
}
} // namespace

namespace
{
// Counts the picture's paint events and what they covered.
struct CPaintCounter : QObject
{
    int nPaints = 0;
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
        {
            ++nPaints;
            painted += static_cast<QPaintEvent*>(event)->region();
        }
        // Only watches: false lets the event go on, so the picture is still painted.
        return false;
    }
};
} // namespace

// Seen, a change in place repaints only its areas, from the bitmap itself; unseen (the offscreen
// platform as it is, or minimised) nothing is painted, and the bitmap and its snapshot stay exact.
TEST_F(SessionWindowTest, OnlyChangedAreasArePaintedAndOnlyWhileSeen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("screen.png"));
    platform::SetSnapshotPath(path.toStdString());
    CPaintCounter counter;
    m_window->GetPicture()->installEventFilter(&counter); // sees the events before the window does
    const HBITMAP bitmap = SolidBitmap(qRgb(255, 0, 0));
    // The window owns the bitmap from here on, and no other replaces it, so the handle stays
    // usable for the in-place changes below.
    m_window->SetFrameBitmap(bitmap);
    m_window->ShowWindow(SW_SHOW);
    QCoreApplication::processEvents();

    // Unseen: the window changes its picture and paints nothing.
    counter.nPaints = 0;
    // The window has been shown, yet it counts as unseen on the offscreen platform until
    // SetOffscreenSeen(true).
    EXPECT_FALSE(m_window->IsSeen());
    auto paintBlue = [&](const QRect& area)
    {
        // The drawing callback captures nothing, so the rectangle reaches it through the context
        // pointer. The call is over before the local struct goes.
        struct Area
        {
            QRect rect;
        } a{area};
        WriteBitmapPictureInPlace(
            bitmap,
            [](void* c, QImage& picture)
            { QPainter(&picture).fillRect(static_cast<Area*>(c)->rect, QColor(0, 0, 255)); },
            &a);
        // The handle stays the same, so the window has to be told which area changed, after the
        // pixels are written.
        m_window->FramePictureChanged(area);
    };
    // Covers x 10 to 14 and y 20 to 24; the pixel sampled below, (12, 22), is its centre.
    paintBlue(QRect(10, 20, 5, 5));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(counter.nPaints, 0);
    EXPECT_EQ(QImage(path).pixelColor(12, 22), QColor(255, 0, 0)) << "the first picture, saved at once";
    ASSERT_TRUE(
        dialogtest::RunLoopUntil([&] { return QImage(path).pixelColor(12, 22) == QColor(0, 0, 255); }))
        << "the changed picture is saved all the same";
    EXPECT_EQ(QImage(path), BitmapToImage(bitmap));
    EXPECT_EQ(m_window->GetPicture()->grab().toImage().pixelColor(12, 22), QColor(0, 0, 255))
        << "a grab still paints the picture as it is";

    // Seen: exactly the changed area is painted.
    CSessionWindow::SetOffscreenSeen(true);
    ASSERT_TRUE(m_window->IsSeen());
    // Lets any repaint caused by becoming seen happen before the counter is cleared; the grab
    // above painted too. Otherwise the region compared below could hold more than the changed
    // area.
    QCoreApplication::processEvents();
    counter.nPaints = 0;
    counter.painted = QRegion();
    paintBlue(QRect(100, 200, 7, 3));
    ASSERT_TRUE(dialogtest::RunLoopUntil([&] { return counter.nPaints > 0; }));
    EXPECT_EQ(counter.painted, QRegion(100, 200, 7, 3));
    const QImage shown = m_window->GetPicture()->grab().toImage();
    EXPECT_EQ(shown.pixelColor(103, 201), QColor(0, 0, 255));
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(255, 0, 0));

    // Minimised: unseen again.
    Widget()->showMinimized();
    // The offscreen flag is still on here, so being minimised alone makes the window unseen.
    EXPECT_FALSE(m_window->IsSeen());
    // The flag is static and would otherwise stay on for windows in later tests.
    CSessionWindow::SetOffscreenSeen(false);
}
