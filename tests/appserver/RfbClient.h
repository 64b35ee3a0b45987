#pragma once
// A raw RFB client for the test server's screen connections, with its own Raw and Hextile decoder:
// APPCONNECT, the 3.3 handshake, the messages a phone sends, and the frame as pixel values.
#include "ServerProcess.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace AppServerTest
{
inline std::uint32_t BE(const std::vector<std::uint8_t>& b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

inline void PutBE(std::vector<std::uint8_t>& out, std::uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline constexpr const char* kScreenHardwareId = "30392d31393731323900";

inline std::string AppConnectRequest(const std::string& app, const std::string& firmware,
                                     const std::string& password = "s3cret",
                                     const std::string& hardwareId = kScreenHardwareId)
{
    return "APPCONNECT 127.0.0.1:5901 HTTP/1.0\r\nx-username: tester\r\nx-password: " + password +
           "\r\nx-hwid: " + hardwareId + "\r\nx-fwvers: " + firmware +
           "\r\nx-ittype: 2\r\nx-application: " + app + "\r\n\r\n";
}

struct SERVER_INIT
{
    int width = 0, height = 0;
    std::vector<std::uint8_t> format; // 16 bytes
    std::string name;
};

// A phone's screen as the test sees it: pixel values, one per pixel.
struct FRAME
{
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Every pixel drawn by some update (the frame starts filled with 0xDEADBEEF).
inline bool AllPixelsSet(const FRAME& f)
{
    return std::none_of(f.pixels.begin(), f.pixels.end(), [](std::uint32_t v) { return v == 0xDEADBEEF; });
}

struct RECT_INFO
{
    int x, y, w, h, encoding;
};

class CRfbClient
{
public:
    // APPCONNECT, then the 3.3 handshake; false on any step that does not match.
    bool Open(std::uint16_t port, const std::string& app, const std::string& firmware,
              const std::string& hardwareId = kScreenHardwareId)
    {
        if (!m_client.Connect(port) ||
            !m_client.SendAll(AppConnectRequest(app, firmware, "s3cret", hardwareId)))
            return false;
        auto header = m_client.ReceiveHeader();
        if (!header || *header != "HTTP/1.0 200 OK\r\n\r\n")
            return false;
        auto version = m_client.Receive(12);
        if (!version || std::string(version->begin(), version->end()) != "RFB 003.003\n")
            return false;
        m_client.SendAll(std::string("RFB 003.003\n"));
        auto security = m_client.Receive(4);
        if (!security || BE(*security, 0, 4) != 1)
            return false;
        std::uint8_t shared = 1;
        m_client.SendAll(&shared, 1);
        auto init = m_client.Receive(24);
        if (!init)
            return false;
        m_init.width = static_cast<int>(BE(*init, 0, 2));
        m_init.height = static_cast<int>(BE(*init, 2, 2));
        m_init.format.assign(init->begin() + 4, init->begin() + 20);
        auto name = m_client.Receive(BE(*init, 20, 4));
        if (!name)
            return false;
        m_init.name.assign(name->begin(), name->end());
        m_frame = {
            m_init.width, m_init.height,
            std::vector<std::uint32_t>(static_cast<std::size_t>(m_init.width) * m_init.height, 0xDEADBEEF)};
        return true;
    }

    // What the plug-in sends once connected: 16-bit big-endian 5-6-5, encodings, a full request.
    void SendConnectedSequence(std::vector<std::int32_t> encodings = {0, 5})
    {
        std::vector<std::uint8_t> m{0, 0, 0, 0, 16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};
        m.push_back(2);
        m.push_back(0);
        PutBE(m, static_cast<std::uint32_t>(encodings.size()), 2);
        for (auto e : encodings)
            PutBE(m, static_cast<std::uint32_t>(e), 4);
        m_client.SendAll(m);
        Request(false);
    }
    void Request(bool incremental)
    {
        std::vector<std::uint8_t> m{3,  static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0, 0, 240, 0,
                                    255};
        m_client.SendAll(m);
    }
    void Key(std::uint32_t keysym, bool down)
    {
        std::vector<std::uint8_t> m{4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
        PutBE(m, keysym, 4);
        m_client.SendAll(m);
    }
    // A key pressed and released, as the phone sends it.
    void Press(std::uint32_t keysym)
    {
        Key(keysym, true);
        Key(keysym, false);
    }
    void Pointer(std::uint8_t buttons, int x, int y)
    {
        std::vector<std::uint8_t> m{5, buttons};
        PutBE(m, static_cast<std::uint32_t>(x), 2);
        PutBE(m, static_cast<std::uint32_t>(y), 2);
        m_client.SendAll(m);
    }

    // Reads one FramebufferUpdate into the frame; bytesPerValue as the server writes pixel values.
    bool ReadUpdate(int bytesPerValue, bool bigEndian, std::vector<RECT_INFO>* rects = nullptr)
    {
        m_bytes = bytesPerValue;
        m_bigEndian = bigEndian;
        auto head = m_client.Receive(4);
        if (!head || (*head)[0] != 0)
            return false;
        int count = static_cast<int>(BE(*head, 2, 2));
        for (int i = 0; i < count; ++i)
        {
            auto r = m_client.Receive(12);
            if (!r)
                return false;
            RECT_INFO info{static_cast<int>(BE(*r, 0, 2)), static_cast<int>(BE(*r, 2, 2)),
                           static_cast<int>(BE(*r, 4, 2)), static_cast<int>(BE(*r, 6, 2)),
                           static_cast<int>(BE(*r, 8, 4))};
            if (info.x + info.w > m_frame.width || info.y + info.h > m_frame.height)
                return false;
            if (rects)
                rects->push_back(info);
            bool ok = info.encoding == 0 ? DecodeRaw(info) : info.encoding == 5 ? DecodeHextile(info) : false;
            if (!ok)
                return false;
        }
        return true;
    }

    const SERVER_INIT& Init() const { return m_init; }
    CClient& Socket() { return m_client; }
    const FRAME& Frame() const { return m_frame; }
    bool m_bSawEmptySubrects = false;

private:
    bool Value(std::uint32_t& v)
    {
        auto b = m_client.Receive(static_cast<std::size_t>(m_bytes));
        if (!b)
            return false;
        v = 0;
        for (int i = 0; i < m_bytes; ++i)
        {
            int at = m_bigEndian ? i : m_bytes - 1 - i;
            v = (v << 8) | (*b)[static_cast<std::size_t>(at)];
        }
        return true;
    }
    void Fill(int x, int y, int w, int h, std::uint32_t v)
    {
        for (int yy = y; yy < y + h; ++yy)
            for (int xx = x; xx < x + w; ++xx)
                m_frame.pixels[static_cast<std::size_t>(yy) * m_frame.width + xx] = v;
    }
    bool DecodeRaw(const RECT_INFO& r)
    {
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x)
            {
                std::uint32_t v;
                if (!Value(v))
                    return false;
                Fill(r.x + x, r.y + y, 1, 1, v);
            }
        return true;
    }
    // Hextile as RFC 6143 gives it; a coloured subrectangle does not change the foreground.
    bool DecodeHextile(const RECT_INFO& r)
    {
        std::uint32_t bg = 0, fg = 0;
        for (int ty = r.y; ty < r.y + r.h; ty += 16)
            for (int tx = r.x; tx < r.x + r.w; tx += 16)
            {
                int tw = std::min(16, r.x + r.w - tx), th = std::min(16, r.y + r.h - ty);
                auto sub = m_client.Receive(1);
                if (!sub)
                    return false;
                std::uint8_t s = (*sub)[0];
                if (s & 1)
                {
                    if (!DecodeRaw({tx, ty, tw, th, 0}))
                        return false;
                    continue;
                }
                if ((s & 2) && !Value(bg))
                    return false;
                if ((s & 4) && !Value(fg))
                    return false;
                Fill(tx, ty, tw, th, bg);
                if (!(s & 8))
                    continue;
                auto n = m_client.Receive(1);
                if (!n)
                    return false;
                if ((*n)[0] == 0)
                    m_bSawEmptySubrects = true;
                for (int i = 0; i < (*n)[0]; ++i)
                {
                    std::uint32_t colour = fg;
                    if ((s & 16) && !Value(colour))
                        return false;
                    auto xy = m_client.Receive(2);
                    if (!xy)
                        return false;
                    int sx = (*xy)[0] >> 4, sy = (*xy)[0] & 15, sw = ((*xy)[1] >> 4) + 1,
                        sh = ((*xy)[1] & 15) + 1;
                    if (sx + sw > tw || sy + sh > th)
                        return false;
                    Fill(tx + sx, ty + sy, sw, sh, colour);
                }
            }
        return true;
    }

    CClient m_client;
    SERVER_INIT m_init;
    FRAME m_frame;
    int m_bytes = 2;
    bool m_bigEndian = true;
};
// The server's stats file, or an empty object.
inline QJsonObject ReadStats(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}
} // namespace AppServerTest
