#include "host/HostPlacement.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

namespace Host
{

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

// A part of the screen, its right and bottom edges excluded.
struct Band
{
    int left, top, right, bottom;
};

// The cells of `band`, row by row: hosts a host and its session room apart, each with its frame and
// `room` more at its right inside the band.
void Pack(const Band& band, QSize frame, int room, Cells& cells)
{
    for (int y = band.top; y + frame.height() <= band.bottom; y += frame.height() + kGap)
    {
        for (int x = band.left; x + frame.width() + room <= band.right;
             x += frame.width() + kSessionRoom + kGap)
        {
            cells.corners.emplace_back(x, y);
            cells.rooms.emplace_back(QPoint(band.left, band.top), QPoint(band.right - 1, band.bottom - 1));
        }
    }
}

Band Whole(const QRect& rect)
{
    return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
}

// The cells in the four rooms around the dialog, which may be cut two ways: wide rooms above and below
// with the sides as high as the dialog, or high rooms at the sides with above and below as wide as the
// dialog. The way with more cells wins; its cells are taken row by row over the screen.
Cells AroundDialog(const QRect& screen, const QRect& dialog, QSize frame, int room)
{
    const Band s = Whole(screen);
    Band d = Whole(dialog.adjusted(-kGap, -kGap, kGap, kGap));
    d = {std::max(d.left, s.left), std::max(d.top, s.top), std::min(d.right, s.right),
         std::min(d.bottom, s.bottom)};
    const Band wide[] = {{s.left, s.top, s.right, d.top},
                         {s.left, d.top, d.left, d.bottom},
                         {d.right, d.top, s.right, d.bottom},
                         {s.left, d.bottom, s.right, s.bottom}};
    const Band high[] = {{s.left, s.top, d.left, s.bottom},
                         {d.left, s.top, d.right, d.top},
                         {d.left, d.bottom, d.right, s.bottom},
                         {d.right, s.top, s.right, s.bottom}};
    Cells wideCells;
    Cells highCells;
    for (int i = 0; i < 4; ++i)
    {
        Pack(wide[i], frame, room, wideCells);
        Pack(high[i], frame, room, highCells);
    }
    const Cells& best = highCells.corners.size() > wideCells.corners.size() ? highCells : wideCells;
    std::vector<std::size_t> order(best.corners.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b)
              {
                  const QPoint& p = best.corners[a];
                  const QPoint& q = best.corners[b];
                  return p.y() != q.y() ? p.y() < q.y() : p.x() < q.x();
              });
    Cells cells;
    for (const std::size_t i : order)
    {
        cells.corners.push_back(best.corners[i]);
        cells.rooms.push_back(best.rooms[i]);
    }
    return cells;
}

// The places of a cascade from `cell` inside its `room`, down and to the right in steps of
// kCascadeStep: first its diagonal, then the diagonals beside it, one step below, one step right, two
// steps below... `kept` of each (from the host's corner) stays in the room. Where the session window
// may reach the dialog, the places that let it cover the dialog least come first.
std::vector<QPoint> Cascade(const QRect& room, QSize kept, const std::optional<QRect>& tester, QSize frame,
                            QPoint cell)
{
    const int across = (room.left() + room.width() - kept.width() - cell.x()) / kCascadeStep;
    const int down = (room.top() + room.height() - kept.height() - cell.y()) / kCascadeStep;
    std::vector<QPoint> places;
    for (int shift = 0; shift <= std::max(across, down); ++shift)
    {
        for (const int diagonal : {shift, -shift})
        {
            for (int a = diagonal == 0 ? 1 : std::max(0, -diagonal); a <= across && a + diagonal <= down; ++a)
                places.push_back(cell + QPoint(a, a + diagonal) * kCascadeStep);
            if (shift == 0)
                break;
        }
    }
    if (tester && kept.width() < frame.width() + kSessionRoom)
    {
        const auto covered = [&](const QPoint& p)
        {
            const QRect both = QRect(p, frame + QSize(kSessionRoom, 0)).intersected(*tester);
            return both.isEmpty() ? 0 : both.width() * both.height();
        };
        std::stable_sort(places.begin(), places.end(),
                         [&](const QPoint& a, const QPoint& b) { return covered(a) < covered(b); });
    }
    return places;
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

Cells FreeCells(const QRect& screen, const std::optional<QRect>& tester, QSize frame)
{
    if (tester && tester->intersects(screen))
    {
        for (const int room : {kSessionRoom, 0})
        {
            Cells cells = AroundDialog(screen, *tester, frame, room);
            if (!cells.corners.empty())
            {
                cells.keptClear = QSize(frame.width() + room, frame.height());
                return cells;
            }
        }
    }
    // No dialog on this screen, or no room beside it: the whole screen.
    Cells cells;
    Pack(Whole(screen), frame, 0, cells);
    return cells;
}

QPoint Position(const QRect& screen, const std::optional<QRect>& tester, QSize frame, int index)
{
    const Cells cells = FreeCells(screen, tester, frame);
    const std::vector<QPoint>& free = cells.corners;
    const std::size_t slot = static_cast<std::size_t>(index - 1);
    if (slot < free.size())
        return free[slot];
    if (free.empty())
        return screen.topLeft(); // a screen smaller than one window: nothing better exists
    // The cells are taken: each starts a cascade, and the cascades are taken in turn.
    std::vector<std::vector<QPoint>> cascades;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < free.size(); ++i)
    {
        cascades.push_back(Cascade(cells.rooms[i], cells.keptClear.value_or(frame),
                                   cells.keptClear ? tester : std::nullopt, frame, free[i]));
        longest = std::max(longest, cascades.back().size());
    }
    std::vector<QPoint> places;
    std::set<std::pair<int, int>> taken;
    for (const QPoint& cell : free)
        taken.emplace(cell.x(), cell.y());
    for (std::size_t rank = 0; rank < longest; ++rank)
    {
        for (const std::vector<QPoint>& cascade : cascades)
        {
            if (rank < cascade.size() && taken.emplace(cascade[rank].x(), cascade[rank].y()).second)
                places.push_back(cascade[rank]);
        }
    }
    if (places.empty())
        places = free;
    return places[(slot - free.size()) % places.size()];
}
} // namespace HostPlacement

} // namespace Host
