/*
 * Turns a launch number into a window position. ParseRect reads the dialog's rectangle from text,
 * GridCells lists the cells where a frame fits the screen and its session room stays off the
 * dialog, and Position picks one cell, or a cascade place when the cells have run out. No state is
 * kept, so hosts started separately agree on the layout only when screen, dialog and frame size
 * are the same.
 */
#include "host/HostPlacement.h"

#include <charconv>

namespace HostPlacement
{
namespace
{
// The whole text must be a number: blanks, a plus sign, trailing characters and values too large
// for int fail.
bool ParseInt(std::string_view text, int& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool Covers(const std::optional<QRect>& tester, const QRect& area)
{
    return tester && tester->intersects(area);
}
} // namespace

std::optional<QRect> ParseRect(std::string_view text)
{
    int values[4] = {};
    for (int i = 0; i < 4; ++i)
    {
        // The last field takes all the remaining text, so in "1,2,3,4,5" it is "4,5", which
        // ParseInt refuses.
        const std::size_t comma = i < 3 ? text.find(',') : text.size();
        if (comma == std::string_view::npos || !ParseInt(text.substr(0, comma), values[i]))
            return std::nullopt;
        text.remove_prefix(i < 3 ? comma + 1 : comma);
    }
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    return QRect(values[0], values[1], values[2], values[3]);
}

std::vector<QPoint> GridCells(const QRect& screen, const std::optional<QRect>& tester, QSize frame)
{
    const QSize cell(frame.width() + kSessionRoom + kGap, frame.height() + kGap);
    std::vector<QPoint> free;
    // QRect's bottom() and right() are the last pixel inside, hence the + 1.
    for (int y = screen.top(); y + frame.height() <= screen.bottom() + 1; y += cell.height())
    {
        for (int x = screen.left(); x + frame.width() <= screen.right() + 1; x += cell.width())
        {
            if (!Covers(tester, QRect(QPoint(x, y), QSize(cell.width() - kGap, frame.height()))))
                free.emplace_back(x, y);
        }
    }
    return free;
}

QPoint Position(const QRect& screen, const std::optional<QRect>& tester, QSize frame, int index)
{
    const std::vector<QPoint> free = GridCells(screen, tester, frame);
    const std::size_t slot = static_cast<std::size_t>(index - 1);
    if (slot < free.size())
        return free[slot];
    // The screen is full: each grid cell starts a cascade down its diagonal, taken in turn, over the
    // places where the host and its docked session window leave the dialog uncovered.
    std::vector<QPoint> cascade;
    const QSize withSession(frame.width() + kSessionRoom, frame.height());
    // Ends at the first step that pushes every cell's frame off the screen. Places over the dialog
    // still count as inside, so the cascade can continue beyond it.
    for (int step = 1;; ++step)
    {
        bool anyInside = false;
        for (const QPoint& cell : free)
        {
            const QPoint p = cell + QPoint(step * kCascadeStep, step * kCascadeStep);
            if (p.x() + frame.width() > screen.right() + 1 || p.y() + frame.height() > screen.bottom() + 1)
                continue;
            anyInside = true;
            if (!Covers(tester, QRect(p, withSession)))
                cascade.push_back(p);
        }
        if (!anyInside)
            break;
    }
    const std::vector<QPoint>& places = cascade.empty() ? free : cascade;
    if (places.empty())
        return screen.topLeft(); // a screen smaller than one window: nothing better exists
    // With 5 free cells and 12 cascade places, index 6 gives slot 5 and place 0; index 18 wraps to
    // place 0 again.
    return places[(slot - free.size()) % places.size()];
}
} // namespace HostPlacement
