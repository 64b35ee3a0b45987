#pragma once
// Where the dialog's own windows (Results, Mosaic) open: beside the dialog, on the side with room, and
// wholly on the screen, so that neither hides the dialog's buttons nor runs off the screen.
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

namespace Tester
{

namespace WindowPlacement
{
// Between the dialog and a window beside it.
inline constexpr int kGap = 8;

// The frame for a window that would be `wanted` large, beside `dialog` on `screen` and clear of
// `taken` (the dialog's other windows already open): the first side of right, left, below and above
// where it fits whole; else the side with the most room, the window made smaller to fit it, but not
// below `minimum`. Where no side has room, over the dialog, still wholly on the screen.
QRect BesideDialog(const QRect& screen, const QRect& dialog, QSize wanted, QSize minimum,
                   const std::vector<QRect>& taken);

// Moves and sizes the top-level `window` by BesideDialog, for its frame: its size now and its minimum
// size, with the frame a window manager adds.
void PlaceBeside(QWidget& window, const QWidget& dialog, const std::vector<const QWidget*>& others);
} // namespace WindowPlacement

} // namespace Tester
