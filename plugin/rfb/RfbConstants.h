#pragma once
// RFB 3.3 wire constants: message types, encodings, Hextile subencoding bits. Byte order is handled
// by the shared helpers included here.
#include "plugin/base/ByteOrder.h"

#include <cstddef>
#include <cstdint>

namespace ORVA
{
// Server-to-client message types.
inline constexpr std::uint8_t kMsgFramebufferUpdate = 0;
inline constexpr std::uint8_t kMsgSetColourMapEntries = 1;
inline constexpr std::uint8_t kMsgBell = 2;
inline constexpr std::uint8_t kMsgServerCutText = 3;

// Client-to-server message types.
inline constexpr std::uint8_t kMsgSetPixelFormat = 0;
inline constexpr std::uint8_t kMsgSetEncodings = 2;
inline constexpr std::uint8_t kMsgFramebufferUpdateRequest = 3;
inline constexpr std::uint8_t kMsgKeyEvent = 4;
inline constexpr std::uint8_t kMsgPointerEvent = 5;
inline constexpr std::uint8_t kMsgClientCutText = 6;

// Encodings.
inline constexpr std::int32_t kEncodingRaw = 0;
inline constexpr std::int32_t kEncodingCopyRect = 1;
inline constexpr std::int32_t kEncodingHextile = 5;

// Hextile subencoding bits.
inline constexpr std::uint8_t kHextileRaw = 1;
inline constexpr std::uint8_t kHextileBackgroundSpecified = 2;
inline constexpr std::uint8_t kHextileForegroundSpecified = 4;
inline constexpr std::uint8_t kHextileAnySubrects = 8;
inline constexpr std::uint8_t kHextileSubrectsColoured = 16;
inline constexpr unsigned kHextileTileSize = 16;

} // namespace ORVA
