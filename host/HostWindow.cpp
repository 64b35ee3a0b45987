#include "host/HostWindow.h"

#include "host/HostPlacement.h"

#include "common/results/ResultsArea.h"

#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "plugin/core/HostInterface.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>

namespace Host
{

namespace
{
// Enough events to see what just happened without the list growing for hours.
constexpr int kMaxShownEvents = 50;
// A window manager's title bar and borders, before the window is shown and they are known.
constexpr QSize kDecorationAllowance(8, 32);
// How long ShowPainted waits for the window to reach the screen.
constexpr int kExposeWaitMs = 3000;
// The refresh count is shown at most this often.
constexpr int kRefreshShownMs = 250;
} // namespace

CHostWindow::CHostWindow()
{
    setWindowTitle(QStringLiteral("ORVA client host"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* form = new QFormLayout;
    m_pServer = new QLabel(QStringLiteral("-"), central);
    m_pState = new QLabel(QStringLiteral("starting"), central);
    QFont stateFont = m_pState->font();
    stateFont.setBold(true);
    m_pState->setFont(stateFont);
    m_pRefresh = new QLabel(QStringLiteral("0"), central);
    form->addRow(QStringLiteral("Server:"), m_pServer);
    form->addRow(QStringLiteral("State:"), m_pState);
    form->addRow(QStringLiteral("Refreshes:"), m_pRefresh);
    layout->addLayout(form);
    layout->addWidget(new QLabel(QStringLiteral("Last events:"), central));
    m_pEvents = new QListWidget(central);
    layout->addWidget(m_pEvents);
    setCentralWidget(central);
    resize(360, 300);

    m_wnd.AttachWidget(this);
    // The phone's message boxes open over its own window, not all in one spot of the screen.
    platform::SetMessageBoxOwner(this);
    // The counter's own size: a new number repaints the label without a layout pass.
    m_pRefresh->setFixedSize(m_pRefresh->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")),
                             m_pRefresh->sizeHint().height());
    m_refreshShown.setSingleShot(true);
    m_refreshShown.setInterval(kRefreshShownMs);
    QObject::connect(&m_refreshShown, &QTimer::timeout, [this] { ShowRefreshCount(); });
    // Posted by the plug-in's worker after its cycles: count it, never log it, and show the count
    // now and then, not once per screen update.
    m_wnd.OnMessage(WM_HOST_REFRESH,
                    [this](WPARAM, LPARAM) -> LRESULT
                    {
                        ++m_nRefreshCount;
                        if (!m_refreshShown.isActive() && IsSeen())
                            m_refreshShown.start();
                        return 0;
                    });
    m_wnd.OnMessage(WM_HOST_NO_APPLICATION,
                    [this](WPARAM, LPARAM) -> LRESULT
                    {
                        ++m_nNoApplicationCount;
                        LogLine("no application shown (%u)", m_nNoApplicationCount);
                        SetState(QStringLiteral("no application shown"));
                        return 0;
                    });
}

bool CHostWindow::IsSeen() const
{
    // Nobody sees the offscreen platform or a minimised window: the count is shown once one does.
    static const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    return !offscreen && isVisible() && !isMinimized();
}

void CHostWindow::ShowRefreshCount()
{
    if (IsSeen())
        m_pRefresh->setText(QString::number(m_nRefreshCount));
}

// Both links made in the constructor are undone here, while the labels and counters that the
// message handlers use through `this` still exist.
CHostWindow::~CHostWindow()
{
    platform::SetMessageBoxOwner(nullptr);
    m_wnd.DestroyWindow();
}

void CHostWindow::PlaceFromEnvironment()
{
    const int index = Results::PhoneFromEnvironment();
    if (index == 0)
        return;
    std::optional<QRect> tester;
    if (const char* rectText = std::getenv(Results::kTesterRectVariable))
    {
        // Text that does not parse leaves `tester` empty, so the window is still placed, as if
        // there were no dialog.
        tester = HostPlacement::ParseRect(rectText);
        if (!tester)
            LogLine("%s=\"%s\" is not x,y,w,h: the tester's dialog is not kept clear",
                    Results::kTesterRectVariable, rectText);
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    // Before the first show, frameGeometry has no decorations yet, so the larger of both sizes is
    // taken: a 360 x 300 window counts as 368 x 332. Without the allowance, title bars would reach
    // into the next cell.
    const QSize frame = frameGeometry().size().expandedTo(size() + kDecorationAllowance);
    move(HostPlacement::Position(screen->availableGeometry(), tester, frame, index));
}

void CHostWindow::ShowPainted()
{
    show();
    QElapsedTimer waited;
    waited.start();
    // Only what brings the window up: no input is taken before the phone exists.
    while (windowHandle() != nullptr && !windowHandle()->isExposed() && waited.elapsed() < kExposeWaitMs)
    {
        // The expose event arrives through this loop, so the wait has to process events; the short
        // sleep keeps it from spinning.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(2);
    }
    // repaint() draws at once, whereas update() would queue the drawing for an event loop that may
    // not run for a long time.
    repaint();
}

void CHostWindow::SetServer(const QString& text)
{
    m_pServer->setText(text);
}

void CHostWindow::SetState(const QString& text)
{
    m_pState->setText(text);
}

// Newest first, so the oldest entry is dropped from the end. takeItem hands the item over to the
// caller, which must delete it.
void CHostWindow::AddEvent(const QString& text)
{
    m_pEvents->insertItem(0, text);
    while (m_pEvents->count() > kMaxShownEvents)
        delete m_pEvents->takeItem(m_pEvents->count() - 1);
}

// Does nothing while no handler is set. The host's handler holds the plug-in pointer, so it must
// be cleared before the plug-in is released.
void CHostWindow::ReportPos()
{
    if (!m_posChanged)
        return;
    // Qt can keep the maximised flag on a minimised window, so minimised is tested first.
    const int state = isMinimized() ? 1 : isMaximized() ? 2 : 0;
    m_posChanged(m_wnd.GetSafeHwnd(), state, frameGeometry());
}

void CHostWindow::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    ReportPos();
}

void CHostWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    ReportPos();
}

void CHostWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // changeEvent also reports font, style, title and other changes, which say nothing about the
    // position.
    if (event->type() == QEvent::WindowStateChange)
        ReportPos();
}

void CHostWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    // The application does not quit on its last closed window, so the loop has to be ended here;
    // exec() then returns 0.
    QCoreApplication::exit(0);
}

} // namespace Host
