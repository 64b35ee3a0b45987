#pragma once
// Comparing a region of the phone's screen with a reference picture, as a user script waits for a
// screen. Colours are compared as 8-bit RGB, so a 16-bit or device-image screen matches the PNG that
// was saved from it.
#include <QImage>

#include <optional>
#include <string>
#include <string_view>

namespace ORVA::Script
{
// How many pixels may differ and still match: a count, or a share of the region's pixels.
struct Tolerance
{
    long pixels = 0;
    double share = 0.0; // 0..1, used when above 0

    long AllowedFor(long regionPixels) const;
    // "12" (pixels) or "1.5%"; nullopt for anything else.
    static std::optional<Tolerance> Parse(std::string_view text);
};

// The pixels of `screen` in the rectangle at (x, y) of the reference's size that differ from
// `reference`; nullopt when that rectangle does not lie wholly on the screen.
std::optional<long> CountDifferingPixels(const QImage& screen, const QImage& reference, int x, int y);

bool ScreenMatches(const QImage& screen, const QImage& reference, int x, int y, const Tolerance& tolerance);
} // namespace ORVA::Script
