#include "plugin/display/SessionWindow.h"

#include "platform/App.h"
#include "platform/Log.h"
#include "platform/Resources.h"
#include "plugin/display/KeyTable.h"
#include "plugin/display/SessionUIStatusBar.h"

#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSaveFile>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <functional>

namespace ORVA
{
namespace
{
constexpr UINT kIconId = 130;
// Bounds of a picture side: the largest phone screen is far smaller; anything else is a caller's bug.
constexpr int kMaxPictureSide = 4096;

// Tests may count the offscreen platform as seen.
std::atomic<bool> g_offscreenSeen{false};

bool OnOffscreenPlatform()
{
    static const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    return offscreen;
}

// Hands the picture control's paint events to the window, which paints them itself.
class CPicturePainter : public QObject
{
public:
    explicit CPicturePainter(std::function<bool(QWidget*, const QRegion&)> paint) : m_paint(std::move(paint))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        return m_paint(static_cast<QWidget*>(watched), static_cast<QPaintEvent*>(event)->region());
    }

private:
    std::function<bool(QWidget*, const QRegion&)> m_paint;
};

// Fills a one-argument format from the language module; a format without its argument stays as it is.
QString FormatPane(const QString& format, const QString& word)
{
    return format.contains(QLatin1String("%1")) ? format.arg(word) : format;
}
} // namespace

CSessionWindow::CSessionWindow(ISessionWindowEventHandler* pEventHandler, HWND hwndHost, int nWidth,
                               int nHeight, CWnd* pParentWnd)
    : CDockableWindow<CDialog>(hwndHost, IDD, pParentWnd), m_pEventHandler(pEventHandler),
      m_nPictureWidth(std::clamp(nWidth, 1, kMaxPictureSide)),
      m_nPictureHeight(std::clamp(nHeight, 1, kMaxPictureSide))
{
    m_snapshotTimer.setSingleShot(true);
    QObject::connect(&m_snapshotTimer, &QTimer::timeout,
                     [this]
                     {
                         if (m_bSnapshotPending)
                             SaveSnapshot();
                     });
    Create(IDD, pParentWnd);
}

CSessionWindow::~CSessionWindow()
{
    m_snapshotTimer.stop();
    DestroyWindow();
}

void CSessionWindow::SetHostWnd(CWnd* pHostWnd)
{
    m_hHostWnd = pHostWnd != nullptr ? pHostWnd->GetSafeHwnd() : nullptr;
}

BOOL CSessionWindow::OnInitDialog()
{
    CDialog::OnInitDialog();
    QDialog* dialog = GetDialogWidget();
    // A window of its own on the task bar, with a title and a close button.
    dialog->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    const QIcon icon = AfxLoadIcon(kIconId);
    if (!icon.isNull())
        dialog->setWindowIcon(icon);

    m_statusBar = new CSessionUIStatusBar(dialog);
    m_picture = qobject_cast<QLabel*>(GetDlgItem(IDC_PICTURE));
    QPoint origin(0, 0);
    if (m_picture != nullptr)
    {
        origin = m_picture->pos();
        m_picture->resize(m_nPictureWidth, m_nPictureHeight);
        // Clicks on the picture are the window's: its client coordinates are framebuffer pixels.
        m_picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_picture->setFocusPolicy(Qt::NoFocus);
        // Painted whole by the picture each time: nothing below it needs painting first.
        m_picture->setAttribute(Qt::WA_OpaquePaintEvent);
        m_picture->clear();
        m_painter = std::make_unique<CPicturePainter>([this](QWidget* picture, const QRegion& region)
                                                      { return PaintPicture(picture, region); });
        m_picture->installEventFilter(m_painter.get());
    }
    else
        LogLine("session window: dialog %u has no picture %d", IDD, IDC_PICTURE);

    const int barHeight = m_statusBar->GetBarHeight();
    const int clientWidth = origin.x() + m_nPictureWidth;
    const int pictureBottom = origin.y() + m_nPictureHeight;
    m_statusBar->setGeometry(0, pictureBottom, clientWidth, barHeight);
    dialog->setFixedSize(clientWidth, pictureBottom + barHeight);
    m_statusBar->show();

    SetPaneState(0, false);
    SetPaneState(1, false);
    OpenBesideHost();
    return TRUE;
}

void CSessionWindow::OpenBesideHost()
{
    QDialog* dialog = GetDialogWidget();
    QRect host;
    if (dialog == nullptr || !GetHostRect(host))
        return;
    // Beside its own host, outside the snap distance so that it opens undocked, and not where the
    // desktop puts every new window (with many phones: all on one spot, over the tester).
    const QScreen* screen = dialog->screen();
    const QRect room = screen != nullptr ? screen->availableGeometry() : QRect();
    const QSize own = dialog->frameGeometry().size();
    // Twice the snap distance: the frame a window manager adds once the window is shown may make
    // it wider on the left side, and it must still open undocked.
    const int gap = 2 * kSnapDistance;
    for (const QPoint place :
         {QPoint(host.x() + host.width() + gap, host.y()), QPoint(host.x() - own.width() - gap, host.y())})
    {
        if (room.isEmpty() || room.contains(QRect(place, own)))
        {
            dialog->move(place);
            return;
        }
    }
}

void CSessionWindow::SetFrameBitmap(HBITMAP hBitmap)
{
    if (!IsWindow() || m_picture == nullptr)
    {
        DeleteObject(hBitmap);
        return;
    }
    if (hBitmap != m_hBitmap.get())
        m_hBitmap.reset(hBitmap); // deletes the bitmap shown before
    if (IsSeen())
        m_picture->update();
    OnPictureChanged();
}

void CSessionWindow::FramePictureChanged(const QRegion& changed)
{
    if (!IsWindow() || m_picture == nullptr || changed.isEmpty())
        return;
    if (IsSeen())
        m_picture->update(changed);
    OnPictureChanged();
}

bool CSessionWindow::IsSeen() const
{
    const QDialog* dialog = GetDialogWidget();
    if (dialog == nullptr || !dialog->isVisible() || dialog->isMinimized())
        return false;
    if (OnOffscreenPlatform() && !g_offscreenSeen.load())
        return false;
    const QWindow* window = dialog->windowHandle();
    return window != nullptr && window->isExposed();
}

void CSessionWindow::SetOffscreenSeen(bool seen)
{
    g_offscreenSeen = seen;
}

bool CSessionWindow::PaintPicture(QWidget* picture, const QRegion& region)
{
    // Asked for by the system (the window shown or exposed) or by a grab: updates of a window nobody
    // sees never ask (FramePictureChanged).
    const QImage image = BitmapToImage(m_hBitmap.get()); // shares the bitmap's own picture
    QPainter painter(picture);
    for (const QRect& part : region)
    {
        const QRect inside = part & image.rect();
        if (!inside.isEmpty())
            painter.drawImage(inside.topLeft(), image, inside);
        // What the picture does not cover (no picture yet) is the window's background.
        for (const QRect& rest : QRegion(part).subtracted(inside))
            painter.fillRect(rest, picture->palette().window());
    }
    return true;
}

void CSessionWindow::SetUpdateCount(UINT nCount)
{
    // The base title is plain text; only the counter is formatted.
    SetWindowText(m_strBaseTitle + QStringLiteral(" %1 updates").arg(nCount));
}

void CSessionWindow::SetBaseTitle(const QString& title)
{
    m_strBaseTitle = title;
}

void CSessionWindow::SetPaneState(int nPane, bool bOn)
{
    if (m_statusBar == nullptr || nPane < 0 || nPane > 1)
        return;
    m_bPaneOn[nPane] = bOn;
    const QString word = AfxLoadString(bOn ? IDS_STATE_ON : IDS_STATE_OFF);
    const QString format = AfxLoadString(nPane == 0 ? IDS_PANE0_FORMAT : IDS_PANE1_FORMAT);
    m_statusBar->SetPane(nPane, FormatPane(format, word), bOn);
}

void CSessionWindow::RefreshPanes()
{
    if (m_statusBar == nullptr)
        return;
    SetPaneState(1, m_bPaneOn[1]);
    SetPaneState(0, m_bPaneOn[0]);
}

void CSessionWindow::OnHostWindowChanged(HWND, int nSizeType, int x, int y, int cx, int cy)
{
    FollowHost(nSizeType, x, y, cx, cy);
}

void CSessionWindow::KeepStatusBarOnTop()
{
    if (m_statusBar == nullptr)
        return;
    m_statusBar->raise();
    m_statusBar->update();
}

void CSessionWindow::OnMove()
{
    CDockableWindow<CDialog>::OnMove();
    KeepStatusBarOnTop();
}

void CSessionWindow::OnClose()
{
    ShowWindow(SW_HIDE);
    ::SendMessage(m_hHostWnd, WM_HOST_NO_APPLICATION, 0, 0);
    // The handler may destroy this window: nothing of it is touched afterwards.
    if (m_pEventHandler != nullptr)
        m_pEventHandler->OnWindowClosed();
}

bool CSessionWindow::PreTranslateMessage(QEvent* event)
{
    switch (event->type())
    {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool released = event->type() == QEvent::KeyRelease;
        // X11 sends a release before every repeated press; Windows sends the presses only.
        if (released && key->isAutoRepeat())
            break;
        const auto virtualKey = VirtualKeyFromQt(key->key(), key->modifiers());
        if (!virtualKey)
            break; // a system key
        const std::uint32_t symbol = TranslateKey(*virtualKey);
        if (symbol != kNoKeySymbol && m_pEventHandler != nullptr)
            m_pEventHandler->OnKey(symbol, released ? 1 : 0);
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: // the second press of a double click is a press too
    case QEvent::MouseButtonRelease:
    {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton && mouse->button() != Qt::RightButton &&
            mouse->button() != Qt::MiddleButton)
            break;
        const QPoint at = mouse->position().toPoint();
        const POINT point{at.x(), at.y()};
        if (m_pEventHandler != nullptr)
            m_pEventHandler->OnPointer(&point, event->type() == QEvent::MouseButtonRelease ? 0 : 1);
        break;
    }
    default:
        break;
    }
    // Whatever was sent, the dialog's own handling goes on.
    return false;
}

void CSessionWindow::OnPictureChanged()
{
    if (platform::GetSnapshotPath().empty())
        return;
    m_bSnapshotPending = true;
    if (!m_lastSnapshot.isValid() || m_lastSnapshot.elapsed() >= kSnapshotIntervalMs)
        SaveSnapshot();
    else if (!m_snapshotTimer.isActive())
        m_snapshotTimer.start(static_cast<int>(kSnapshotIntervalMs - m_lastSnapshot.elapsed()));
}

void CSessionWindow::SaveSnapshot()
{
    m_bSnapshotPending = false;
    m_lastSnapshot.start();
    const std::string& path = platform::GetSnapshotPath();
    if (path.empty() || !m_hBitmap)
        return;
    const QImage image = BitmapToImage(m_hBitmap.get());
    // Written beside the file and renamed over it, so a reader never sees half a picture.
    QSaveFile file(QString::fromStdString(path));
    if (image.isNull() || !file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit())
        LogLine("session window: cannot save the picture to %s", path.c_str());
}
} // namespace ORVA
