// The host's own window among many: placed off the tester's dialog, painted while Connect waits, and
// the owner of the phone's message boxes.
#include "host/HostWindow.h"
#include "common/results/ResultsArea.h"
#include "host/HostPlacement.h"

#include "platform/App.h"
#include "platform/MessageBox.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

using namespace Host;

namespace
{
// The frame size handed to HostPlacement as that of a host window. Its 368 x 332 decides which
// gaps beside a dialog can take a host.
const QSize kFrame(368, 332);

// The frames of hosts 1..count on `screen` with the dialog at `tester`.
std::vector<QRect> Frames(const QRect& screen, const std::optional<QRect>& tester, int count)
{
    // Launch numbers start at 1, so frames[i] belongs to host i + 1. The checks below add the 1
    // back when they name a host.
    std::vector<QRect> frames;
    for (int index = 1; index <= count; ++index)
        frames.emplace_back(HostPlacement::Position(screen, tester, kFrame, index), kFrame);
    return frames;
}
} // namespace

class HostWindowTest : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and each data row, also after a failed one. A
    // variable left set would otherwise place the windows of the next test.
    void cleanup()
    {
        unsetenv(Results::kPhoneVariable);
        unsetenv(Results::kTesterRectVariable);
    }

    void environmentValues_data()
    {
        // A row passes only with exactly four numbers and a usable size; a negative origin is
        // fine, since a screen can lie left of the primary one.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isRect");
        QTest::newRow("rect") << "10,20,300,400" << true;
        QTest::newRow("negative origin") << "-1600,0,320,280" << true;
        QTest::newRow("zero width") << "10,20,0,400" << false;
        QTest::newRow("three numbers") << "10,20,300" << false;
        QTest::newRow("five numbers") << "1,2,3,4,5" << false;
        QTest::newRow("letters") << "a,b,c,d" << false;
        QTest::newRow("empty") << "" << false;
    }
    void environmentValues()
    {
        QFETCH(QString, text);
        QFETCH(bool, isRect);
        const std::string bytes = text.toStdString();
        QCOMPARE(HostPlacement::ParseRect(bytes).has_value(), isRect);
        // The other rows check only whether a rectangle comes back; this one also checks that the
        // four numbers land in the order x, y, width, height.
        if (text == "10,20,300,400")
            QCOMPARE(*HostPlacement::ParseRect(bytes), QRect(10, 20, 300, 400));
        // Sets, reads and unsets the variable in one go, so that no call sees the number of the
        // one before. A 0 stands for no launch number, which is also what text with trailing
        // letters gives.
        auto launchNumber = [](const char* text)
        {
            setenv(Results::kPhoneVariable, text, 1);
            const int index = Results::PhoneFromEnvironment();
            unsetenv(Results::kPhoneVariable);
            return index;
        };
        QCOMPARE(launchNumber("7"), 7);
        QCOMPARE(launchNumber("0"), 0);
        QCOMPARE(launchNumber("3x"), 0);
    }

    // The dialog as large as it opens (the 316 x 360), centred or in a corner of three screens:
    // the grid of the whole screen would touch a centred dialog in every cell.
    void hostsLeaveTheDialogUncovered_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("tester");
        // What the cells keep off the dialog: 2 the host and its session window, 1 the host, 0 nothing.
        QTest::addColumn<int>("keptClear");
        const QSize dialog(316, 360);
        // QRect::center() of a 316 x 360 rectangle lies 157, 179 from its top left, so subtracting
        // that makes both centres meet. On 1600x1000 the screen's centre is 799,499 and the dialog
        // starts at 642,320.
        auto centred = [&](const QRect& screen) { return QRect(screen.center() - QPoint(157, 179), dialog); };
        for (const QRect& screen : {QRect(0, 0, 1280, 800), QRect(0, 0, 1600, 1000), QRect(0, 0, 1920, 1080)})
        {
            const QByteArray size =
                QByteArray::number(screen.width()) + "x" + QByteArray::number(screen.height());
            // A centred dialog leaves 482, 642 and 802 pixels on either side for the three widths.
            // Only the last strip is expected to take a host together with its session window.
            const int centredKept = screen.width() >= 1920 ? 2 : 1;
            QTest::newRow(size + " centred") << screen << centred(screen) << centredKept;
            QTest::newRow(size + " top left") << screen << QRect(screen.topLeft(), dialog) << 2;
            // bottomRight() is the last pixel inside the screen, so the offset is one less than
            // the dialog's size. On 1280x800 that is 1279,799 and the dialog starts at 964,440.
            QTest::newRow(size + " bottom right")
                << screen << QRect(screen.bottomRight() - QPoint(315, 359), dialog) << 2;
        }
        QTest::newRow("1600x1000 the issue's dialog")
            << QRect(0, 0, 1600, 1000) << QRect(642, 320, 316, 360) << 1;
        // Cells have to be counted from the screen's own origin: positions worked out from 0,0
        // would fall outside this screen or onto the dialog.
        QTest::newRow("screen not at the origin")
            << QRect(100, 50, 1600, 1000) << QRect(100, 50, 320, 300) << 2;
        // The centred dialog starts at 354,204 here, which leaves 354 pixels at each side and 204
        // above and below. A frame of 368 x 332 fits in none of these gaps, so nothing is kept
        // clear.
        QTest::newRow("no room beside the dialog")
            << QRect(0, 0, 1024, 768) << centred(QRect(0, 0, 1024, 768)) << 0;
        // The screen ends at x = 1599 and the dialog begins at 1600, so they share no pixel and
        // there is nothing to avoid.
        QTest::newRow("dialog on another screen") << QRect(0, 0, 1600, 1000) << QRect(1600, 0, 316, 360) << 0;
    }
    void hostsLeaveTheDialogUncovered()
    {
        QFETCH(QRect, screen);
        QFETCH(QRect, tester);
        QFETCH(int, keptClear);
        const HostPlacement::Cells cells = HostPlacement::FreeCells(screen, tester, kFrame);
        // There must be cells even when nothing can be kept off the dialog, since the hosts still
        // need places.
        QVERIFY(!cells.corners.empty());
        // Turns the row's number into the size FreeCells reports: no size for 0, the frame for 1,
        // and the frame widened by kSessionRoom for 2. The height never grows, because the session
        // window's room is beside the host.
        const std::optional<QSize> expectedKept =
            keptClear == 0
                ? std::nullopt
                : std::optional(kFrame + QSize(keptClear == 2 ? HostPlacement::kSessionRoom : 0, 0));
        QCOMPARE(cells.keptClear, expectedKept);
        // Far more hosts than cells: the cells fill and the rest cascade.
        const std::vector<QRect> frames = Frames(screen, tester, 60);
        // The hosts that cascade after the last cell are held to the same rules as those in cells:
        // wholly on the screen and, where possible, off the dialog.
        for (std::size_t i = 0; i < frames.size(); ++i)
        {
            const QString index = QString::number(i + 1);
            QVERIFY2(screen.contains(frames[i]), qPrintable(index));
            // The area tested starts at the frame's corner but has the kept-clear size, so with 2
            // it includes the session window's room to the right of the host.
            if (cells.keptClear)
                QVERIFY2(!QRect(frames[i].topLeft(), *cells.keptClear).intersects(tester), qPrintable(index));
        }
        // The cells are taken in order and cover neither one another nor each other's session window.
        for (std::size_t a = 0; a < cells.corners.size() && a < frames.size(); ++a)
        {
            QCOMPARE(frames[a].topLeft(), cells.corners[a]);
            // Widening the earlier frame to the right by kSessionRoom stands for its session
            // window, which a later host must not cover either.
            for (std::size_t b = a + 1; b < cells.corners.size() && b < frames.size(); ++b)
                QVERIFY(!frames[a].adjusted(0, 0, HostPlacement::kSessionRoom, 0).intersects(frames[b]));
        }
        // The 30 phones each at a place of their own, not all on one spot.
        for (std::size_t a = 0; a < 30; ++a)
            for (std::size_t b = a + 1; b < 30; ++b)
                QVERIFY2(frames[a].topLeft() != frames[b].topLeft(),
                         qPrintable(QStringLiteral("%1 and %2").arg(a + 1).arg(b + 1)));
    }

    void windowGoesToItsCellFromTheEnvironment()
    {
        // The available area leaves out what the desktop reserves, such as panels.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Small enough that even the offscreen platform's small screen has room beside it.
        const QRect tester(screen.topLeft(), QSize(200, 150));
        // Written as x,y,width,height, the form that ParseRect accepts.
        setenv(Results::kTesterRectVariable,
               QStringLiteral("%1,%2,%3,%4")
                   .arg(tester.x())
                   .arg(tester.y())
                   .arg(tester.width())
                   .arg(tester.height())
                   .toLatin1()
                   .constData(),
               1);
        std::vector<QPoint> placed;
        for (int index : {1, 2, 3})
        {
            setenv(Results::kPhoneVariable, std::to_string(index).c_str(), 1);
            // Each round's window is destroyed before the next one is made. The different
            // positions therefore come from the launch number alone and not from stepping aside
            // for a window already open.
            CHostWindow window;
            window.PlaceFromEnvironment();
            window.show();
            // The frame around a window is known for certain only once it is shown, so
            // frameGeometry() is read after this wait.
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QVERIFY2(!window.frameGeometry().intersects(tester), qPrintable(QString::number(index)));
            QVERIFY(std::find(placed.begin(), placed.end(), window.pos()) == placed.end());
            placed.push_back(window.pos());
        }
        // Without a launch number the window stays where it was put.
        unsetenv(Results::kPhoneVariable);
        // The dialog's rectangle is still set in the environment at this point; the missing launch
        // number alone must be enough to leave the window at 5,6.
        CHostWindow byHand;
        byHand.move(5, 6);
        byHand.PlaceFromEnvironment();
        QCOMPARE(byHand.pos(), QPoint(5, 6));
    }

    void waitingWindowIsPaintedBeforeConnectBlocks()
    {
        CHostWindow window;
        window.SetServer(QStringLiteral("127.0.0.1:44443"));
        window.SetState(QString::fromLatin1(kWaitingForConnect));
        window.ShowPainted();
        // What is on the screen now, with no event handled since: the picture Connect's wait leaves.
        const QImage shown =
            window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(!shown.isNull());
        // Pixels are sorted by brightness: below 64 counts as dark, above 160 as light, and what
        // lies between counts as neither, so smoothed text edges do not blur the result.
        int dark = 0;
        int light = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
            {
                const int grey = qGray(shown.pixel(x, y));
                dark += grey < 64 ? 1 : 0;
                light += grey > 160 ? 1 : 0;
            }
        const int pixels = shown.width() * shown.height();
        // A window that is up but not yet painted fails here, since more than half of its pixels
        // must be light. The next check then asks for the dark pixels of the text.
        QVERIFY2(light > pixels / 2, "the window is black");
        QVERIFY2(dark > 100, "the window shows no text");
        bool saysWaiting = false;
        // The pixels show that something was drawn but not what it says, so the wording is checked
        // on the labels.
        for (const QLabel* label : window.findChildren<QLabel*>())
            saysWaiting = saysWaiting || label->text() == QLatin1String("Waiting for Connect");
        QVERIFY(saysWaiting);
    }

    void messageBoxOpensOverItsHostWindow()
    {
        // A real box, as with a display.
        platform::SetHeadless(false);
        CHostWindow window;
        window.move(500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget* parent = nullptr;
        QRect boxFrame;
        // The timer is queued before the box opens because AfxMessageBox does not return until the
        // box is closed. It fires inside the box's own event loop, where the box is the active
        // modal widget.
        QTimer::singleShot(0, &window,
                           [&]
                           {
                               auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                               // With no message box up, parent stays null and the comparison
                               // below fails.
                               if (box == nullptr)
                                   return;
                               parent = box->parentWidget();
                               boxFrame = box->frameGeometry();
                               // Accepting ends the box's event loop and lets AfxMessageBox
                               // return, so the parent and the frame are read before it.
                               box->accept();
                           });
        AfxMessageBox(QStringLiteral("No application list has been received from the server."), MB_OK);
        // Headless mode comes back before the checks, because a failing QCOMPARE returns from the
        // function at once and would leave it off.
        platform::SetHeadless(true);
        QCOMPARE(parent, static_cast<QWidget*>(&window));
        // Only the centre of the box has to lie over the window; the box itself may be wider than
        // its host.
        QVERIFY2(window.frameGeometry().contains(boxFrame.center()),
                 qPrintable(QStringLiteral("box at %1,%2").arg(boxFrame.x()).arg(boxFrame.y())));
    }
};

// Supplies main() with a QApplication. The moc file is included below it because a class with
// Q_OBJECT in a .cpp file needs its generated code in the same file.
QTEST_MAIN(HostWindowTest)
#include "HostWindowTest.moc"
