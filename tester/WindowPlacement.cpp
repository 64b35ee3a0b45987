#include "tester/WindowPlacement.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace Tester
{

namespace WindowPlacement
{
namespace
{
// A window manager's title bar and borders, before the window is shown and they are known.
constexpr QSize kDecorationAllowance(8, 32);

// The largest part of `room` that `taken` leaves: the room itself, or what lies to one side of it.
QRect Cut(const QRect& room, const QRect& taken)
{
    const QRect both = room.intersected(taken);
    if (both.isEmpty())
        return room;
    const QRect parts[] = {QRect(room.topLeft(), QPoint(both.left() - 1, room.bottom())),
                           QRect(QPoint(both.right() + 1, room.top()), room.bottomRight()),
                           QRect(room.topLeft(), QPoint(room.right(), both.top() - 1)),
                           QRect(QPoint(room.left(), both.bottom() + 1), room.bottomRight())};
    QRect largest;
    for (const QRect& part : parts)
    {
        if (part.isValid() && part.width() * part.height() > largest.width() * largest.height())
            largest = part;
    }
    return largest;
}

// `size` in `room` as near the dialog's top left as the room allows.
QRect Within(const QRect& room, QSize size, const QRect& dialog)
{
    const int x = std::clamp(dialog.left(), room.left(), room.left() + room.width() - size.width());
    const int y = std::clamp(dialog.top(), room.top(), room.top() + room.height() - size.height());
    return QRect(QPoint(x, y), size);
}
} // namespace

QRect BesideDialog(const QRect& screen, const QRect& dialog, QSize wanted, QSize minimum,
                   const std::vector<QRect>& taken)
{
    const int left = screen.left();
    const int top = screen.top();
    const int right = screen.left() + screen.width();  // excluded
    const int bottom = screen.top() + screen.height(); // excluded
    const int dialogRight = dialog.left() + dialog.width();
    const int dialogBottom = dialog.top() + dialog.height();
    // The rooms of the four sides, right, left, below and above, each over the whole screen's height
    // or width.
    const QRect rooms[] = {QRect(QPoint(dialogRight + kGap, top), QPoint(right - 1, bottom - 1)),
                           QRect(QPoint(left, top), QPoint(dialog.left() - kGap - 1, bottom - 1)),
                           QRect(QPoint(left, dialogBottom + kGap), QPoint(right - 1, bottom - 1)),
                           QRect(QPoint(left, top), QPoint(right - 1, dialog.top() - kGap - 1))};
    wanted = wanted.boundedTo(screen.size());
    minimum = minimum.boundedTo(wanted);
    for (const bool avoidOthers : {true, false})
    {
        std::vector<QRect> free;
        for (QRect room : rooms)
        {
            for (const QRect& other : taken)
                room = avoidOthers ? Cut(room, other) : room;
            free.push_back(room);
        }
        for (const QRect& room : free)
        {
            if (room.width() >= wanted.width() && room.height() >= wanted.height())
                return Within(room, wanted, dialog);
        }
        // No side holds it whole: the largest that some side holds.
        QRect best;
        for (const QRect& room : free)
        {
            const QSize size = wanted.boundedTo(room.size());
            if (size.width() >= minimum.width() && size.height() >= minimum.height() &&
                size.width() * size.height() > best.width() * best.height())
                best = Within(room, size, dialog);
        }
        if (!best.isEmpty())
            return best;
    }
    return Within(screen, wanted, dialog);
}

void PlaceBeside(QWidget& window, const QWidget& dialog, const std::vector<const QWidget*>& others)
{
    const QScreen* screen = dialog.screen();
    if (screen == nullptr)
        return;
    const QSize decoration = (window.frameGeometry().size() - window.size()).expandedTo(kDecorationAllowance);
    std::vector<QRect> taken;
    for (const QWidget* other : others)
    {
        if (other != nullptr && other != &window && other->isVisible())
            taken.push_back(other->frameGeometry());
    }
    const QRect frame =
        BesideDialog(screen->availableGeometry(), dialog.frameGeometry(), window.size() + decoration,
                     window.minimumSizeHint() + decoration, taken);
    window.resize(frame.size() - decoration);
    window.move(frame.topLeft());
}
} // namespace WindowPlacement

} // namespace Tester
