#pragma once
// Where a host puts its window, so that hundreds of phones leave the tester's dialog usable: in a
// grid of cells over the screen, skipping every cell that would cover the dialog, one cell per launch
// number; when every free cell is taken, the rest cascade over the free part of the screen.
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

namespace HostPlacement
{
// Room to the right of a host window for its session window, which opens there and may be docked
// there (the widest screen, 320 pixels, its frame and the gap it opens at), so screens do not cover
// the next host either.
inline constexpr int kSessionRoom = 360;
// Between cells, and the step of the cascade.
inline constexpr int kGap = 8;
inline constexpr int kCascadeStep = 24;

// "x,y,w,h" with a positive width and height; nullopt for anything else.
std::optional<QRect> ParseRect(std::string_view text);

// The top-left corners of the cells that fit the screen and leave the dialog uncovered, row by row.
std::vector<QPoint> GridCells(const QRect& screen, const std::optional<QRect>& tester, QSize frame);
// The top-left corner of the frame of host `index` (1-based) whose frame is `frame` large: its grid
// cell, or past the last cell a place on the cascade.
QPoint Position(const QRect& screen, const std::optional<QRect>& tester, QSize frame, int index);
} // namespace HostPlacement
