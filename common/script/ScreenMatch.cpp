/*
 * Decides whether a reference picture matches the screen at a given place: it counts the pixels
 * whose colour differs and compares the count with the tolerance. A rectangle that does not fit on
 * the screen gives no count, and so no match however wide the tolerance.
 */
#include "common/script/ScreenMatch.h"

#include <charconv>
#include <cmath>

namespace ORVA::Script
{
long Tolerance::AllowedFor(long regionPixels) const
{
    // A share takes precedence over a count and is rounded down: 1.5% of 150 pixels is 2.25, so 2
    // may differ.
    if (share > 0.0)
        return static_cast<long>(std::floor(share * static_cast<double>(regionPixels)));
    return pixels;
}

std::optional<Tolerance> Tolerance::Parse(std::string_view text)
{
    Tolerance tolerance;
    const bool percent = !text.empty() && text.back() == '%';
    if (percent)
        text.remove_suffix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must reach the end of the text, so "12px" is refused, as is a lone "%", which is
    // empty by now.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0.0)
        return std::nullopt;
    if (percent)
    {
        if (value > 100.0)
            return std::nullopt;
        tolerance.share = value / 100.0;
    }
    else
    {
        // A pixel count must be whole: "2.5" is refused, while "2.0" is taken as 2.
        if (value != std::floor(value))
            return std::nullopt;
        tolerance.pixels = static_cast<long>(value);
    }
    return tolerance;
}

std::optional<long> CountDifferingPixels(const QImage& screen, const QImage& reference, int x, int y)
{
    if (screen.isNull() || reference.isNull() || x < 0 || y < 0 || x + reference.width() > screen.width() ||
        y + reference.height() > screen.height())
        return std::nullopt;
    // One format for both, so that a comparison reads words of the same layout.
    const QImage a =
        screen.format() == QImage::Format_RGB32 ? screen : screen.convertToFormat(QImage::Format_RGB32);
    const QImage b = reference.format() == QImage::Format_RGB32
                         ? reference
                         : reference.convertToFormat(QImage::Format_RGB32);
    long differing = 0;
    for (int row = 0; row < b.height(); ++row)
    {
        // The offset x is added after the cast, so it counts pixels and not bytes.
        const QRgb* seen = reinterpret_cast<const QRgb*>(a.constScanLine(y + row)) + x;
        const QRgb* wanted = reinterpret_cast<const QRgb*>(b.constScanLine(row));
        for (int column = 0; column < b.width(); ++column)
            if ((seen[column] & 0xFFFFFF) != (wanted[column] & 0xFFFFFF))
                ++differing;
    }
    return differing;
}

bool ScreenMatches(const QImage& screen, const QImage& reference, int x, int y, const Tolerance& tolerance)
{
    const std::optional<long> differing = CountDifferingPixels(screen, reference, x, y);
    if (!differing)
        return false;
    return *differing <= tolerance.AllowedFor(static_cast<long>(reference.width()) * reference.height());
}
} // namespace ORVA::Script
