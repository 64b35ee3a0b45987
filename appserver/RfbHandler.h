#pragma once
// One phone's screen: the RFB handshake (3.3, or 3.7/3.8 when offered and chosen), then client
// messages and FramebufferUpdates of our rendered screen, at most --fps a second and only in answer
// to a pending request. A key moves the phone through its application (Navigation.h) once its
// --key-delay has passed; the update that then leaves answers it, whatever --fps allows, and until
// then no update leaves, so the answer's time is the key's. Runs on the io thread.
#include "appserver/AppCatalog.h"
#include "appserver/Connection.h"
#include "appserver/PixelEncoding.h"
#include "appserver/ScreenCache.h"
#include "appserver/ScreenModel.h"
#include "appserver/ServerStats.h"

#include <chrono>
#include <deque>
#include <string>

namespace AppServer
{
// Bounds on client messages, checked before anything is kept.
inline constexpr std::size_t kMaxEncodings = 1024;            // real clients offer a few dozen
inline constexpr std::uint32_t kMaxClientCutText = 64 * 1024; // we drop the text anyway
inline constexpr std::size_t kMaxWaitingKeys = 1024; // keys not yet answered; no hand types that fast

class CRfbHandler : public IProtocolHandler
{
public:
    // hardwareId: the phone's x-hwid, which finds its control connection for a dial.
    CRfbHandler(CConnection& connection, const APP_ENTRY& app, const SCREEN_MODEL& model,
                std::string hardwareId);

    void OnData(CConnection& connection, std::vector<std::uint8_t>& input) override;
    void OnClosed(CConnection& connection) override;

private:
    enum class EState
    {
        Version,
        SecurityChoice,
        ClientInit,
        Messages,
    };
    // Each consumes one step from the front of input; 0 when more bytes are needed, -1 when the
    // connection was closed.
    std::ptrdiff_t Step(CConnection& connection, std::span<const std::uint8_t> input);
    std::ptrdiff_t ClientMessage(CConnection& connection, std::span<const std::uint8_t> input);
    void SendServerInit(CConnection& connection);
    void Fail(CConnection& connection, const char* why);
    void TrySendUpdate(CConnection& connection);
    void OnKeyDown(CConnection& connection, std::uint32_t keysym);
    // Moves the view for every key whose delay has passed, then lets the answer go.
    void ApplyDueKeys(CConnection& connection);
    void Navigated(CConnection& connection, const NAVIGATION_RESULT& result);
    void ArmTimer(CConnection& connection, std::chrono::steady_clock::time_point when);
    SharedBytes EncodeUpdate(const CScreenFrame& frame, bool incremental);

    const APP_ENTRY& m_app;
    SCREEN_MODEL m_model;
    EState m_eState = EState::Version;
    int m_nMinor = 3;
    RFBPixelFormat m_format = RFBPixelFormat::Rgb565(false); // what the client asked for (raw-pixel models)
    bool m_bHextile = false;
    bool m_bPending = false;
    bool m_bIncremental = false;
    int m_nReqX = 0, m_nReqY = 0, m_nReqW = 0, m_nReqH = 0;
    // A key, from its arrival until the update that answers it has left.
    struct WAITING_KEY
    {
        std::uint32_t nKeysym;
        STAMP arrived;
        std::chrono::steady_clock::time_point due; // when it moves the view
        bool bApplied;
    };
    std::string m_strHardwareId;
    SCREEN_VIEW m_view;
    std::deque<WAITING_KEY> m_keys; // in arrival order; the applied ones first
    std::chrono::steady_clock::time_point m_lastKeyDue{};
    asio::steady_timer m_keyTimer;
    std::uint8_t m_nButtons = 0;
    std::shared_ptr<const CScreenFrame> m_pLastSent;
    std::chrono::steady_clock::time_point m_lastUpdate{};
    asio::steady_timer m_timer;
    bool m_bTimerArmed = false;
    bool m_bCounted = false;
};
} // namespace AppServer
