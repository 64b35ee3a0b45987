#include "tester/HButton.h"

#include <QEnterEvent>
#include <QPainter>
#include <QStyle>

namespace Tester
{

namespace
{
// Space around the text, on every side.
constexpr int kTextMargin = 2;
} // namespace

CHButton::CHButton(QWidget* parent) : QPushButton(parent)
{
    m_crBackground = palette().color(QPalette::Button);
    setFlat(true);
    setAttribute(Qt::WA_Hover);
}

void CHButton::SetCursor(const QCursor& cursor)
{
    m_hCursor = cursor;
    setCursor(cursor);
    update();
}

void CHButton::SetTextColor(const QColor& colour)
{
    m_crText = colour;
    update();
}

void CHButton::SetUnderline(int mode)
{
    m_nUnderline = mode;
    FitToText();
    update();
}

QFont CHButton::DrawFont() const
{
    QFont f = font();
    f.setUnderline(m_nUnderline == kUnderlineAlways || (m_nUnderline == kUnderlineHover && m_bHover));
    return f;
}

QSize CHButton::FittedSize() const
{
    const QFontMetrics metrics(DrawFont());
    const QSize extent(metrics.horizontalAdvance(text()), metrics.height());
    // A style sheet may hold the window to a minimum size: the window gets what it can have, so that
    // fitting again finds nothing to do instead of moving the window on at every paint.
    return (extent + QSize(2 * kTextMargin, 2 * kTextMargin))
        .expandedTo(minimumSize())
        .boundedTo(maximumSize());
}

void CHButton::FitToText()
{
    const QSize wanted = FittedSize();
    if (size() == wanted)
        return;
    const QRect old = geometry();
    // Integer centre arithmetic, as MoveWindow would see it.
    const int cx = old.left() + old.width() / 2;
    const int cy = old.top() + old.height() / 2;
    setGeometry(cx - wanted.width() / 2, cy - wanted.height() / 2, wanted.width(), wanted.height());
}

void CHButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_crBackground);
    painter.setFont(DrawFont());
    painter.setPen(isEnabled() ? m_crText : palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    painter.end();
    // The window follows its text; moving it from inside the paint would recurse, so it is queued.
    if (size() != FittedSize())
        QMetaObject::invokeMethod(this, &CHButton::FitToText, Qt::QueuedConnection);
}

void CHButton::enterEvent(QEnterEvent* event)
{
    m_bHover = true;
    update();
    QPushButton::enterEvent(event);
}

void CHButton::leaveEvent(QEvent* event)
{
    m_bHover = false;
    update();
    QPushButton::leaveEvent(event);
}

void CHButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        FitToText();
    QPushButton::changeEvent(event);
}

} // namespace Tester
