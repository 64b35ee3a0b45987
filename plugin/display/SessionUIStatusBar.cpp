/*
 * Paints a bar of two equal panes, each with a text and an on state that turns it from white to
 * red. SetPane stores the new state and asks for a repaint of that pane; painting later reads the
 * state back through the getters. GetPaneRect serves both, so the area marked for repainting is
 * the area drawn.
 */
#include "plugin/display/SessionUIStatusBar.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace ORVA
{
namespace
{
// Space above and below the text, as a status bar's borders.
constexpr int kBorder = 2;
// The text ends this far inside the pane's right edge.
constexpr int kTextInset = 2;
// Between the two panes.
constexpr int kPaneGap = 2;
} // namespace

CSessionUIStatusBar::CSessionUIStatusBar(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // paintEvent fills the whole bar itself.
    setAutoFillBackground(false);
}

void CSessionUIStatusBar::SetPane(int nPane, const QString& text, bool bOn)
{
    if (nPane != 0 && nPane != 1)
        return;
    QString& paneText = nPane == 0 ? m_strPane0 : m_strPane1;
    bool& paneOn = nPane == 0 ? m_bPane0On : m_bPane1On;
    // Painted again only when it shows something else.
    if (paneText == text && paneOn == bOn)
        return;
    paneText = text;
    paneOn = bOn;
    update(GetPaneRect(nPane));
}

QString CSessionUIStatusBar::GetPaneText(int nPane) const
{
    return nPane == 0 ? m_strPane0 : nPane == 1 ? m_strPane1 : QString();
}

// A pane number out of range reads as off, and as an empty text above.
bool CSessionUIStatusBar::IsPaneOn(int nPane) const
{
    return nPane == 0 ? m_bPane0On : nPane == 1 && m_bPane1On;
}

QRect CSessionUIStatusBar::GetPaneRect(int nPane) const
{
    if (nPane < 0 || nPane >= kPaneCount)
        return {};
    // Both panes stretch: each takes half of the bar.
    const int half = (width() - kPaneGap) / 2;
    // At width 201, half is 99: pane 0 covers 0 to 98 and pane 1 starts at 101 with 100 pixels,
    // taking the odd one. In a bar narrower than the gap the widths are held at 0.
    const int left = nPane == 0 ? 0 : half + kPaneGap;
    const int right = nPane == 0 ? half : width();
    return QRect(left, kBorder, std::max(0, right - left), std::max(0, height() - kBorder));
}

int CSessionUIStatusBar::GetBarHeight() const
{
    return fontMetrics().height() + 2 * kBorder;
}

void CSessionUIStatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // This leaves the gap and the top border in the window colour, since the panes do not cover
    // them.
    painter.fillRect(rect(), palette().window());
    for (int pane = 0; pane < kPaneCount; ++pane)
        DrawItem(painter, pane, GetPaneRect(pane));
}

void CSessionUIStatusBar::DrawItem(QPainter& painter, int nPane, const QRect& rc) const
{
    const bool on = IsPaneOn(nPane);
    painter.fillRect(rc, on ? QColor(255, 0, 0) : QColor(255, 255, 255));
    painter.setPen(on ? QColor(255, 255, 255) : QColor(0, 0, 0));
    painter.setBackgroundMode(Qt::TransparentMode);
    const QRect textRect(rc.left(), rc.top(), std::max(0, rc.width() - kTextInset), rc.height());
    painter.drawText(textRect, Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine, GetPaneText(nPane));
}

// An ignored mouse event would go on to the parent widget, so presses and releases on the bar are
// accepted and end here.
void CSessionUIStatusBar::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void CSessionUIStatusBar::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}
} // namespace ORVA
