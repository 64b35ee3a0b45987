#pragma once
// Where a host puts its window, so that hundreds of phones leave the tester's dialog usable: one cell
// per launch number in the rooms around the dialog (above, below, left and right of it), each cell
// holding the host and the session window that opens at its right; when every cell is taken, the rest
// cascade down from the cells, each cascade inside the room of its cell. Where no host with its session
// window fits beside the dialog, the cells keep the host windows alone off it; where not even that fits, the
// dialog is not kept clear and the cells cover the whole screen. The same inputs always give the same place.
//
// The tester tells its hosts through the environment (common/results/ResultsArea.h):
//   ORVA_PHONE_INDEX=N          the host's launch number, 1-based (also its results slot)
//   ORVA_TESTER_RECT=x,y,w,h    the dialog's frame on the screen, in pixels
// A host without a launch number (started by hand) leaves its window where the desktop puts it.
#include <QRect>
#include <QSize>

#include <optional>
#include <string_view>
#include <vector>

namespace Host
{

namespace HostPlacement
{
// Room to the right of a host window for its session window, which opens there and may be docked
// there (the widest screen, 320 pixels, its frame and the gap it opens at), so screens do not cover
// the next host either.
inline constexpr int kSessionRoom = 360;
// Between cells, between the cells and the dialog, and the step of the cascade.
inline constexpr int kGap = 8;
inline constexpr int kCascadeStep = 24;

// "x,y,w,h" with a positive width and height; nullopt for anything else.
std::optional<QRect> ParseRect(std::string_view text);

struct Cells
{
    std::vector<QPoint> corners; // the top-left corners of the hosts' frames, row by row
    std::vector<QRect> rooms;    // the room of the screen each lies in, where its cascade stays
    // How much of each cell is kept off the dialog: the host's frame and the room at its right
    // (kSessionRoom, or 0 where a session window fits nowhere beside the dialog); nullopt when the
    // dialog could not be kept clear at all.
    std::optional<QSize> keptClear;
};

// The cells for host frames `frame` large on `screen`, around the dialog at `tester`.
Cells FreeCells(const QRect& screen, const std::optional<QRect>& tester, QSize frame);
// The top-left corner of the frame of host `index` (1-based): its cell, or past the last cell a place
// on the cascade.
QPoint Position(const QRect& screen, const std::optional<QRect>& tester, QSize frame, int index);
} // namespace HostPlacement

} // namespace Host
