#pragma once
// Byte-order helpers for every reader and writer of wire and file bytes, the plug-in's and the test
// server's. Both connections are big-endian; the cookie file is little-endian. Callers have checked
// that the bytes are there, except for the span forms that say otherwise.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ORVA
{
inline std::uint16_t ReadBE16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t ReadBE32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t ReadLE16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadLE32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline void WriteBE16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void WriteBE32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void WriteLE16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteLE32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Span forms: a span shorter than the value reads the missing bytes as 0 and writes nothing past its end.
inline std::uint32_t ReadBE32At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    std::uint8_t b[4] = {};
    for (std::size_t i = 0; i < 4; ++i)
        if (offset + i < bytes.size())
            b[i] = bytes[offset + i];
    return ReadBE32(b);
}
inline std::uint16_t ReadBE16At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    std::uint8_t b[2] = {};
    for (std::size_t i = 0; i < 2; ++i)
        if (offset + i < bytes.size())
            b[i] = bytes[offset + i];
    return ReadBE16(b);
}

// Offset forms over a buffer the caller has checked is long enough.
inline std::uint16_t ReadBE16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return ReadBE16(bytes.data() + at);
}
inline std::uint32_t ReadBE32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return ReadBE32(bytes.data() + at);
}
inline void WriteBE16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v)
{
    WriteBE16(bytes.data() + at, v);
}
inline void WriteBE32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v)
{
    WriteBE32(bytes.data() + at, v);
}

// Appending forms, for messages built front to back.
inline void AppendBE16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    WriteBE16(out.insert(out.end(), 2, 0).base(), v);
}
inline void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    WriteBE32(out.insert(out.end(), 4, 0).base(), v);
}
} // namespace ORVA
