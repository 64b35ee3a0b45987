#pragma once
// A dialog that snaps to three sides of a host window when the user drags it near one, and then follows
// the host when the host moves. UI thread only.
#include "platform/Dialog.h"
#include "platform/Wnd.h"

#include <QDialog>
#include <QPoint>
#include <QRect>

#include <cstdlib>
#include <utility>

namespace ORVA
{
// Where a dialog is docked.
enum : int
{
    kDockNone = 0,
    kDockRight = 1, // at the host's right edge
    kDockLeft = 2,  // at the host's left edge
    kDockBelow = 3, // below the host
};

// The size type of a minimised host window, as WM_SIZE reports it.
inline constexpr int kSizeMinimized = 1;

template <class TDialog> class CDockableWindow : public TDialog
{
public:
    // A window this close to a host edge (bounds included) snaps to it.
    static constexpr int kSnapDistance = 10;

    // hwndHost: the host's main window; null turns docking off.
    template <class... Args>
    explicit CDockableWindow(HWND hwndHost, Args&&... args)
        : TDialog(std::forward<Args>(args)...), m_hwndHost(hwndHost)
    {
    }

    int GetDockSide() const { return m_nDockSide; }

    // The side a window dropped at `window` snaps to next to `host` (kDockNone: none), and where it
    // goes. Rectangles as frames on the screen.
    static int SnapSide(const QRect& window, const QRect& host, QPoint& position)
    {
        const int hRight = host.x() + host.width();
        const int hBottom = host.y() + host.height();
        const int wRight = window.x() + window.width();
        const bool topBeside = window.y() >= host.y() && window.y() <= hBottom;
        if (std::abs(window.x() - hRight) <= kSnapDistance && topBeside)
        {
            position = DockPosition(kDockRight, host, window.size());
            return kDockRight;
        }
        if (std::abs(wRight - host.x()) <= kSnapDistance && topBeside)
        {
            position = DockPosition(kDockLeft, host, window.size());
            return kDockLeft;
        }
        if (std::abs(window.y() - hBottom) <= kSnapDistance && window.x() >= host.x() && window.x() <= hRight)
        {
            position = DockPosition(kDockBelow, host, window.size());
            return kDockBelow;
        }
        return kDockNone;
    }

    static QPoint DockPosition(int side, const QRect& host, const QSize& own)
    {
        switch (side)
        {
        case kDockRight:
            return QPoint(host.x() + host.width(), host.y());
        case kDockLeft:
            return QPoint(host.x() - own.width(), host.y());
        case kDockBelow:
            return QPoint(host.x(), host.y() + host.height());
        default:
            return host.topLeft();
        }
    }

    // The host window changed to (x, y, cx, cy) with this size type: a docked, visible window hides
    // when the host is minimised and otherwise moves along with it.
    void FollowHost(int nSizeType, int x, int y, int cx, int cy)
    {
        QDialog* widget = this->GetDialogWidget();
        if (m_nDockSide == kDockNone || widget == nullptr || !widget->isVisible())
            return;
        m_bFollowingHost = 1;
        if (nSizeType == kSizeMinimized)
            widget->hide();
        else
        {
            if (widget->isMinimized())
                widget->showNormal();
            widget->move(DockPosition(m_nDockSide, QRect(x, y, cx, cy), widget->frameGeometry().size()));
        }
        m_bFollowingHost = 0;
    }

protected:
    void OnMove() override
    {
        TDialog::OnMove();
        QDialog* widget = this->GetDialogWidget();
        QRect host;
        if (widget == nullptr || !GetHostRect(host))
            return;
        if (m_bFollowingHost != 0)
        {
            if (m_nDockSide != kDockNone)
                widget->move(DockPosition(m_nDockSide, host, widget->frameGeometry().size()));
            return;
        }
        // A user's drag: docked only where it ends near the host.
        QPoint position;
        m_nDockSide = SnapSide(widget->frameGeometry(), host, position);
        if (m_nDockSide != kDockNone && position != widget->frameGeometry().topLeft())
            widget->move(position);
    }

    // The host window's frame on the screen; false without a host window.
    virtual bool GetHostRect(QRect& rc) const
    {
        CWnd* host = m_hwndHost != nullptr ? FromHandle(m_hwndHost) : nullptr;
        if (host == nullptr || host->GetWidget() == nullptr)
            return false;
        rc = host->GetWidget()->frameGeometry();
        return true;
    }

    int m_nDockSide = kDockNone;
    int m_bFollowingHost = 0; // 1 while the window moves because the host moved
    HWND m_hwndHost = nullptr;
};
} // namespace ORVA
