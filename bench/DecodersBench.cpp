// Raw and Hextile decoding of the recorded 240 x 255, 16-bit stream. The comparison with libvncclient is
// fed the same way on both sides: a writer thread sends the messages into a socket pair and the
// client reads them from its end, ours through the socket reader the phone uses (polling when the
// kernel holds nothing yet), libvncclient through its own reads after a fake RFB 3.3 handshake. Our
// decoders from memory are timed too, and Raw from memory against memcpy. Every decoder's frames are
// checked against the recorded FNV-1a hashes before it is timed.
#include "plugin/base/Settings.h"
#include "plugin/rfb/HextileDecoder.h"
#include "plugin/rfb/RawDecoder.h"
#include "plugin/rfb/ServerMessages.h"

#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ORVA;

namespace
{
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kWidth = 240, kHeight = 255;
// Two bytes a pixel: 240 * 255 * 2 = 122400.
constexpr std::size_t kFrameBytes = kWidth * kHeight * 2;
// Several messages below say 500 and 499 in their text, as does one of the file names, so they
// have to change with this.
constexpr unsigned kFrames = 500;
// Skipping these 16 bytes lands on the encoded pixels, as long as an update holds one rectangle;
// LoadStreams refuses a stream where one does not.
constexpr std::size_t kMessageHeader = 4 + 12; // update header and rectangle header
// The fake server stops by itself after this many passes over a stream or this long.
constexpr unsigned kMaxServerPasses = 20000;
constexpr auto kMaxServerTime = std::chrono::seconds(600);

// Xors each byte in before multiplying, which is what makes it FNV-1a and not FNV-1; the product
// is meant to wrap modulo 2^64.
std::uint64_t Fnv1a64(const std::uint8_t* p, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

RFBPixelFormat Format16()
{
    return RFBPixelFormat::Rgb565(true);
}

// LoadStreams fills this before the benchmarks run, and they treat it as read-only, apart from
// libvncHashMismatches, which RunLibvnc sets. The writer threads of FakeServer read the streams
// without a lock, so neither may change while a server lives.
struct Streams
{
    Bytes hextile;                     // the recorded messages
    std::vector<std::size_t> offsets;  // start of each message
    std::vector<std::uint64_t> hashes; // expected FNV-1a of each frame
    std::vector<Bytes> frames;         // decoded frames
    Bytes raw;                         // the same frames as Raw messages
    unsigned hashMismatches = 0;       // our frames whose hash differs from the recorded one
    unsigned libvncHashMismatches = 0;
};
Streams g_Streams;

std::filesystem::path SharedBench()
{
    if (const char* env = std::getenv("ORVA_SHARED_BENCH"))
        return env;
    return ORVA_SHARED_BENCH_DIR;
}

// Throws when the file cannot be opened; main turns that into an error message and exit status 1.
Bytes ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Loads the stream, finds the message boundaries with our reader, and checks every frame: against the
// recorded hashes, and in full against the two recorded frames.
void LoadStreams()
{
    const auto dir = SharedBench();
    g_Streams.hextile = ReadFile(dir / "hextile_240x255_16bpp.bin");
    const Bytes first = ReadFile(dir / "expected_frame0_240x255_rgb565be.raw");
    const Bytes last = ReadFile(dir / "expected_frame499_240x255_rgb565be.raw");
    std::ifstream hashes(dir / "hextile_240x255_16bpp.fnv1a64.txt");
    unsigned k = 0;
    std::string hex;
    // The hashes are taken in file order; the number in front of each is read past and not used as
    // an index.
    while (hashes >> k >> hex)
        g_Streams.hashes.push_back(std::stoull(hex, nullptr, 16));
    // A missing or shortened hash file just ends the loop early, so this count is what catches it.
    if (g_Streams.hashes.size() != kFrames)
        throw std::runtime_error("expected 500 hashes");
    SetDeviceTypeCode(3815);
    MemoryDataReader reader(g_Streams.hextile.data(), static_cast<std::uint32_t>(g_Streams.hextile.size()));
    for (unsigned i = 0; i < kFrames; ++i)
    {
        g_Streams.offsets.push_back(reader.GetPosition());
        std::uint8_t type = 0xFF;
        FramebufferUpdateMsg msg(Format16(), kWidth, kHeight, 3815);
        // The type byte is read here and the message object reads the rest, the same split as in
        // the message benchmarks. Insisting on one rectangle of exactly kFrameBytes is what later
        // lets them skip a fixed header and compare whole frames.
        if (!reader.Read(&type, 1) || type != 0 || msg.Read(reader) != EReadResult::Ok ||
            msg.m_Rectangles.size() != 1 || msg.m_Rectangles[0].m_Pixels.size() != kFrameBytes)
            throw std::runtime_error("frame " + std::to_string(i) + " does not decode: " + reader.Reason());
        Bytes& frame = msg.m_Rectangles[0].m_Pixels;
        // A differing hash is only counted, and main prints the count. What stops the run is a
        // difference in frame 0 or 499, which are compared byte for byte below.
        if (Fnv1a64(frame.data(), frame.size()) != g_Streams.hashes[i])
            ++g_Streams.hashMismatches;
        g_Streams.frames.push_back(std::move(frame));
    }
    // Closes the last message: with this 501st entry, offsets[k + 1] is the end of message k for k
    // = 499 as well.
    g_Streams.offsets.push_back(reader.GetPosition());
    if (reader.GetPosition() != g_Streams.hextile.size())
        throw std::runtime_error("bytes left after 500 messages");
    if (g_Streams.frames.front() != first || g_Streams.frames.back() != last)
        throw std::runtime_error("decoded frames differ from the recorded frames 0 and 499");
    // Every Raw message has the same size, 16 + 122400 = 122416 bytes, so the Raw benchmarks find
    // message k by multiplication and need no offsets.
    for (const Bytes& frame : g_Streams.frames)
    {
        // Message type 0, a padding byte and one rectangle, then x, y, width, height and encoding
        // 0, which is Raw. The numbers are big-endian, so the width 240 is written as 0, 240.
        const std::uint8_t header[kMessageHeader] = {
            0, 0, 0, 1, 0, 0, 0, 0, kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF, 0, 0, 0, 0};
        g_Streams.raw.insert(g_Streams.raw.end(), header, header + kMessageHeader);
        g_Streams.raw.insert(g_Streams.raw.end(), frame.begin(), frame.end());
    }
}

// Counts one frame an iteration at its decoded size, not its encoded one, so the rates of Hextile
// and Raw can be compared directly.
void SetRates(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

// ---- ours ----

void BM_OrvaHextile(benchmark::State& state)
{
    SetDeviceTypeCode(3815);
    Bytes out;
    unsigned k = 0;
    for (auto _ : state)
    {
        // Starts past both headers, so only the tile decoding is timed, together with the small
        // cost of setting up the reader.
        const std::size_t start = g_Streams.offsets[k] + kMessageHeader;
        MemoryDataReader reader(g_Streams.hextile.data() + start,
                                static_cast<std::uint32_t>(g_Streams.offsets[k + 1] - start));
        // clear keeps the capacity, so the memory taken for one frame can serve the next.
        out.clear();
        if (!HextileDecoder(Format16(), 3815).Decode(reader, out, kWidth, kHeight, 0, 0))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
        // Walks through the recording and wraps from 499 to 0, so the figure covers many different
        // frames and not a single picture.
        k = (k + 1) % kFrames;
    }
    SetRates(state);
}

// Times what BM_OrvaHextile leaves out as well: parsing the headers and building a new message
// object with its own pixel buffer in each iteration.
void BM_OrvaHextileMessage(benchmark::State& state)
{
    SetDeviceTypeCode(3815);
    unsigned k = 0;
    for (auto _ : state)
    {
        // Begins one byte in and is one byte shorter, because the message type has been read by
        // whoever calls Read; the message starts at the padding byte.
        MemoryDataReader reader(
            g_Streams.hextile.data() + g_Streams.offsets[k] + 1,
            static_cast<std::uint32_t>(g_Streams.offsets[k + 1] - g_Streams.offsets[k] - 1));
        FramebufferUpdateMsg msg(Format16(), kWidth, kHeight, 3815);
        if (msg.Read(reader) != EReadResult::Ok)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(msg.m_Rectangles.data());
        k = (k + 1) % kFrames;
    }
    SetRates(state);
}

void BM_OrvaRaw(benchmark::State& state)
{
    Bytes out;
    unsigned k = 0;
    for (auto _ : state)
    {
        // Start of frame k's pixels: for k = 2 this is 2 * 122416 + 16 = 244848.
        const std::uint8_t* src =
            g_Streams.raw.data() + std::size_t{k} * (kMessageHeader + kFrameBytes) + kMessageHeader;
        MemoryDataReader reader(src, kFrameBytes);
        if (!RawDecoder(Format16()).Decode(reader, out, kWidth, kHeight, 0, 0))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
        k = (k + 1) % kFrames;
    }
    SetRates(state);
}

void BM_OrvaRawMessage(benchmark::State& state)
{
    unsigned k = 0;
    for (auto _ : state)
    {
        // The + 1 here and the - 1 in the reader's size leave out the message type byte, as in
        // BM_OrvaHextileMessage.
        const std::uint8_t* src = g_Streams.raw.data() + std::size_t{k} * (kMessageHeader + kFrameBytes) + 1;
        MemoryDataReader reader(src, kMessageHeader + kFrameBytes - 1);
        FramebufferUpdateMsg msg(Format16(), kWidth, kHeight, 3815);
        if (msg.Read(reader) != EReadResult::Ok)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(msg.m_Rectangles.data());
        k = (k + 1) % kFrames;
    }
    SetRates(state);
}

// The yardstick for Raw from memory: one plain copy of a frame's 122400 bytes into a buffer that
// is allocated once. PrintTable sets both BM_OrvaRaw and BM_OrvaRawMessage against it.
void BM_Memcpy(benchmark::State& state)
{
    Bytes out(kFrameBytes);
    unsigned k = 0;
    for (auto _ : state)
    {
        const std::uint8_t* src =
            g_Streams.raw.data() + std::size_t{k} * (kMessageHeader + kFrameBytes) + kMessageHeader;
        std::memcpy(out.data(), src, kFrameBytes);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the copied bytes are looked at, so it cannot drop the memcpy
        // as a write nobody reads.
        benchmark::ClobberMemory();
        k = (k + 1) % kFrames;
    }
    SetRates(state);
}

// ---- libvncclient ----

void QuietLog(const char*, ...) {}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return; without it SIGPIPE would end the whole program when a
// client closes while the server is still writing.
bool SendAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size != 0)
    {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False on a closed stream as well as on an error; the buffer may then be partly filled and must
// not be used.
bool RecvAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(data);
    while (size != 0)
    {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A fake RFB 3.3 server on one end of a socket pair: the handshake (when asked), then the stream over
// and over until stopped, with a second thread draining the client's requests so neither side can
// block the other.
class FakeServer
{
public:
    // The stream is kept by reference and has to outlive the server. The thread starts in the
    // body, after the members are initialised and both sockets exist, because Serve uses them at
    // once.
    FakeServer(const Bytes& stream, bool handshake) : m_Stream(stream), m_bHandshake(handshake)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, m_Fds) != 0)
            throw std::runtime_error("socketpair failed");
        m_Writer = std::thread([this] { Serve(); });
    }
    // The order matters. The shutdown wakes a writer blocked in send and a drain blocked in recv;
    // joining first could wait for them without end. The writer is joined before m_Drain is looked
    // at, because Serve, on the writer thread, is what assigns m_Drain.
    ~FakeServer()
    {
        m_bStop = true;
        ::shutdown(m_Fds[0], SHUT_RDWR);
        m_Writer.join();
        if (m_Drain.joinable())
            m_Drain.join();
        ::close(m_Fds[0]);
    }
    // The caller has to close this end; the destructor closes only the server's.
    int ClientSocket() const { return m_Fds[1]; }

private:
    void Serve()
    {
        // The handshake reads from the same socket as the drain thread, so the drain may start
        // only afterwards; otherwise it could swallow the client's answers.
        if (m_bHandshake && !Handshake())
            return;
        m_Drain = std::thread(
            [this]
            {
                std::uint8_t sink[4096];
                // Ends when recv gives 0 or an error, that is once the client has closed its end
                // or the destructor has shut the socket down.
                while (::recv(m_Fds[0], sink, sizeof sink, 0) > 0)
                {
                }
            });
        const auto deadline = std::chrono::steady_clock::now() + kMaxServerTime;
        // The flag and the deadline are looked at only between passes. In the middle of a pass it
        // is the destructor's shutdown, or the client closing, that makes SendAll fail and ends
        // the loop.
        for (unsigned pass = 0;
             pass < kMaxServerPasses && !m_bStop && std::chrono::steady_clock::now() < deadline; ++pass)
            if (!SendAll(m_Fds[0], m_Stream.data(), m_Stream.size()))
                break;
        ::shutdown(m_Fds[0], SHUT_WR);
    }

    // The server's half of an RFB 3.3 opening. In 3.3 the server alone picks the security type and
    // sends it as one 32-bit number; 1 means none, so the client goes straight on to its one-byte
    // shared flag and the server answers with ServerInit.
    bool Handshake()
    {
        std::uint8_t version[12];
        if (!SendAll(m_Fds[0], "RFB 003.003\n", 12) || !RecvAll(m_Fds[0], version, 12))
            return false;
        const std::uint8_t none[4] = {0, 0, 0, 1};
        std::uint8_t shared = 0;
        if (!SendAll(m_Fds[0], none, 4) || !RecvAll(m_Fds[0], &shared, 1))
            return false;
        // ServerInit: width and height in 4 bytes, the pixel format in 16, the name's length in 4,
        // then the name. The bytes not listed start as 0, so setting byte 23, the lowest of the
        // big-endian length, makes it 4.
        std::uint8_t init[24 + 4] = {kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF};
        Format16().ToWire(init + 4);
        init[23] = 4;
        std::memcpy(init + 24, "orva", 4);
        return SendAll(m_Fds[0], init, sizeof init);
    }

    const Bytes& m_Stream;
    bool m_bHandshake;
    int m_Fds[2] = {-1, -1};
    // Set by the thread that destroys the server and read by the writer thread, hence atomic.
    std::atomic<bool> m_bStop{false};
    std::thread m_Writer;
    std::thread m_Drain;
};

// The phone's socket reader on the client's end, without its connection manager's counters.
class BenchSocketReader : public SocketDataReader
{
public:
    explicit BenchSocketReader(int socket)
        : SocketDataReader(socket, kReceiveBufferSize, kMaxReceiveBufferSize)
    {
    }

protected:
    void OnRecv(long, int) override {}
};

// Reads one FramebufferUpdate as the phone's RFB stage does: a read that comes up Waiting resumes,
// once poll says more bytes are there, where it stopped. False when the stream failed.
bool ReadUpdateFromSocket(int fd, BenchSocketReader& reader, FramebufferUpdateMsg& msg)
{
    // Kept outside the loop because the type byte comes once a message: after a wait, the next
    // round has to go on inside the body and not take a body byte for a type.
    bool haveType = false;
    for (;;)
    {
        reader.Resume();
        std::uint8_t type = 0xFF;
        if (!haveType && reader.Read(&type, 1))
        {
            if (type != 0)
                return false;
            haveType = true;
        }
        if (haveType)
        {
            // NeedMore goes on to the poll. The same msg has to be passed in again, since it holds
            // the part read so far.
            const EReadResult result = msg.Read(reader);
            if (result == EReadResult::Ok)
                return true;
            if (result != EReadResult::NeedMore)
                return false;
        }
        // Asked before waiting: a socket closed by the other side polls as readable at once, so
        // the loop could otherwise spin on a dead stream.
        if (reader.Failed())
            return false;
        pollfd p{fd, POLLIN, 0};
        // Ten seconds without a byte count as a failure, so a stalled server cannot hang the run.
        // An interrupted poll returns -1 and ends the read as well.
        if (::poll(&p, 1, 10000) <= 0)
            return false;
    }
}

// Our message reader over the fake server: checks the first pass of 500 frames against the recorded
// hashes, then times one message per iteration.
void RunOrvaSocket(benchmark::State& state, const Bytes& stream)
{
    SetDeviceTypeCode(3815);
    // Without the handshake the first byte our reader sees is the type of the first update.
    FakeServer server(stream, false);
    const int fd = server.ClientSocket();
    // One reader for the whole run: it may have received bytes of the next message ahead, and a
    // new reader would lose them.
    BenchSocketReader reader(fd);
    bool ok = true;
    // Not timed. The pixels are compared with the frames LoadStreams decoded from memory, so a
    // fault in resuming after a short read shows here.
    for (unsigned k = 0; ok && k < kFrames; ++k)
    {
        FramebufferUpdateMsg msg(Format16(), kWidth, kHeight, 3815);
        ok = ReadUpdateFromSocket(fd, reader, msg) && msg.m_Rectangles.size() == 1 &&
             msg.m_Rectangles[0].m_Pixels == g_Streams.frames[k];
    }
    if (!ok)
        state.SkipWithError("our frames from the socket differ from ours from memory");
    // The check has used up exactly one pass, so the first timed message is frame 0 of the second.
    for (auto _ : state)
    {
        FramebufferUpdateMsg msg(Format16(), kWidth, kHeight, 3815);
        if (!ok || !ReadUpdateFromSocket(fd, reader, msg))
        {
            state.SkipWithError("the socket stream stopped");
            break;
        }
        benchmark::DoNotOptimize(msg.m_Rectangles.data());
    }
    SetRates(state);
    ::close(fd);
}

// Google Benchmark may call this several times while it looks for an iteration count. Each call
// sets up its own server and repeats the 500-frame check, outside the timed loop.
void BM_OrvaHextileSocket(benchmark::State& state)
{
    RunOrvaSocket(state, g_Streams.hextile);
}
void BM_OrvaRawSocket(benchmark::State& state)
{
    RunOrvaSocket(state, g_Streams.raw);
}

// Runs libvncclient over the fake server: checks the first pass of 500 frames against ours (byte for
// byte) and the recorded hashes, then times one message per iteration.
void RunLibvnc(benchmark::State& state, const Bytes& stream, const char* encodings)
{
    // Both are globals of the library, so its messages stay off for the rest of the process.
    rfbClientLog = QuietLog;
    rfbClientErr = QuietLog;
    FakeServer server(stream, true);
    unsigned mismatches = 0;
    // Asks for 5 bits a sample, 3 samples and 2 bytes a pixel; the exact 5-6-5 layout is then set
    // field by field.
    rfbClient* client = rfbGetClient(5, 3, 2);
    // This layout has to match the recording by itself: the client sends it as a request, but the
    // fake server throws requests away and goes on sending the same bytes.
    client->format.bitsPerPixel = 16;
    client->format.depth = 16;
    client->format.bigEndian = TRUE;
    client->format.trueColour = TRUE;
    client->format.redMax = 31;
    client->format.greenMax = 63;
    client->format.blueMax = 31;
    client->format.redShift = 11;
    client->format.greenShift = 5;
    client->format.blueShift = 0;
    client->appData.encodingsString = encodings;
    // The socket is already connected, so the library's own connecting step is left out and the
    // handshake is started directly on it.
    client->sock = server.ClientSocket();
    bool ok = InitialiseRFBConnection(client);
    if (ok)
    {
        // The handshake leaves the server's size in si, while the frame buffer is allocated from
        // width and height, so they are copied first.
        client->width = client->si.framebufferWidth;
        client->height = client->si.framebufferHeight;
        ok = client->MallocFrameBuffer(client) && SetFormatAndEncodings(client);
    }
    for (unsigned k = 0; ok && k < kFrames; ++k)
    {
        // One call handles one server message, and each message carries one full frame, so the
        // buffer holds frame k after this call.
        ok = HandleRFBServerMessage(client);
        if (ok && std::memcmp(client->frameBuffer, g_Streams.frames[k].data(), kFrameBytes) != 0)
        {
            state.SkipWithError(("libvncclient frame " + std::to_string(k) + " differs from ours").c_str());
            ok = false;
        }
        if (ok && Fnv1a64(client->frameBuffer, kFrameBytes) != g_Streams.hashes[k])
            ++mismatches;
    }
    if (!ok)
        state.SkipWithError("libvncclient failed");
    // Assigned and not added up, so main prints what the last run of either libvncclient benchmark
    // found.
    g_Streams.libvncHashMismatches = mismatches;
    for (auto _ : state)
    {
        if (!ok || !HandleRFBServerMessage(client))
        {
            state.SkipWithError("libvncclient stopped");
            break;
        }
        benchmark::DoNotOptimize(client->frameBuffer);
    }
    SetRates(state);
    rfbClientCleanup(client); // closes the client's end of the pair
}

void BM_LibvncHextile(benchmark::State& state)
{
    RunLibvnc(state, g_Streams.hextile, "hextile");
}
void BM_LibvncRaw(benchmark::State& state)
{
    RunLibvnc(state, g_Streams.raw, "raw");
}

// Keeps the median wall and CPU time of each benchmark for the side-by-side table.
class TableReporter : public benchmark::ConsoleReporter
{
public:
    // The usual console output comes first; then only the median aggregates are kept, so single
    // runs, means and deviations never reach the table.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
            {
                // Any unit other than microseconds is taken as nanoseconds: 1500 becomes 1.5. The
                // benchmarks below are all registered in microseconds, and a new one should use
                // either of the two.
                const double toUs = run.time_unit == benchmark::kMicrosecond ? 1.0 : 1e-3;
                // Keyed by the bare function name, without the suffix UseRealTime adds to the full
                // name, so PrintTable can look it up by the function's own name.
                m_Medians[run.run_name.function_name] = {run.GetAdjustedRealTime() * toUs,
                                                         run.GetAdjustedCPUTime() * toUs};
            }
    }
    void PrintTable() const
    {
        // Prints nothing when either benchmark has no median, as after a filter, or has a time of
        // 0, which would spoil the division. The ratio is theirs over ours: 75 us against our 50
        // us gives 1.50.
        auto line = [&](const char* what, const char* ours, const char* theirs, const char* label)
        {
            const auto a = m_Medians.find(ours), b = m_Medians.find(theirs);
            if (a == m_Medians.end() || b == m_Medians.end() || a->second.wall <= 0 || b->second.wall <= 0 ||
                a->second.cpu <= 0 || b->second.cpu <= 0)
                return;
            std::printf("%-34s %8.1f us %8.1f us | %-22s %8.1f us %8.1f us | %6.2f %6.2f\n", what,
                        a->second.wall, a->second.cpu, label, b->second.wall, b->second.cpu,
                        b->second.wall / a->second.wall, b->second.cpu / a->second.cpu);
        };
        std::printf("\nMedians, one frame of 240 x 255 x 16 bits per iteration:\n");
        std::printf("%-34s %11s %11s | %-22s %11s %11s | %6s %6s\n", "ours", "wall", "CPU", "against", "wall",
                    "CPU", "wall", "CPU");
        std::printf("Both fed the same way, a writer thread into a socket pair:\n");
        line("Hextile message, socket (ours)", "BM_OrvaHextileSocket", "BM_LibvncHextile", "libvncclient");
        line("Raw message, socket (ours)", "BM_OrvaRawSocket", "BM_LibvncRaw", "libvncclient");
        std::printf("Both from memory:\n");
        // Here the ratio is memcpy's time over ours, so a value near 1 means that Raw costs little
        // more than copying the frame.
        line("Raw decoder, memory (ours)", "BM_OrvaRaw", "BM_Memcpy", "memcpy");
        line("Raw message, memory (ours)", "BM_OrvaRawMessage", "BM_Memcpy", "memcpy");
        std::printf(
            "Ours alone, from memory (what the socket adds): Hextile decoder %.1f us, message %.1f us\n",
            Wall("BM_OrvaHextile"), Wall("BM_OrvaHextileMessage"));
        std::printf(
            "(ratio: their time / our time, wall and CPU of the reading thread; above 1 means ours is "
            "faster.)\n");
    }

private:
    struct TIMES
    {
        double wall = 0, cpu = 0; // microseconds per frame
    };
    // Gives 0.0 for a benchmark without a median, so the line that uses it is still printed.
    double Wall(const char* name) const
    {
        const auto it = m_Medians.find(name);
        return it == m_Medians.end() ? 0.0 : it->second.wall;
    }
    std::map<std::string, TIMES> m_Medians;
};

// The load average now, printed beside the figures (the machine may be shared).
std::string LoadAverage()
{
    // If the file cannot be read, the three strings stay empty and the result is just the two
    // spaces.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}
} // namespace

// UseRealTime bases the iteration count and the rates on wall time. The socket benchmarks need it,
// since their reading thread may sleep while it waits for data, which its CPU time would not show;
// the others use it to stay comparable.
BENCHMARK(BM_OrvaHextile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OrvaHextileMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OrvaHextileSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibvncHextile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OrvaRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OrvaRawMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OrvaRawSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibvncRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Handles --repeat itself and passes the other arguments on to Google Benchmark. Returns 2 for a
// bad --repeat count, 1 for an argument nobody knows or a stream that does not load, and 0 after
// the runs.
int main(int argc, char** argv)
{
    // --repeat K: the table shows the median of K runs (Google Benchmark's repetitions).
    std::vector<char*> args{argv[0]};
    std::string reps = "--benchmark_repetitions=5", only = "--benchmark_report_aggregates_only=true";
    bool hasReps = false;
    for (int i = 1; i < argc; ++i)
    {
        // Our text comes first; the argument is passed on as well, because the library prints its
        // own options for --help.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::printf(
                "Usage: %s [--repeat K] [benchmark options]\n"
                "Raw and Hextile decoding of the recorded 240 x 255 16-bit stream, ours and libvncclient's,\n"
                "both fed through a socket pair by a writer thread, and Raw from memory against memcpy,\n"
                "with a table of median wall and CPU times and their ratios, and the load average. The\n"
                "stream is read from %s or $ORVA_SHARED_BENCH.\n"
                "  --repeat K   the median of K runs of each benchmark (default 5), aggregates only\n"
                "Google Benchmark options follow:\n",
                argv[0], ORVA_SHARED_BENCH_DIR);
            args.push_back(argv[i]);
            continue;
        }
        if (std::strcmp(argv[i], "--repeat") == 0 || std::strncmp(argv[i], "--repeat=", 9) == 0)
        {
            // In "--repeat=7" index 8 is the equals sign and the value starts at 9. In "--repeat
            // 7" index 8 is the terminator, so the next argument is taken and skipped by the loop.
            // As the last argument, --repeat leaves an empty value, which is refused below.
            const char* value = argv[i][8] == '=' ? argv[i] + 9 : (i + 1 < argc ? argv[++i] : "");
            char* end = nullptr;
            const long k = std::strtol(value, &end, 10);
            // The range also deals with overflow, where strtol returns the largest or smallest
            // long.
            if (*value == '\0' || *end != '\0' || k < 1 || k > 1000)
            {
                std::fprintf(stderr, "orva-bench-decoders: --repeat needs a count of 1 to 1000, not \"%s\"\n",
                             value);
                return 2;
            }
            reps = "--benchmark_repetitions=" + std::to_string(k);
            continue;
        }
        hasReps = hasReps || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        args.push_back(argv[i]);
    }
    // A repetition count given to Google Benchmark directly wins over --repeat. The pointers are
    // taken only here because assigning to reps may move its text, and both strings must stay
    // unchanged while args is in use.
    if (!hasReps)
    {
        args.push_back(reps.data());
        args.push_back(only.data());
    }
    int n = static_cast<int>(args.size());
    // Initialize takes out the options it knows and lowers n, so whatever is left after the
    // program name is unknown to both parsers.
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    try
    {
        // Has to come before the benchmarks run, since they index into g_Streams without checking
        // that it is filled. Loading after the options are accepted lets a mistyped option fail at
        // once.
        LoadStreams();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "orva-bench-decoders: %s\n", e.what());
        return 1;
    }
    std::printf("Recorded stream: %zu bytes in 500 messages; frames 0 and 499 equal the recorded frames; "
                "%u of 500 frames differ from the recorded hashes.\n",
                g_Streams.hextile.size(), g_Streams.hashMismatches);
    std::printf("Load average at the start: %s\n", LoadAverage().c_str());
    TableReporter reporter;
    // The reporter collects the medians while the benchmarks run, so the table can be printed only
    // after this returns.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    std::printf("Load average at the end: %s (%u cores)\n", LoadAverage().c_str(),
                std::thread::hardware_concurrency());
    std::printf("libvncclient: frames byte-identical to ours; %u of 500 differ from the recorded hashes.\n",
                g_Streams.libvncHashMismatches);
    benchmark::Shutdown();
    return 0;
}
