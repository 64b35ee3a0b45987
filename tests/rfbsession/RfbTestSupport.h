#pragma once
// Shared pieces of the screen-connection tests: the peer side of tests/support playing the application
// server, the bytes of RFB server messages, and a wait that keeps the UI thread's event loop running.
#include "plugin/base/RfbWire.h"
#include "tests/support/Peer.h"

#include <cstdint>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace RfbTest
{
using Bytes = std::vector<std::uint8_t>;

// The peer side, the free port and the wait time-out of tests/support (its listener is wrapped below).
using ORVA::Testing::CloseFd;
using ORVA::Testing::FreePort;
using ORVA::Testing::kWaitMs;
using ORVA::Testing::ReadExact;
using ORVA::Testing::WaitForEof;
using ORVA::Testing::WriteAll;

// The listener of tests/support, serving the UI thread's sent messages while it waits to accept.
class CListener : public ORVA::Testing::CListener
{
public:
    int Accept();
};

// ReadExact while the UI thread's events run: for bytes that a message handler sends.
Bytes ReadServing(int fd, std::size_t length);
// Bytes up to and including the first CR LF CR LF; empty on failure.
std::string ReadHeader(int fd);

// A child process this test started; stopped by its pid (SIGTERM, then SIGKILL) when destroyed.
class CChild
{
public:
    CChild() = default;
    ~CChild() { Stop(); }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    // Standard output comes to a pipe (ReadLine); standard error goes to `errorLog` (or /dev/null).
    bool Start(const std::string& executable, const std::vector<std::string>& arguments,
               const std::string& errorLog = {});
    // The next line of standard output within kWaitMs, without its line feed; empty on failure.
    std::string ReadLine();
    // The exit status once it has ended by itself within kWaitMs; -1 otherwise.
    int Wait();
    void Stop();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_buffered;
};

// Runs the UI thread's events until `done` or kWaitMs; the result of `done` at the end.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs);

// What the controller sends once the session is connected: SetPixelFormat (16-bit 5-6-5, most
// significant byte first), SetEncodings Raw and Hextile, a full non-incremental request.
inline const Bytes kConnectedSequence = {
    0, 0, 0, 0, 16, 16, 1, 1,    0, 31,   0, 63, 0, 31, 11, 5, 0, 0, 0, 0, //
    2, 0, 0, 2, 0,  0,  0, 0,    0, 0,    0, 5,                            //
    3, 0, 0, 0, 0,  0,  0, 0xF0, 0, 0xFF,                                  //
};
// An incremental request for the whole region.
inline const Bytes kIncrementalRequest = {3, 1, 0, 0, 0, 0, 0, 0xF0, 0, 0xFF};

// ServerInit's 16-bit little-endian 5-6-5 true colour, as the raw-pixel models get it.
ORVA::RFBPixelFormat Format16LE();
Bytes ServerInit(std::uint16_t width, std::uint16_t height, const ORVA::RFBPixelFormat& format,
                 const std::string& name);

struct RawRect
{
    std::uint16_t x, y, width, height;
    std::uint16_t pixel; // every pixel, two bytes as they go on the wire, high byte first
};
// A FramebufferUpdate of 16-bit Raw rectangles.
Bytes RawUpdate(const std::vector<RawRect>& rects);
// A rectangle header alone (x, y, width, height, encoding).
Bytes RectHeader(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                 std::int32_t encoding);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Be32(std::uint32_t value);

// The profile of the test binary: a [Settings] section with these lines.
void WriteSettings(const std::string& lines);
} // namespace RfbTest
