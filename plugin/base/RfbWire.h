#pragma once
// The numbers of the screen connection (RFB 3.3, and the 3.7 / 3.8 handshake the test server can
// offer): protocol versions, security types, message types both ways, encodings, Hextile subencoding
// bits and the pixel format record. The plug-in, the test server and the fuzz targets all read them
// from here; a reader's own bounds stay with that reader.
#include "plugin/base/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ORVA
{
// ProtocolVersion: twelve bytes "RFB xxx.yyy\n", the same both ways.
inline constexpr std::size_t kProtocolVersionLength = 12;
inline constexpr std::string_view kProtocolVersion33 = "RFB 003.003\n";
inline constexpr std::string_view kProtocolVersion37 = "RFB 003.007\n";
inline constexpr std::string_view kProtocolVersion38 = "RFB 003.008\n";

// Security types. In 3.3 the server names one as a 32-bit word; from 3.7 on it offers a list of bytes
// and the client answers with one byte.
inline constexpr std::uint32_t kSecurityInvalid = 0; // the server refuses; a reason follows
inline constexpr std::uint32_t kSecurityNone = 1;
// SecurityResult (3.8, and 3.7 after a type with an exchange): a 32-bit word.
inline constexpr std::uint32_t kSecurityResultOk = 0;

// ClientInit is one byte, the shared flag; ServerInit's fixed part is width, height (16 bits each),
// the pixel format and the name length (32 bits), then the name.
inline constexpr std::size_t kServerInitFixedSize = 24;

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

// Client-to-server message sizes, type byte included; SetEncodings and ClientCutText are followed by
// their count of encodings (4 bytes each) or text bytes.
inline constexpr std::size_t kSetPixelFormatSize = 20;
inline constexpr std::size_t kSetEncodingsHeaderSize = 4;
inline constexpr std::size_t kFramebufferUpdateRequestSize = 10;
inline constexpr std::size_t kKeyEventSize = 8;
inline constexpr std::size_t kPointerEventSize = 6;
inline constexpr std::size_t kClientCutTextHeaderSize = 8;

// Encodings.
inline constexpr std::int32_t kEncodingRaw = 0;
inline constexpr std::int32_t kEncodingCopyRect = 1;
inline constexpr std::int32_t kEncodingHextile = 5;

// Hextile subencoding bits, and the tile: 16 x 16 pixels, smaller only at the right and bottom edges.
inline constexpr std::uint8_t kHextileRaw = 1;
inline constexpr std::uint8_t kHextileBackgroundSpecified = 2;
inline constexpr std::uint8_t kHextileForegroundSpecified = 4;
inline constexpr std::uint8_t kHextileAnySubrects = 8;
inline constexpr std::uint8_t kHextileSubrectsColoured = 16;
inline constexpr unsigned kHextileTileSize = 16;

// The pixel format record of ServerInit and SetPixelFormat: 16 bytes in wire order, maxima held in
// host order.
struct RFBPixelFormat
{
    std::uint8_t nBitsPerPixel = 0;
    std::uint8_t nDepth = 0;
    std::uint8_t nBigEndian = 0;
    std::uint8_t nTrueColour = 0;
    std::uint16_t nRedMax = 0;
    std::uint16_t nGreenMax = 0;
    std::uint16_t nBlueMax = 0;
    std::uint8_t nRedShift = 0;
    std::uint8_t nGreenShift = 0;
    std::uint8_t nBlueShift = 0;
    std::uint8_t nPadding[3] = {0, 0, 0};

    static constexpr std::size_t kWireSize = 16;

    // From the 16 wire bytes (ServerInit, SetPixelFormat).
    static RFBPixelFormat FromWire(const std::uint8_t* p)
    {
        RFBPixelFormat f;
        f.nBitsPerPixel = p[0];
        f.nDepth = p[1];
        f.nBigEndian = p[2];
        f.nTrueColour = p[3];
        f.nRedMax = ReadBE16(p + 4);
        f.nGreenMax = ReadBE16(p + 6);
        f.nBlueMax = ReadBE16(p + 8);
        f.nRedShift = p[10];
        f.nGreenShift = p[11];
        f.nBlueShift = p[12];
        std::memcpy(f.nPadding, p + 13, 3);
        return f;
    }
    void ToWire(std::uint8_t* p) const
    {
        p[0] = nBitsPerPixel;
        p[1] = nDepth;
        p[2] = nBigEndian;
        p[3] = nTrueColour;
        WriteBE16(p + 4, nRedMax);
        WriteBE16(p + 6, nGreenMax);
        WriteBE16(p + 8, nBlueMax);
        p[10] = nRedShift;
        p[11] = nGreenShift;
        p[12] = nBlueShift;
        std::memcpy(p + 13, nPadding, 3);
    }
    unsigned BytesPerPixel() const { return nBitsPerPixel / 8u; }

    // 16-bit true colour 5-6-5 (red 11, green 5, blue 0), in the given byte order: what the phone asks
    // the server for, and what ServerInit declares for the raw-pixel models (little-endian).
    static RFBPixelFormat Rgb565(bool bigEndian)
    {
        RFBPixelFormat f;
        f.nBitsPerPixel = 16;
        f.nDepth = 16;
        f.nBigEndian = bigEndian ? 1 : 0;
        f.nTrueColour = 1;
        f.nRedMax = 31;
        f.nGreenMax = 63;
        f.nBlueMax = 31;
        f.nRedShift = 11;
        f.nGreenShift = 5;
        f.nBlueShift = 0;
        return f;
    }
    bool operator==(const RFBPixelFormat&) const = default;
};
static_assert(sizeof(RFBPixelFormat) == RFBPixelFormat::kWireSize);
static_assert(kServerInitFixedSize == 4 + RFBPixelFormat::kWireSize + 4);
static_assert(kSetPixelFormatSize == 4 + RFBPixelFormat::kWireSize);
} // namespace ORVA
