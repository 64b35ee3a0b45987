#pragma once
// Server-to-client RFB messages after the type byte, read through a DataReader: the connection's
// reader on the connection manager's worker thread (under the connection's protocol lock), or bytes
// in memory. The caller reads the type byte, dispatches, and closes the connection when the reader
// has failed. A read never waits: NeedMore when the bytes have not all arrived, and the same message
// object goes on where it stopped when Read is called again with more.
#include "plugin/base/RfbWire.h"
#include "plugin/control/DataReader.h"
#include "plugin/rfb/HextileDecoder.h"
#include "plugin/rfb/RFBRectangle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ORVA
{
enum class EReadResult
{
    Ok,
    Failed,   // the reader has failed: its failure kind and reason say why (the stream cannot go on)
    Dropped,  // read to its end but unusable (a rectangle its decoder refused); the stream is intact
    NeedMore, // the reader is Waiting: call Read again on the next turn
};

// The bytes the rectangles of one update may hold together: four frames' worth at 32 bits per pixel,
// at least 1 MiB and at most kMaxRectangleBytes. A server sends an update's rectangles side by side,
// so a real update holds about one frame; one that declares thousands of full-frame rectangles would
// otherwise be held whole before the session sees any of it.
std::uint64_t MaxUpdateBytes(unsigned frameWidth, unsigned frameHeight);

// A cut text is read and dropped; at most this much of it is kept, the rest is read in pieces and
// discarded, so its length never decides an allocation.
inline constexpr std::uint32_t kMaxCutTextKept = 64 * 1024;
// Longer cut texts are refused: no phone application sends megabytes of clipboard.
inline constexpr std::uint32_t kMaxCutTextLength = 16 * 1024 * 1024;

class ServerMessage
{
public:
    virtual ~ServerMessage() = default;
    // Reads the rest of the message after its type byte, or goes on with it after NeedMore. After
    // any other result the object reads a new message on the next call.
    virtual EReadResult Read(DataReader& reader) = 0;
};

// Reads one rectangle of a FramebufferUpdate (header and data) into `rect`, which carries the
// message's pixel format, once all of its bytes have arrived (NeedMore takes nothing): they are
// decoded where they lie in the reader's buffer, which grows for them up to its bound. A rectangle wider or
// taller than the framebuffer is refused before anything is allocated; one lying partly outside it is kept
// (the session clips it when merging). After decoding the rectangle's encoding is 0: its bytes are raw
// pixels, or a device image. The reader fails Unsupported for an encoding, pixel format or device type
// without a decoding (nothing more is read) and OverBound for a rectangle larger than the framebuffer.
// Dropped, with `reason`, when the decoder refused the rectangle without a failed read.
// `walk` keeps how far the rectangle's Hextile tiles have been found across calls that return NeedMore
// (start it empty for each rectangle).
EReadResult ReadRectangle(DataReader& reader, RFBRectangle& rect, unsigned frameWidth, unsigned frameHeight,
                          int deviceType, std::string& reason, HextileDecoder::Walk& walk);

class FramebufferUpdateMsg : public ServerMessage
{
public:
    FramebufferUpdateMsg(const RFBPixelFormat& format, unsigned frameWidth, unsigned frameHeight,
                         int deviceType)
        : m_PixelFormat(format), m_nFrameWidth(frameWidth), m_nFrameHeight(frameHeight),
          m_nDeviceType(deviceType)
    {
    }
    // Dropped only when the last rectangle was refused (every byte of the update has been read); a
    // refused rectangle with others after it fails the reader Malformed. After NeedMore the rectangles
    // read so far are kept and the next call resumes at the next one.
    EReadResult Read(DataReader& reader) override;
    // A copy of the rectangle at `index`; throws std::out_of_range "Frame index is out of range".
    RFBRectangle GetRectangle(std::size_t index) const;

    std::uint16_t m_nRectangles = 0;
    RFBPixelFormat m_PixelFormat;
    std::vector<RFBRectangle> m_Rectangles;
    // When Read did not return Ok: the index of the rectangle that failed (m_nRectangles when the
    // update's own header failed). Only a failure of the last rectangle leaves the stream at a
    // message boundary.
    unsigned m_nFailedIndex = 0;
    std::string m_strDropped; // why, when Read returned Dropped

private:
    // Ends the message (any result but NeedMore): the next Read starts a new one.
    EReadResult Finish(EReadResult result);

    unsigned m_nFrameWidth;
    unsigned m_nFrameHeight;
    int m_nDeviceType;
    bool m_bStarted = false; // the header is read; m_nNext and m_nHeld say how far the rectangles got
    unsigned m_nNext = 0;
    std::uint64_t m_nHeld = 0;
    HextileDecoder::Walk m_walk; // of rectangle m_nNext, while its bytes arrive
};

struct RFBColour
{
    std::uint16_t nRed = 0;
    std::uint16_t nGreen = 0;
    std::uint16_t nBlue = 0;
};

struct RFBColourMap
{
    std::uint16_t nFirstColour = 0;
    std::vector<RFBColour> Colours;
};

class SetColourMapEntriesMsg : public ServerMessage
{
public:
    EReadResult Read(DataReader& reader) override;

    std::unique_ptr<RFBColourMap> m_pColourMap;
};

class ServerCutTextMsg : public ServerMessage
{
public:
    EReadResult Read(DataReader& reader) override;

    std::string m_strText; // the first kMaxCutTextKept bytes

private:
    bool m_bStarted = false;     // the header is read
    std::uint32_t m_nLength = 0; // of the text
    std::uint32_t m_nTaken = 0;  // text bytes read so far (kept or dropped)
};
} // namespace ORVA
