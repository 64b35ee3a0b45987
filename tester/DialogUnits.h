#pragma once
// Dialog units of the 8-point "MS Shell Dlg" templates to pixels: about 1.5 px per horizontal unit and
// 1.625 px per vertical unit.
#include <QRect>
#include <QSize>

namespace Tester
{

constexpr int DluToPixelsX(int units)
{
    return units * 3 / 2;
}
constexpr int DluToPixelsY(int units)
{
    return units * 13 / 8;
}
inline QRect DluRect(int x, int y, int width, int height)
{
    return QRect(DluToPixelsX(x), DluToPixelsY(y), DluToPixelsX(width), DluToPixelsY(height));
}
inline QSize DluSize(int width, int height)
{
    return QSize(DluToPixelsX(width), DluToPixelsY(height));
}

} // namespace Tester
