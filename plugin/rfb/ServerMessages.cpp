#include "plugin/rfb/ServerMessages.h"

#include "plugin/base/RfbWire.h"
#include "plugin/rfb/HextileDecoder.h"
#include "plugin/rfb/RawDecoder.h"

#include <algorithm>
#include <stdexcept>

namespace ORVA
{
EReadResult ReadRectangle(DataReader& reader, RFBRectangle& rect, unsigned frameWidth, unsigned frameHeight,
                          int deviceType, std::string& reason)
{
    std::uint8_t header[12];
    if (!reader.Read(header, sizeof header))
        return EReadResult::Failed;
    rect.m_nX = ReadBE16(header);
    rect.m_nY = ReadBE16(header + 2);
    rect.m_nWidth = ReadBE16(header + 4);
    rect.m_nHeight = ReadBE16(header + 6);
    const auto encoding = static_cast<std::int32_t>(ReadBE32(header + 8));
    rect.m_nEncoding = encoding;
    if (encoding != kEncodingRaw && encoding != kEncodingHextile)
    {
        reader.Fail(EReadFailure::Unsupported, "unsupported encoding " + std::to_string(encoding));
        return EReadResult::Failed;
    }
    if (rect.m_nWidth > frameWidth || rect.m_nHeight > frameHeight)
    {
        reader.Fail(EReadFailure::OverBound,
                    "rectangle " + std::to_string(rect.m_nWidth) + "x" + std::to_string(rect.m_nHeight) +
                        " larger than the framebuffer " + std::to_string(frameWidth) + "x" +
                        std::to_string(frameHeight));
        return EReadResult::Failed;
    }
    // Formats no decoder reads leave the rectangle's data unread: the stream cannot be parsed on.
    const unsigned bits = rect.m_PixelFormat.nBitsPerPixel;
    if (encoding == kEncodingRaw ? bits == 0 : !HextileDecoder::Decodes(rect.m_PixelFormat, deviceType))
    {
        reader.Fail(EReadFailure::Unsupported, "no decoding for " + std::to_string(bits) +
                                                   "-bit pixels of encoding " + std::to_string(encoding) +
                                                   " on device type " + std::to_string(deviceType));
        return EReadResult::Failed;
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
    if (ok)
        return EReadResult::Ok;
    if (reader.Failed())
        return EReadResult::Failed;
    reason =
        encoding == kEncodingRaw ? "raw rectangle failed to decode" : "hextile rectangle failed to decode";
    return EReadResult::Dropped;
}

std::uint64_t MaxUpdateBytes(unsigned frameWidth, unsigned frameHeight)
{
    constexpr std::uint64_t kFloor = 1024 * 1024;
    const std::uint64_t frames = 4 * std::uint64_t{frameWidth} * frameHeight * 4;
    return std::clamp(frames, kFloor, kMaxRectangleBytes);
}

EReadResult FramebufferUpdateMsg::Read(DataReader& reader)
{
    std::uint8_t header[3];
    m_nFailedIndex = 0;
    m_strDropped.clear();
    if (!reader.Read(header, sizeof header))
        return EReadResult::Failed;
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
        std::string reason;
        const EReadResult result =
            ReadRectangle(reader, rect, m_nFrameWidth, m_nFrameHeight, m_nDeviceType, reason);
        if (result != EReadResult::Ok)
        {
            m_nFailedIndex = i;
            m_Rectangles.clear();
            if (result == EReadResult::Dropped && i + 1 < m_nRectangles)
            {
                // Rectangles still follow, and where the refused one ended is not known: whatever came
                // next would be parsed as new messages.
                reader.Fail(EReadFailure::Malformed,
                            "rectangle " + std::to_string(i + 1) + " of " + std::to_string(m_nRectangles) +
                                " failed to decode (" + reason + "); the rest of the update cannot be read");
                return EReadResult::Failed;
            }
            m_strDropped = std::move(reason);
            return result;
        }
        held += rect.m_Pixels.size();
        if (held > bound)
        {
            m_nFailedIndex = i;
            m_Rectangles.clear();
            reader.Fail(EReadFailure::OverBound, "update of " + std::to_string(m_nRectangles) +
                                                     " rectangles holds more than " + std::to_string(bound) +
                                                     " bytes by rectangle " + std::to_string(i + 1));
            return EReadResult::Failed;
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

EReadResult SetColourMapEntriesMsg::Read(DataReader& reader)
{
    std::uint8_t header[5];
    if (!reader.Read(header, sizeof header))
        return EReadResult::Failed;
    auto map = std::make_unique<RFBColourMap>();
    map->nFirstColour = ReadBE16(header + 1);
    const unsigned count = ReadBE16(header + 3); // 16 bits: at most 65,535 entries of 6 bytes
    map->Colours.reserve(count);
    for (unsigned i = 0; i < count; ++i)
    {
        std::uint8_t entry[6];
        if (!reader.Read(entry, sizeof entry))
            return EReadResult::Failed;
        map->Colours.push_back({ReadBE16(entry), ReadBE16(entry + 2), ReadBE16(entry + 4)});
    }
    m_pColourMap = std::move(map);
    return EReadResult::Ok;
}

EReadResult ServerCutTextMsg::Read(DataReader& reader)
{
    std::uint8_t header[7];
    if (!reader.Read(header, sizeof header))
        return EReadResult::Failed;
    const std::uint32_t length = ReadBE32(header + 3);
    if (length > kMaxCutTextLength)
    {
        reader.Fail(EReadFailure::OverBound, "cut text of " + std::to_string(length) + " bytes is too long");
        return EReadResult::Failed;
    }
    // The start is kept; the rest is dropped as it is read, so the length never decides an allocation.
    m_strText.clear();
    while (m_strText.size() < std::min<std::size_t>(length, kMaxCutTextKept))
    {
        const std::span<const std::uint8_t> bytes = reader.Peek();
        if (bytes.empty())
            return EReadResult::Failed;
        const std::size_t n =
            std::min(bytes.size(), std::min<std::size_t>(length, kMaxCutTextKept) - m_strText.size());
        m_strText.append(reinterpret_cast<const char*>(bytes.data()), n);
        reader.Consume(n);
    }
    if (!reader.Skip(length - m_strText.size()))
        return EReadResult::Failed;
    return EReadResult::Ok;
}
} // namespace ORVA
