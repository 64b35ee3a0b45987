/*
 * Serves one screen over RFB: it takes the client through the handshake, then answers update
 * requests with the picture of the current view. OnData cuts the input into messages through Step,
 * which follows m_eState. Keys and clicks change m_view, while a request sets m_bPending and its
 * region; TrySendUpdate is where the two meet, sending one update for the pending request once the
 * frame rate, the key delays and, for an incremental request, an actual change allow it. What
 * cannot be sent yet is tried again from a timer.
 */
#include "appserver/RfbHandler.h"

#include "appserver/AppServer.h"
#include "platform/Log.h"
#include "plugin/base/ByteOrder.h"
#include "plugin/base/RfbWire.h"

#include <algorithm>
#include <cstring>

namespace AppServer
{
using namespace ORVA;

namespace
{
constexpr std::size_t kMaxEncodedPerFrame = 32; // distinct updates kept with one frame
constexpr int kTile = kHextileTileSize;         // changed areas are whole Hextile tiles

struct RECT
{
    int x, y, w, h;
};

// Rectangles that do not meet give a width or height of 0, not a negative one: x 0..10 against
// 20..25 yields x0 20, x1 10 and width 0. EncodeUpdate tests for that.
RECT Intersect(RECT a, RECT b)
{
    int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Changed areas between two frames, one rectangle per band of 16 rows, tile-aligned.
std::vector<RECT> ChangedRects(const QImage& before, const QImage& after)
{
    std::vector<RECT> rects;
    int w = after.width(), h = after.height();
    for (int band = 0; band < h; band += kTile)
    {
        int bh = std::min(kTile, h - band);
        int minX = w, maxX = -1;
        for (int y = band; y < band + bh; ++y)
        {
            auto* a = reinterpret_cast<const QRgb*>(before.constScanLine(y));
            auto* b = reinterpret_cast<const QRgb*>(after.constScanLine(y));
            if (std::memcmp(a, b, static_cast<std::size_t>(w) * sizeof(QRgb)) == 0)
                continue;
            for (int x = 0; x < w; ++x)
                if (a[x] != b[x])
                {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                }
        }
        if (maxX < 0)
            continue;
        // Widened to whole tiles: changes from x 20 to 37 give x0 = 16 and x1 = 48, a width of 32,
        // with the right edge cut at the screen's width.
        int x0 = minX / kTile * kTile;
        int x1 = std::min(w, (maxX / kTile + 1) * kTile);
        rects.push_back({x0, band, x1 - x0, bh});
    }
    return rects;
}
} // namespace

// The server speaks first in RFB, so the version goes out at once and the client's reply is the
// first input. m_bCounted pairs this increment of the connected screens with one decrement in
// OnClosed.
CRfbHandler::CRfbHandler(CConnection& connection, const APP_ENTRY& app, const SCREEN_MODEL& model,
                         std::string hardwareId)
    : m_app(app), m_model(model), m_strHardwareId(std::move(hardwareId)),
      m_keyTimer(connection.Server().Io()), m_timer(connection.Server().Io())
{
    const std::string_view version =
        connection.Server().Options().nRfbMinor == 8 ? kProtocolVersion38 : kProtocolVersion33;
    connection.Send(std::vector<std::uint8_t>(version.begin(), version.end()));
    ++connection.Server().Stats().m_nScreensConnected;
    m_bCounted = true;
}

void CRfbHandler::OnClosed(CConnection& connection)
{
    m_timer.cancel();
    m_keyTimer.cancel();
    connection.Server().Stats().m_nKeysUnanswered += m_keys.size();
    m_keys.clear();
    if (m_bCounted)
    {
        --connection.Server().Stats().m_nScreensConnected;
        m_bCounted = false;
    }
}

void CRfbHandler::Fail(CConnection& connection, const char* why)
{
    LogLine("connection %llu: RFB: %s, closed", static_cast<unsigned long long>(connection.Id()), why);
    ++connection.Server().Stats().m_nDropped;
    connection.Close();
}

// Handles as many whole messages as the input holds and keeps the rest: 11 bytes with an 8-byte
// KeyEvent and 3 bytes of the next message leave those 3 for the next call.
void CRfbHandler::OnData(CConnection& connection, std::vector<std::uint8_t>& input)
{
    std::size_t at = 0;
    while (at < input.size() && connection.IsOpen())
    {
        std::ptrdiff_t used = Step(connection, std::span(input).subspan(at));
        if (used <= 0)
            break;
        at += static_cast<std::size_t>(used);
    }
    if (!connection.IsOpen())
    {
        input.clear();
        return;
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at));
}

// Returns the bytes consumed, 0 when the message is still incomplete, or -1 after Fail. OnData
// never passes an empty span, so in[0] exists here without a size check.
std::ptrdiff_t CRfbHandler::Step(CConnection& connection, std::span<const std::uint8_t> in)
{
    switch (m_eState)
    {
    case EState::Version:
    {
        if (in.size() < kProtocolVersionLength)
            return 0;
        std::string_view v(reinterpret_cast<const char*>(in.data()), kProtocolVersionLength);
        // A server offering 3.8 accepts 3.3 and 3.7 as well; character 10 of the version line is
        // the last digit of the minor version, so "RFB 003.007" gives 7.
        bool offered38 = connection.Server().Options().nRfbMinor == 8;
        if (v == kProtocolVersion33)
            m_nMinor = 3;
        else if (offered38 && (v == kProtocolVersion37 || v == kProtocolVersion38))
            m_nMinor = v[10] - '0';
        else
        {
            Fail(connection, "unsupported ProtocolVersion answer");
            return -1;
        }
        if (m_nMinor == 3)
        {
            std::vector<std::uint8_t> security;
            AppendBE32(security, kSecurityNone); // as a 3.3 server chooses it
            connection.Send(std::move(security));
            m_eState = EState::ClientInit;
        }
        else
        {
            connection.Send(std::vector<std::uint8_t>{1, kSecurityNone}); // one type offered
            m_eState = EState::SecurityChoice;
        }
        return kProtocolVersionLength;
    }
    case EState::SecurityChoice:
        if (in[0] != kSecurityNone)
        {
            Fail(connection, "client chose a security type other than None");
            return -1;
        }
        // For the None type 3.8 expects a SecurityResult, while 3.7 goes straight on to
        // ClientInit.
        if (m_nMinor == 8)
        {
            std::vector<std::uint8_t> result;
            AppendBE32(result, kSecurityResultOk);
            connection.Send(std::move(result));
        }
        m_eState = EState::ClientInit;
        return 1;
    case EState::ClientInit:
        SendServerInit(connection);
        m_eState = EState::Messages;
        connection.Server().Stats().NoteRfbReady();
        return 1;
    case EState::Messages:
        return ClientMessage(connection, in);
    }
    return -1;
}

void CRfbHandler::SendServerInit(CConnection& connection)
{
    std::vector<std::uint8_t> out;
    AppendBE16(out, static_cast<std::uint16_t>(m_model.nWidth));
    AppendBE16(out, static_cast<std::uint16_t>(m_model.nHeight));
    // Raw-pixel models get 16-bit little-endian 5-6-5, which together with the client's own
    // big-endian request gives it the right colours; device-image models a format it cannot
    // convert, by which it knows their frames for device images.
    RFBPixelFormat declared =
        m_model.eKind == EScreenKind::Raw ? RFBPixelFormat::Rgb565(false) : DeviceImageFormat();
    m_format = declared;
    AppendPixelFormat(out, declared);
    std::string name = "ORVA " + m_app.strName;
    AppendBE32(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    connection.Send(std::move(out));
}

// Each case checks that the bytes it reads have arrived before it touches them, and returns the
// full message size, so an incomplete message changes nothing.
std::ptrdiff_t CRfbHandler::ClientMessage(CConnection& connection, std::span<const std::uint8_t> in)
{
    auto& stats = connection.Server().Stats();
    switch (in[0])
    {
    case kMsgSetPixelFormat:
    {
        if (in.size() < kSetPixelFormatSize)
            return 0;
        RFBPixelFormat f = RFBPixelFormat::FromWire(in.data() + 4);
        if (m_model.eKind == EScreenKind::Raw)
        {
            if (!IsUsableTrueColour(f))
            {
                Fail(connection, "SetPixelFormat other than 16 or 32 bit true colour");
                return -1;
            }
            m_format = f;
        }
        // Device-image models send palette indices or colour bytes whatever the client asks.
        return kSetPixelFormatSize;
    }
    case kMsgSetEncodings:
    {
        if (in.size() < kSetEncodingsHeaderSize)
            return 0;
        // The count is judged before the body is awaited, so an excessive one fails at once. A
        // list of three encodings is 4 + 12 = 16 bytes.
        std::size_t count = ReadBE16(in, 2);
        if (count > kMaxEncodings)
        {
            Fail(connection, "SetEncodings with more than 1024 encodings");
            return -1;
        }
        if (in.size() < kSetEncodingsHeaderSize + 4 * count)
            return 0;
        // Each list replaces the one before; the client's order of preference is not used.
        m_bHextile = false;
        for (std::size_t i = 0; i < count; ++i)
            if (static_cast<std::int32_t>(ReadBE32(in, kSetEncodingsHeaderSize + 4 * i)) == kEncodingHextile)
                m_bHextile = true;
        return static_cast<std::ptrdiff_t>(kSetEncodingsHeaderSize + 4 * count);
    }
    case kMsgFramebufferUpdateRequest:
    {
        if (in.size() < kFramebufferUpdateRequestSize)
            return 0;
        ++stats.m_nUpdateRequests;
        bool incremental = in[1] != 0;
        // A full request wins over an incremental one still waiting.
        m_bIncremental = m_bPending ? (m_bIncremental && incremental) : incremental;
        m_nReqX = ReadBE16(in, 2);
        m_nReqY = ReadBE16(in, 4);
        m_nReqW = ReadBE16(in, 6);
        m_nReqH = ReadBE16(in, 8);
        m_bPending = true;
        TrySendUpdate(connection);
        return kFramebufferUpdateRequestSize;
    }
    case kMsgKeyEvent:
    {
        if (in.size() < kKeyEventSize)
            return 0;
        ++stats.m_nKeyEvents;
        if (in[1] == 0)
            return kKeyEventSize; // a key-up changes nothing
        // Applied keys count too until an update answers them, so a client that sends keys without
        // requesting updates reaches this limit.
        if (m_keys.size() >= kMaxWaitingKeys)
        {
            Fail(connection, "more than 1024 keys waiting for their answer");
            return -1;
        }
        OnKeyDown(connection, ReadBE32(in, 4));
        return kKeyEventSize;
    }
    case kMsgPointerEvent:
    {
        if (in.size() < kPointerEventSize)
            return 0;
        ++stats.m_nPointerEvents;
        std::uint8_t buttons = in[1];
        // Only the change from released to pressed counts, so moving with the button held does not
        // click again. The click sends nothing itself; the changed view is picked up by the next
        // update.
        if ((buttons & 1) && !(m_nButtons & 1))
            Navigated(connection, Click(m_view, m_app, m_model, ReadBE16(in, 2), ReadBE16(in, 4)));
        m_nButtons = buttons;
        return kPointerEventSize;
    }
    case kMsgClientCutText:
    {
        if (in.size() < kClientCutTextHeaderSize)
            return 0;
        // Clipboard text is skipped, yet its length is checked first, since OnData keeps the input
        // until the entire message is there.
        std::uint32_t length = ReadBE32(in, 4);
        if (length > kMaxClientCutText)
        {
            Fail(connection, "ClientCutText over 64 KiB");
            return -1;
        }
        if (in.size() < kClientCutTextHeaderSize + length)
            return 0;
        return static_cast<std::ptrdiff_t>(kClientCutTextHeaderSize + length);
    }
    default:
    {
        char why[64];
        std::snprintf(why, sizeof why, "unknown client message type %u", in[0]);
        Fail(connection, why);
        return -1;
    }
    }
}

// bChanged is not needed: TrySendUpdate finds out whether the picture differs by comparing frames.
void CRfbHandler::Navigated(CConnection& connection, const NAVIGATION_RESULT& result)
{
    if (!result.strDial.empty())
        connection.Server().SendDial(m_strHardwareId, result.strDial);
}

// Queues the key with the time it may take effect. A key at 0 ms with a delay of 80 is due at 80;
// one at 10 ms with a delay of 20 would be due at 30 and is raised to 80. Due times therefore
// never decrease along the queue, which ApplyDueKeys relies on when it stops at the first key not
// yet due.
void CRfbHandler::OnKeyDown(CConnection& connection, std::uint32_t keysym)
{
    const STAMP arrived = STAMP::Now();
    // Later than the key before, so keys are answered in the order they came, whatever the jitter.
    const auto due =
        std::max(std::chrono::steady_clock::now() + connection.Server().NextKeyDelay(), m_lastKeyDue);
    m_lastKeyDue = due;
    m_keys.push_back({keysym, arrived, due, false});
    ApplyDueKeys(connection);
}

void CRfbHandler::ApplyDueKeys(CConnection& connection)
{
    const auto now = std::chrono::steady_clock::now();
    bool applied = false;
    for (WAITING_KEY& key : m_keys)
    {
        if (key.bApplied)
            continue;
        if (key.due > now)
        {
            // Setting the expiry cancels a wait already pending, so one wait is left, for the
            // earliest key not yet due. The callback keeps the connection alive and checks that it
            // is still open.
            m_keyTimer.expires_at(key.due);
            m_keyTimer.async_wait(
                [this, self = connection.shared_from_this()](const asio::error_code& ec)
                {
                    if (!ec && self->IsOpen())
                        ApplyDueKeys(*self);
                });
            break;
        }
        Navigated(connection, PressKey(m_view, m_app, key.nKeysym));
        key.bApplied = true;
        applied = true;
    }
    // Called after the loop, because TrySendUpdate removes answered keys from m_keys and would
    // upset the iteration.
    if (applied)
        TrySendUpdate(connection);
}

// Keeps at most one wait on m_timer. A further call while it is armed is dropped together with its
// time, as TrySendUpdate checks its conditions again when the timer fires.
void CRfbHandler::ArmTimer(CConnection& connection, std::chrono::steady_clock::time_point when)
{
    if (m_bTimerArmed)
        return;
    m_bTimerArmed = true;
    m_timer.expires_at(when);
    m_timer.async_wait(
        [this, self = connection.shared_from_this()](const asio::error_code& ec)
        {
            m_bTimerArmed = false;
            if (ec || !self->IsOpen())
                return;
            // The frame's drawing and comparison are screen work: behind any request still waiting.
            if (self->Server().ControlWaiting())
                self->Server().QueueScreenWork(
                    [this, self]
                    {
                        if (self->IsOpen())
                            TrySendUpdate(*self);
                    });
            else
                TrySendUpdate(*self);
        });
}

// Sends one update for the pending request, or leaves it pending for a timer to try again. Applied
// keys stay at the front of m_keys until an update goes out, so an applied key at the front means
// that this update answers it and need not wait for the frame interval.
void CRfbHandler::TrySendUpdate(CConnection& connection)
{
    if (!m_bPending || !connection.IsOpen())
        return;
    // A key still within its delay holds the screen as it was; the key's timer calls again.
    const bool answering = !m_keys.empty() && m_keys.front().bApplied;
    if (!m_keys.empty() && !answering)
        return;
    auto now = std::chrono::steady_clock::now();
    // Whole milliseconds, so 30 frames per second gives 33; nFps must not be 0.
    auto interval = std::chrono::milliseconds(1000 / connection.Server().Options().nFps);
    if (!answering && m_pLastSent && now < m_lastUpdate + interval)
    {
        ArmTimer(connection, m_lastUpdate + interval);
        return;
    }
    auto frame = connection.Server().Screens().Get(m_app, m_model, m_view);
    // With no frame sent there is nothing to compare with, so the first update is full whatever
    // was asked.
    bool incremental = m_bIncremental && m_pLastSent;
    // The pointer test spares the pixel comparison when the same frame object comes back. On an
    // incremental request, a key that changed nothing visible stays queued until a later update.
    if (incremental && (frame == m_pLastSent || frame->m_image == m_pLastSent->m_image))
    {
        // Nothing new yet: look again next period.
        ArmTimer(connection, now + interval);
        return;
    }
    SharedBytes update = EncodeUpdate(*frame, incremental);
    if (!update)
    {
        ArmTimer(connection, now + interval);
        return;
    }
    connection.Send(update);
    auto& stats = connection.Server().Stats();
    ++stats.m_nUpdatesSent;
    if (answering)
    {
        const STAMP answered = STAMP::Now();
        while (!m_keys.empty() && m_keys.front().bApplied)
        {
            stats.AddKeyRecord(
                {connection.Id(), m_strHardwareId, m_keys.front().nKeysym, m_keys.front().arrived, answered});
            m_keys.pop_front();
        }
    }
    m_pLastSent = std::move(frame);
    m_lastUpdate = now;
    m_bPending = false;
}

// Returns the complete update message, or null if an incremental request finds no change in its
// region. A full request for an area off the screen still gets a message, with zero rectangles.
// Device-image screens ignore the requested region and are sent whole.
SharedBytes CRfbHandler::EncodeUpdate(const CScreenFrame& frame, bool incremental)
{
    const RECT screen{0, 0, m_model.nWidth, m_model.nHeight};
    std::vector<RECT> rects;
    bool device = m_model.eKind != EScreenKind::Raw;
    if (device)
        rects.push_back(screen); // the client replaces its image byte for byte
    else if (incremental)
    {
        RECT region = Intersect({m_nReqX, m_nReqY, m_nReqW, m_nReqH}, screen);
        for (RECT r : ChangedRects(m_pLastSent->m_image, frame.m_image))
            if (RECT c = Intersect(r, region); c.w > 0 && c.h > 0)
                rects.push_back(c);
        if (rects.empty())
            return nullptr;
    }
    else if (RECT r = Intersect({m_nReqX, m_nReqY, m_nReqW, m_nReqH}, screen); r.w > 0 && r.h > 0)
        rects.push_back(r);

    // Phones in step ask for the same thing; encode it once per frame.
    bool hextile = m_bHextile || device;
    // The key holds what the bytes depend on, namely pixel format, encoding and rectangles, plus
    // the serial of the frame compared with. After the 16 format bytes, a full 320 x 240 screen in
    // Hextile reads "H0,0,0,320,240".
    std::string key;
    std::vector<std::uint8_t> formatBytes;
    AppendPixelFormat(formatBytes, m_format);
    key.assign(formatBytes.begin(), formatBytes.end());
    key += hextile ? 'H' : 'R';
    key += std::to_string(incremental ? m_pLastSent->m_nSerial : 0);
    for (RECT r : rects)
        key += ',' + std::to_string(r.x) + ',' + std::to_string(r.y) + ',' + std::to_string(r.w) + ',' +
               std::to_string(r.h);
    if (auto it = frame.m_encoded.find(key); it != frame.m_encoded.end())
        return it->second;

    std::vector<std::uint8_t> out{kMsgFramebufferUpdate, 0};
    AppendBE16(out, static_cast<std::uint16_t>(rects.size()));
    PIXEL_WRITER writer;
    if (m_model.eKind == EScreenKind::Grey)
        writer = {1, false};
    else if (m_model.eKind == EScreenKind::Colour)
        writer = {3, true}; // red first: the client stores the three bytes reversed, as B G R
    else
        writer = {m_format.nBitsPerPixel / 8, m_format.nBigEndian != 0};
    for (RECT r : rects)
    {
        AppendBE16(out, static_cast<std::uint16_t>(r.x));
        AppendBE16(out, static_cast<std::uint16_t>(r.y));
        AppendBE16(out, static_cast<std::uint16_t>(r.w));
        AppendBE16(out, static_cast<std::uint16_t>(r.h));
        AppendBE32(out, static_cast<std::uint32_t>(hextile ? kEncodingHextile : kEncodingRaw));
        PIXEL_BLOCK block = m_model.eKind == EScreenKind::Grey ? GreyBlock(frame.m_image, r.x, r.y, r.w, r.h)
                            : m_model.eKind == EScreenKind::Colour
                                ? ColourBlock(frame.m_image, r.x, r.y, r.w, r.h)
                                : TrueColourBlock(frame.m_image, r.x, r.y, r.w, r.h, m_format);
        if (hextile)
            EncodeHextile(block, writer, out);
        else
            EncodeRaw(block, writer, out);
    }
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
    // Emptying the cache does not disturb updates handed out earlier, as each holder shares
    // ownership of its bytes.
    if (frame.m_encoded.size() >= kMaxEncodedPerFrame)
        frame.m_encoded.clear();
    frame.m_encoded.emplace(std::move(key), shared);
    return shared;
}
} // namespace AppServer
