/*
 * Sends synthesized key and mouse events to a live session window and checks which calls come out
 * at its event handler. Qt Test calls init() and cleanup() around each test function and each data
 * row, so every run has a fresh window and an empty recorder. The handler is called while an event
 * is being sent, so the recorded pairs are compared straight afterwards, without running an event
 * loop.
 */
#include "platform/Types.h"
#include "plugin/display/SessionUIStatusBar.h"
#include "plugin/display/SessionWindow.h"

#include "tests/support/ResourceModules.h"

#include <QDialog>
#include <QKeyEvent>
#include <QtTest>

#include <memory>
#include <utility>
#include <vector>

using ORVA::CSessionWindow;

namespace
{
struct CRecorder : ORVA::ISessionWindowEventHandler
{
    // A press is recorded with 0 and a release with 1, the reverse of points, so one click gives
    // 0, 1 here and 1, 0 there.
    std::vector<std::pair<UINT, UINT>> keys;     // symbol, released
    std::vector<std::pair<QPoint, UINT>> points; // point, pressed
    void OnWindowClosed() override {}
    void OnKey(UINT nKeySym, UINT nReleased) override { keys.emplace_back(nKeySym, nReleased); }
    void OnPointer(const POINT* pPoint, UINT nPressed) override
    {
        points.emplace_back(QPoint(pPoint->x, pPoint->y), nPressed);
    }
};
using Keys = std::vector<std::pair<UINT, UINT>>;

void SendKey(QWidget* widget, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    // Built by hand because QTest::keyClick() cannot set the auto-repeat flag.
    QKeyEvent event(type, key, modifiers, QString(), autoRepeat);
    QApplication::sendEvent(widget, &event);
}
} // namespace

// Lets Keys serve as a test data column; the macro must stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Keys)

class SessionWindowInputTest : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the window goes before the handler it calls and
    // the module.
    std::unique_ptr<dialogtest::CChainedModule> m_module;
    CRecorder m_handler;
    std::unique_ptr<CSessionWindow> m_window;

    QDialog* Widget() const { return m_window->GetDialogWidget(); }

private slots:
    void initTestCase()
    {
        m_module = dialogtest::ChainLanguageModule();
        QVERIFY(m_module->hModule != nullptr);
    }
    void init()
    {
        m_handler = CRecorder();
        m_window = std::make_unique<CSessionWindow>(&m_handler, nullptr, 240, 255);
        QVERIFY(m_window->IsWindow());
        m_window->ShowWindow(SW_SHOW);
        QVERIFY(QTest::qWaitForWindowExposed(Widget()));
    }
    void cleanup() { m_window.reset(); }

    void keyPressAndRelease_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<Keys>("expected");
        QTest::newRow("keypad 5") << int(Qt::Key_5) << int(Qt::KeypadModifier)
                                  << Keys{{0xFFB5, 0}, {0xFFB5, 1}};
        // Qt uses Key_5 for both fives; only KeypadModifier tells them apart, and without it
        // neither a press nor a release may be sent.
        QTest::newRow("main 5") << int(Qt::Key_5) << int(Qt::NoModifier) << Keys{};
        QTest::newRow("letter A") << int(Qt::Key_A) << int(Qt::NoModifier) << Keys{};
        QTest::newRow("Delete") << int(Qt::Key_Delete) << int(Qt::NoModifier)
                                << Keys{{0xFFFF, 0}, {0xFFFF, 1}};
        QTest::newRow("F12") << int(Qt::Key_F12) << int(Qt::NoModifier) << Keys{{0xFFC9, 0}, {0xFFC9, 1}};
        QTest::newRow("keypad Enter")
            << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << Keys{{0xFF0D, 0}, {0xFF0D, 1}};
        QTest::newRow("Alt alone") << int(Qt::Key_Alt) << int(Qt::AltModifier) << Keys{};
        QTest::newRow("Alt+Left") << int(Qt::Key_Left) << int(Qt::AltModifier) << Keys{};
        QTest::newRow("F10") << int(Qt::Key_F10) << int(Qt::NoModifier) << Keys{};
        // QDialog closes on Escape by default, so this is the row where the visibility check in
        // the test matters most.
        QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier)
                                << Keys{{0xFF1B, 0}, {0xFF1B, 1}};
    }
    void keyPressAndRelease()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(Keys, expected);
        QTest::keyClick(Widget(), static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(m_handler.keys, expected);
        QVERIFY2(m_window->IsWindowVisible(), "keys never dismiss the window");
    }

    void autoRepeatReleasesAreDropped()
    {
        // Holding the left arrow on X11: press, then release + press per repeat, then the real release.
        SendKey(Widget(), QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier, false);
        for (int i = 0; i < 3; ++i)
        {
            SendKey(Widget(), QEvent::KeyRelease, Qt::Key_Left, Qt::NoModifier, true);
            SendKey(Widget(), QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier, true);
        }
        SendKey(Widget(), QEvent::KeyRelease, Qt::Key_Left, Qt::NoModifier, false);
        // The first press and three repeated ones make four entries with 0; of the four releases
        // only the last, sent without the repeat flag, is passed on. The extra parentheses keep
        // the commas in the braces from splitting the macro's arguments.
        QCOMPARE(m_handler.keys, (Keys{{0xFF51, 0}, {0xFF51, 0}, {0xFF51, 0}, {0xFF51, 0}, {0xFF51, 1}}));
    }

    void mouseButtonsAtTheClickPoint_data()
    {
        QTest::addColumn<int>("button");
        QTest::newRow("right") << int(Qt::RightButton);
        QTest::newRow("left") << int(Qt::LeftButton);
        QTest::newRow("middle") << int(Qt::MiddleButton);
    }
    void mouseButtonsAtTheClickPoint()
    {
        QFETCH(int, button);
        QTest::mouseClick(Widget(), static_cast<Qt::MouseButton>(button), Qt::NoModifier, QPoint(10, 20));
        // The handler is not told which button it was: all three rows expect the same press and
        // release at the same point.
        const std::vector<std::pair<QPoint, UINT>> expected{{QPoint(10, 20), 1}, {QPoint(10, 20), 0}};
        QCOMPARE(m_handler.points, expected);
    }

    void clicksOnThePictureReachTheWindowAndOnTheStatusBarNothing()
    {
        // A click where the picture lies is the window's, at the same coordinates.
        QWidget* under = Widget()->childAt(QPoint(30, 40));
        QVERIFY(under == nullptr || under->testAttribute(Qt::WA_TransparentForMouseEvents));
        // A mouse event that a child ignores goes on to its parent, so the list stays empty only
        // if the bar keeps its clicks to itself.
        QTest::mouseClick(m_window->GetStatusBar(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QVERIFY(m_handler.points.empty());
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SessionWindowInputTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SessionWindowInputTest.moc"
