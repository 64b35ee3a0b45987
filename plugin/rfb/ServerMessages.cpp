#include "plugin/rfb/ServerMessages.h"

#include "plugin/rfb/HextileDecoder.h"
#include "plugin/rfb/RawDecoder.h"
#include "plugin/rfb/RfbConstants.h"

#include <algorithm>
#include <stdexcept>

namespace ORVA
{
namespace
{
// Pieces in which the dropped part of a cut text is read.
constexpr unsigned kCutTextPiece = 4096;
} // namespace

EReadResult ReadRectangle(DataReader& reader, RFBRectangle& rect, unsigned frameWidth, unsigned frameHeight,
                          int deviceType, std::string& reason)
{
    std::uint8_t header[12];
    if (!reader.Read(header, sizeof header))
    {
        reason = "rectangle header read failed";
        return EReadResult::Failed;
    }
    rect.m_nX = ReadBE16(header);
    rect.m_nY = ReadBE16(header + 2);
    rect.m_nWidth = ReadBE16(header + 4);
    rect.m_nHeight = ReadBE16(header + 6);
    const auto encoding = static_cast<std::int32_t>(ReadBE32(header + 8));
    rect.m_nEncoding = encoding;
    if (encoding != kEncodingRaw && encoding != kEncodingHextile)
    {
        reason = "unsupported encoding " + std::to_string(encoding);
        return EReadResult::Unsupported;
    }
    if (rect.m_nWidth > frameWidth || rect.m_nHeight > frameHeight)
    {
        reason = "rectangle " + std::to_string(rect.m_nWidth) + "x" + std::to_string(rect.m_nHeight) +
                 " larger than the framebuffer " + std::to_string(frameWidth) + "x" +
                 std::to_string(frameHeight);
        return EReadResult::Failed;
    }
    // Formats no decoder reads leave the rectangle's data unread: the stream cannot be parsed on.
    const unsigned bits = rect.m_PixelFormat.nBitsPerPixel;
    if (encoding == kEncodingRaw ? bits == 0 : !HextileDecoder::Decodes(rect.m_PixelFormat, deviceType))
    {
        reason = "no decoding for " + std::to_string(bits) + "-bit pixels of encoding " +
                 std::to_string(encoding) + " on device type " + std::to_string(deviceType);
        return EReadResult::Unsupported;
    }
    rect.m_Pixels.clear();
    bool ok = false;
    if (encoding == kEncodingRaw)
        ok = RawDecoder(rect.m_PixelFormat)
                 .Decode(reader, rect.m_Pixels, rect.m_nWidth, rect.m_nHeight, rect.m_nX, rect.m_nY);
    else
        ok = HextileDecoder(rect.m_PixelFormat, deviceType)
                 .Decode(reader, rect.m_Pixels, rect.m_nWidth, rect.m_nHeight, rect.m_nX, rect.m_nY);
    rect.m_nEncoding = kEncodingRaw;
    if (!ok)
    {
        reason = encoding == kEncodingRaw ? "raw rectangle failed to decode"
                                          : "hextile rectangle failed to decode";
        return EReadResult::Failed;
    }
    return EReadResult::Ok;
}

std::uint64_t MaxUpdateBytes(unsigned frameWidth, unsigned frameHeight)
{
    constexpr std::uint64_t kFloor = 1024 * 1024;
    const std::uint64_t frames = 4 * std::uint64_t{frameWidth} * frameHeight * 4;
    return std::clamp(frames, kFloor, kMaxRectangleBytes);
}

EReadResult FramebufferUpdateMsg::Read(DataReader& reader, std::string& reason)
{
    std::uint8_t header[3];
    m_nFailedIndex = 0;
    if (!reader.Read(header, sizeof header))
    {
        reason = "update header read failed";
        return EReadResult::Failed;
    }
    m_nRectangles = ReadBE16(header + 1);
    m_nFailedIndex = m_nRectangles;
    m_Rectangles.clear();
    const std::uint64_t bound = MaxUpdateBytes(m_nFrameWidth, m_nFrameHeight);
    std::uint64_t held = 0;
    // Rectangles are appended as their bytes arrive; the count alone reserves nothing.
    for (unsigned i = 0; i < m_nRectangles; ++i)
    {
        RFBRectangle rect;
        rect.m_PixelFormat = m_PixelFormat;
        const EReadResult result =
            ReadRectangle(reader, rect, m_nFrameWidth, m_nFrameHeight, m_nDeviceType, reason);
        if (result != EReadResult::Ok)
        {
            m_nFailedIndex = i;
            m_Rectangles.clear();
            return result;
        }
        held += rect.m_Pixels.size();
        if (held > bound)
        {
            m_nFailedIndex = i;
            m_Rectangles.clear();
            reason = "update of " + std::to_string(m_nRectangles) + " rectangles holds more than " +
                     std::to_string(bound) + " bytes by rectangle " + std::to_string(i + 1);
            return EReadResult::TooLarge;
        }
        m_Rectangles.push_back(std::move(rect));
    }
    return EReadResult::Ok;
}

RFBRectangle FramebufferUpdateMsg::GetRectangle(std::size_t index) const
{
    if (index >= m_Rectangles.size())
        throw std::out_of_range("Frame index is out of range");
    return m_Rectangles[index];
}

EReadResult SetColourMapEntriesMsg::Read(DataReader& reader, std::string& reason)
{
    std::uint8_t header[5];
    if (!reader.Read(header, sizeof header))
    {
        reason = "colour map header read failed";
        return EReadResult::Failed;
    }
    auto map = std::make_unique<RFBColourMap>();
    map->nFirstColour = ReadBE16(header + 1);
    const unsigned count = ReadBE16(header + 3); // 16 bits: at most 65,535 entries of 6 bytes
    map->Colours.reserve(count);
    for (unsigned i = 0; i < count; ++i)
    {
        std::uint8_t entry[6];
        if (!reader.Read(entry, sizeof entry))
        {
            reason = "colour map entry read failed";
            return EReadResult::Failed;
        }
        map->Colours.push_back({ReadBE16(entry), ReadBE16(entry + 2), ReadBE16(entry + 4)});
    }
    m_pColourMap = std::move(map);
    return EReadResult::Ok;
}

EReadResult ServerCutTextMsg::Read(DataReader& reader, std::string& reason)
{
    std::uint8_t header[7];
    if (!reader.Read(header, sizeof header))
    {
        reason = "cut text header read failed";
        return EReadResult::Failed;
    }
    const std::uint32_t length = ReadBE32(header + 3);
    if (length > kMaxCutTextLength)
    {
        reason = "cut text of " + std::to_string(length) + " bytes is too long";
        return EReadResult::Failed;
    }
    m_strText.clear();
    char piece[kCutTextPiece];
    for (std::uint32_t done = 0; done < length;)
    {
        const unsigned n = std::min<std::uint32_t>(kCutTextPiece, length - done);
        if (!reader.Read(piece, n))
        {
            reason = "cut text read failed";
            return EReadResult::Failed;
        }
        if (m_strText.size() < kMaxCutTextKept)
            m_strText.append(piece, std::min<std::size_t>(n, kMaxCutTextKept - m_strText.size()));
        done += n;
    }
    return EReadResult::Ok;
}
} // namespace ORVA
