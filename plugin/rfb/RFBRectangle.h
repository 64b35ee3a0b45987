#pragma once
// A rectangle of the remote screen with its pixel format and pixel bytes (or, for the device-image
// models, a device image), and the conversion of 16-bit pixels to the display's depth.
//
// Rectangles are built and decoded on the connection manager's worker thread; the session's frame is
// shared with the UI thread only under the session's frame lock.
#include "plugin/base/RfbWire.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ORVA
{
// Largest pixel buffer a rectangle may hold: far above any phone screen (320 x 240 x 4), low enough
// that a size from the wire can never make us allocate gigabytes.
inline constexpr std::uint64_t kMaxRectangleBytes = 64ull * 1024 * 1024;

// The pixel bytes of a width x height rectangle, or nothing when they would be above kMaxRectangleBytes:
// the one check of a rectangle's size, wherever a size comes from.
inline std::optional<std::size_t> RectangleBytes(std::uint64_t width, std::uint64_t height,
                                                 unsigned bitsPerPixel)
{
    const std::uint64_t size = width * height * bitsPerPixel / 8;
    if (size > kMaxRectangleBytes)
        return std::nullopt;
    return static_cast<std::size_t>(size);
}

// A part of a rectangle, in the rectangle's own pixel coordinates.
struct FrameArea
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class RFBRectangle
{
public:
    std::uint16_t m_nX = 0;
    std::uint16_t m_nY = 0;
    std::uint16_t m_nWidth = 0;
    std::uint16_t m_nHeight = 0;
    std::int32_t m_nEncoding = 0;
    RFBPixelFormat m_PixelFormat;
    std::vector<std::uint8_t> m_Pixels;

    void Clear();
    // Encoding 0: empty data gives width x height zero pixels, data of exactly that size is copied,
    // any other size (or a size above kMaxRectangleBytes) throws std::invalid_argument
    // "Invalid buffer size.". Other encodings copy the data whatever its size.
    void Init(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
              const RFBPixelFormat& format, std::int32_t encoding, std::span<const std::uint8_t> data = {});
    // Writes the first bits-per-pixel / 8 bytes of `colour` (as it lies in memory) into every pixel.
    void Fill(std::uint32_t colour);
    // Copies the overlapping part of `source` into this rectangle; for the device-image models also
    // the bytes beyond the source's pixel area. Never reads or writes outside either buffer. True
    // when a byte of this rectangle changed; then `changed` (when given) is the smallest area holding
    // every pixel that changed (all of this rectangle for the device-image models).
    bool Blit(const RFBRectangle& source, FrameArea* changed = nullptr);
    // Decodes the own bytes by their encoding into raw pixels. No bytes: true, output untouched.
    bool ExtractPixels(std::vector<std::uint8_t>& output) const;

    // In 64 bits, so no product of 16-bit sizes can wrap.
    std::uint64_t PixelCount() const { return std::uint64_t{m_nWidth} * m_nHeight; }
};

// Converts 16-bit pixels in place for a display of `displayBitsPerPixel`; false (bytes unchanged) for
// combinations it does not handle. A format declaring little-endian is read most significant byte
// first: the frame keeps the format of ServerInit while the server sends the big-endian pixels asked
// for with SetPixelFormat.
bool ConvertPixels(const RFBPixelFormat& format, int displayBitsPerPixel, std::vector<std::uint8_t>& bytes);
} // namespace ORVA
