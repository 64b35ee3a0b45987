#include "plugin/rfb/ServerMessages.h"

#include "plugin/base/RfbWire.h"
#include "plugin/rfb/HextileDecoder.h"
#include "plugin/rfb/RawDecoder.h"

#include <algorithm>
#include <stdexcept>

namespace ORVA
{
namespace
{
constexpr std::size_t kRectangleHeaderBytes = 12;
static_assert(kMaxRectangleBytes + kRectangleHeaderBytes <= kMaxReceiveBufferSize,
              "a rectangle at the size bound must fit the receive buffer whole");

// What a read that returned false means for a message: wait for more, or the stream failed.
EReadResult NotRead(const DataReader& reader)
{
    return reader.Waiting() ? EReadResult::NeedMore : EReadResult::Failed;
}

// The bytes of the rectangle's data as its decoder reads them; nothing while they are being waited for.
std::optional<std::size_t> EncodedBytes(DataReader& reader, const RFBRectangle& rect, int deviceType,
                                        HextileDecoder::Walk& walk)
{
    if (rect.m_nEncoding == kEncodingHextile)
        return HextileDecoder::EncodedBytes(reader, kRectangleHeaderBytes, rect.m_PixelFormat, deviceType,
                                            rect.m_nWidth, rect.m_nHeight, walk);
    // Raw refuses an empty rectangle or one above the bound before it reads.
    const std::optional<std::size_t> size =
        RectangleBytes(rect.m_nWidth, rect.m_nHeight, rect.m_PixelFormat.nBitsPerPixel);
    return rect.m_nWidth == 0 || rect.m_nHeight == 0 || !size ? 0 : *size;
}
} // namespace

EReadResult ReadRectangle(DataReader& reader, RFBRectangle& rect, unsigned frameWidth, unsigned frameHeight,
                          int deviceType, std::string& reason, HextileDecoder::Walk& walk)
{
    // Nothing is taken until the whole rectangle is here: its header is looked at where it lies.
    if (!reader.Ensure(kRectangleHeaderBytes))
        return NotRead(reader);
    const std::uint8_t* header = reader.Data();
    rect.m_nX = ReadBE16(header);
    rect.m_nY = ReadBE16(header + 2);
    rect.m_nWidth = ReadBE16(header + 4);
    rect.m_nHeight = ReadBE16(header + 6);
    const auto encoding = static_cast<std::int32_t>(ReadBE32(header + 8));
    rect.m_nEncoding = encoding;
    const auto refuse = [&](EReadFailure failure, std::string why)
    {
        reader.Consume(kRectangleHeaderBytes); // the failure shows where it stopped: after the header
        reader.Fail(failure, std::move(why));
        return EReadResult::Failed;
    };
    if (encoding != kEncodingRaw && encoding != kEncodingHextile)
        return refuse(EReadFailure::Unsupported, "unsupported encoding " + std::to_string(encoding));
    if (rect.m_nWidth > frameWidth || rect.m_nHeight > frameHeight)
        return refuse(EReadFailure::OverBound,
                      "rectangle " + std::to_string(rect.m_nWidth) + "x" + std::to_string(rect.m_nHeight) +
                          " larger than the framebuffer " + std::to_string(frameWidth) + "x" +
                          std::to_string(frameHeight));
    // Formats no decoder reads leave the rectangle's data unread: the stream cannot be parsed on.
    const unsigned bits = rect.m_PixelFormat.nBitsPerPixel;
    if (encoding == kEncodingRaw ? bits == 0 : !HextileDecoder::Decodes(rect.m_PixelFormat, deviceType))
        return refuse(EReadFailure::Unsupported, "no decoding for " + std::to_string(bits) +
                                                     "-bit pixels of encoding " + std::to_string(encoding) +
                                                     " on device type " + std::to_string(deviceType));
    const std::optional<std::size_t> length = EncodedBytes(reader, rect, deviceType, walk);
    if (!length || !reader.Ensure(kRectangleHeaderBytes + *length))
        return NotRead(reader);
    // Decoded where the bytes lie; the decoders read memory that holds exactly the rectangle.
    MemoryDataReader data(reader.Data() + kRectangleHeaderBytes, static_cast<std::uint32_t>(*length));
    rect.m_Pixels.clear();
    bool ok = false;
    if (encoding == kEncodingRaw)
        ok = RawDecoder(rect.m_PixelFormat)
                 .Decode(data, rect.m_Pixels, rect.m_nWidth, rect.m_nHeight, rect.m_nX, rect.m_nY);
    else
        ok = HextileDecoder(rect.m_PixelFormat, deviceType)
                 .Decode(data, rect.m_Pixels, rect.m_nWidth, rect.m_nHeight, rect.m_nX, rect.m_nY);
    reader.Consume(kRectangleHeaderBytes + *length);
    rect.m_nEncoding = kEncodingRaw;
    if (data.Failed())
    {
        // The decoder wanted more than the walk of the tile headers found: the two disagree.
        reader.Fail(EReadFailure::Malformed, "rectangle data ends early: " + data.Reason());
        return EReadResult::Failed;
    }
    if (ok)
        return EReadResult::Ok;
    reason =
        encoding == kEncodingRaw ? "raw rectangle failed to decode" : "hextile rectangle failed to decode";
    return EReadResult::Dropped;
}

std::uint64_t MaxUpdateBytes(unsigned frameWidth, unsigned frameHeight)
{
    constexpr std::uint64_t kFloor = 1024 * 1024;
    // The 64-bit factor keeps the product from wrapping at 32 bits. A 240x320 frame gives 4 * 240
    // * 320 * 4 = 1,228,800 bytes, while 176x208 gives 585,728 and is raised to 1,048,576.
    // std::clamp needs kFloor to be no greater than kMaxRectangleBytes.
    const std::uint64_t frames = 4 * std::uint64_t{frameWidth} * frameHeight * 4;
    return std::clamp(frames, kFloor, kMaxRectangleBytes);
}

EReadResult FramebufferUpdateMsg::Finish(EReadResult result)
{
    m_bStarted = false;
    return result;
}

EReadResult FramebufferUpdateMsg::Read(DataReader& reader)
{
    if (!m_bStarted)
    {
        m_nFailedIndex = 0;
        m_strDropped.clear();
        std::uint8_t header[3];
        if (!reader.Read(header, sizeof header))
            return NotRead(reader);
        m_nRectangles = ReadBE16(header + 1);
        m_nFailedIndex = m_nRectangles;
        m_Rectangles.clear();
        m_bStarted = true;
        m_nNext = 0;
        m_nHeld = 0;
        m_walk = {};
    }
    const std::uint64_t bound = MaxUpdateBytes(m_nFrameWidth, m_nFrameHeight);
    // Rectangles are appended as their bytes arrive; the count alone reserves nothing.
    for (; m_nNext < m_nRectangles; ++m_nNext)
    {
        const unsigned i = m_nNext;
        RFBRectangle rect;
        rect.m_PixelFormat = m_PixelFormat;
        std::string reason;
        const EReadResult result =
            ReadRectangle(reader, rect, m_nFrameWidth, m_nFrameHeight, m_nDeviceType, reason, m_walk);
        if (result == EReadResult::NeedMore)
            return result; // the rectangles so far stay; this one is read whole next time
        m_walk = {};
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
                return Finish(EReadResult::Failed);
            }
            m_strDropped = std::move(reason);
            return Finish(result);
        }
        m_nHeld += rect.m_Pixels.size();
        if (m_nHeld > bound)
        {
            m_nFailedIndex = i;
            m_Rectangles.clear();
            reader.Fail(EReadFailure::OverBound, "update of " + std::to_string(m_nRectangles) +
                                                     " rectangles holds more than " + std::to_string(bound) +
                                                     " bytes by rectangle " + std::to_string(i + 1));
            return Finish(EReadResult::Failed);
        }
        m_Rectangles.push_back(std::move(rect));
    }
    return Finish(EReadResult::Ok);
}

RFBRectangle FramebufferUpdateMsg::GetRectangle(std::size_t index) const
{
    if (index >= m_Rectangles.size())
        throw std::out_of_range("Frame index is out of range");
    return m_Rectangles[index];
}

EReadResult SetColourMapEntriesMsg::Read(DataReader& reader)
{
    // Whole or not at all: at most 5 + 65,535 x 6 bytes stay buffered for it.
    CRestorePoint restore(reader);
    std::uint8_t header[5];
    if (!reader.Read(header, sizeof header))
        return NotRead(reader);
    auto map = std::make_unique<RFBColourMap>();
    map->nFirstColour = ReadBE16(header + 1);
    const unsigned count = ReadBE16(header + 3); // 16 bits: at most 65,535 entries of 6 bytes
    if (!reader.Ensure(std::size_t{count} * 6))
        return NotRead(reader);
    map->Colours.reserve(count);
    for (unsigned i = 0; i < count; ++i)
    {
        std::uint8_t entry[6];
        reader.Read(entry, sizeof entry);
        map->Colours.push_back({ReadBE16(entry), ReadBE16(entry + 2), ReadBE16(entry + 4)});
    }
    m_pColourMap = std::move(map);
    return EReadResult::Ok;
}

EReadResult ServerCutTextMsg::Read(DataReader& reader)
{
    if (!m_bStarted)
    {
        std::uint8_t header[7];
        if (!reader.Read(header, sizeof header))
            return NotRead(reader);
        m_nLength = ReadBE32(header + 3);
        if (m_nLength > kMaxCutTextLength)
        {
            reader.Fail(EReadFailure::OverBound,
                        "cut text of " + std::to_string(m_nLength) + " bytes is too long");
            return EReadResult::Failed;
        }
        m_strText.clear();
        m_nTaken = 0;
        m_bStarted = true;
    }
    // The start is kept; the rest is dropped as it arrives, so the length never decides an allocation
    // and nothing of it waits in the buffer.
    const std::size_t kept = std::min<std::size_t>(m_nLength, kMaxCutTextKept);
    while (m_nTaken < m_nLength)
    {
        const std::span<const std::uint8_t> bytes = reader.Peek();
        if (bytes.empty())
        {
            const EReadResult result = NotRead(reader);
            m_bStarted = result == EReadResult::NeedMore;
            return result;
        }
        const std::size_t n = std::min<std::size_t>(bytes.size(), m_nLength - m_nTaken);
        if (m_strText.size() < kept)
            m_strText.append(reinterpret_cast<const char*>(bytes.data()),
                             std::min(n, kept - m_strText.size()));
        reader.Consume(n);
        m_nTaken += static_cast<std::uint32_t>(n);
    }
    m_bStarted = false;
    return EReadResult::Ok;
}
} // namespace ORVA
