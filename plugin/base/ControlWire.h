#pragma once
// The numbers of the control connection after its APPCONFIG response: the 20-byte message header, the
// message types both ways, the payload layouts of the commands that carry one, the phone's events and
// the result codes it answers commands with. The plug-in, the test server and the fuzz targets all read
// them from here.
#include "plugin/base/ByteOrder.h"

#include <cstddef>
#include <cstdint>

namespace ORVA
{
// Every message: five big-endian 32-bit words, then nLength payload bytes.
struct CONTROL_MESSAGE_HEADER
{
    std::uint32_t nLength = 0; // payload bytes after the header
    std::uint32_t nType = 0;
    std::uint32_t nReserved = 0;
    std::uint32_t nValue1 = 0;
    std::uint32_t nValue2 = 0;

    static CONTROL_MESSAGE_HEADER FromWire(const std::uint8_t* p)
    {
        return {ReadBE32(p), ReadBE32(p + 4), ReadBE32(p + 8), ReadBE32(p + 12), ReadBE32(p + 16)};
    }
    void ToWire(std::uint8_t* p) const
    {
        WriteBE32(p, nLength);
        WriteBE32(p + 4, nType);
        WriteBE32(p + 8, nReserved);
        WriteBE32(p + 12, nValue1);
        WriteBE32(p + 16, nValue2);
    }
};
inline constexpr std::size_t kControlHeaderSize = 20;

// No message of this protocol comes near this; a longer one is a broken stream, and both sides close
// the connection rather than read it.
inline constexpr std::uint32_t kMaxControlMessageLength = 64 * 1024;

// Server commands. Types 8 and 11 (and unknown ones) ask for nothing; the phone still answers them.
inline constexpr std::uint32_t kControlTypeStartStream1 = 1;
inline constexpr std::uint32_t kControlTypeStartStream2 = 2;
inline constexpr std::uint32_t kControlTypeStopStream1 = 3;
inline constexpr std::uint32_t kControlTypeStopStream2 = 4;
inline constexpr std::uint32_t kControlTypeEndSession = 5; // the phone gives the control connection up
inline constexpr std::uint32_t kControlTypeDial = 6;
inline constexpr std::uint32_t kControlTypeStreamParameters = 7;
inline constexpr std::uint32_t kControlTypeShowWindow = 9;
inline constexpr std::uint32_t kControlTypeHideWindow = 10;
inline constexpr std::uint32_t kControlTypeDelayedStart = 12;
inline constexpr std::uint32_t kControlTypeSendCookies = 14; // every stored cookie of the phone's kind
inline constexpr std::uint32_t kControlTypeFailoverServer = 15;
// As 1 and 2, after the phone has pressed its stream key.
inline constexpr std::uint32_t kControlTypeStartStream1ByKey = 16;
inline constexpr std::uint32_t kControlTypeStartStream2ByKey = 17;
// Both ways: a cookie for the phone to store, or one the phone reports.
inline constexpr std::uint32_t kControlTypeCookie = 13;
// Phone to server: nValue1 the result code, nValue2 the command's type; or nValue1 an event code and
// nValue2 0.
inline constexpr std::uint32_t kControlTypeStatus = 11;

// Payloads. Multi-byte fields are big-endian on the wire.
// Dial: the number as 8-bit text, zero-padded.
inline constexpr std::size_t kDialNumberSize = 64;
// Stream parameters: route, coding and option bytes at 4, 5 and 6, the local and remote ports (16 bits)
// at 16 and 18, the remote address (32 bits) at 20.
inline constexpr std::size_t kStreamParametersSize = 24;
inline constexpr std::size_t kStreamRouteOffset = 4;
inline constexpr std::size_t kStreamCodingOffset = 5;
inline constexpr std::size_t kStreamOptionOffset = 6;
inline constexpr std::size_t kStreamLocalPortOffset = 16;
inline constexpr std::size_t kStreamRemotePortOffset = 18;
inline constexpr std::size_t kStreamRemoteAddressOffset = 20;
// Delayed start: seconds (32 bits).
inline constexpr std::size_t kDelayedStartSize = 4;
// Failover server: the IPv4 address (four bytes, network order) at 0 and the port (16 bits) at 4.
inline constexpr std::size_t kFailoverServerSize = 6;
inline constexpr std::size_t kFailoverPortOffset = 4;
// Cookie: flags, kind, name length, value length (one byte each), then the name and the value.
inline constexpr std::size_t kCookiePrefixSize = 4;

// Events the phone reports in a status message (nValue1; nValue2 is 0).
inline constexpr std::uint32_t kControlEventHost2059 = 8; // the host raised event 0x2059
inline constexpr std::uint32_t kControlEventHost2060 = 9; // the host raised event 0x2060
inline constexpr std::uint32_t kControlEventStreamsEnded = 17;

// Result codes of server commands (a status message's nValue1, signed).
inline constexpr int kResultDone = 0;
inline constexpr int kResultBusy = 8;
inline constexpr int kResultStream2Stopped = 10;
inline constexpr int kResultStream2Started = 11;
inline constexpr int kResultStream1Stopped = 13;
inline constexpr int kResultStream1Started = 14;
inline constexpr int kResultDialRefused = 15;
inline constexpr int kResultRouteRefused = -2;
inline constexpr int kResultStreamRefused = -10;
inline constexpr int kResultNoWindow = -11;
inline constexpr int kResultCookieRefused = -12;
inline constexpr int kResultCookieFailed = -13;
} // namespace ORVA
