#pragma once
// What a phone measures about itself: the phases it times, the causes it fails with and the states it
// passes through. The names are the run's vocabulary everywhere (summary, CSV, metrics, thresholds):
// change one and every file a user keeps changes with it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Results
{
// A phase's samples are its successes only; an attempt that fails is counted under its cause.
enum class Phase : std::uint8_t
{
    Release,         // Connect set -> this phone woke
    ControlConnect,  // control connection requested -> connected
    AppConfig,       // APPCONFIG sent -> list received and parsed
    ScreenConnect,   // screen connection requested -> RFB handshake done (ServerInit read)
    FirstFrame,      // handshake done -> first picture shown
    ConnectToScreen, // Connect set (or the start, without one-time connection) -> first picture
    Update,          // first byte of an update read -> its picture shown
    KeyToScreen,     // key or pointer event sent -> the next picture that differs
    // The phone's own lateness, beside the phases: how late its event loop served a periodic timer,
    // and how long received bytes waited in the kernel (their receive stamp -> the read).
    LoopLag,
    ReadLag,
    Count
};
inline constexpr std::size_t kPhaseCount = static_cast<std::size_t>(Phase::Count);
inline constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "release",           "control_connect", "appconfig",     "screen_connect", "first_frame",
    "connect_to_screen", "update",          "key_to_screen", "loop_lag",       "read_lag"};

enum class Cause : std::uint8_t
{
    ConnectRefused,
    ConnectTimeout,
    Unreachable,
    Http,        // named http_<status>, the status kept beside the cause
    BadResponse, // header or body unparseable or over a bound
    ListTimeout, // the wait for the application list
    ScreenTimeout,
    RfbProtocol,    // a version, security type or message the client refuses
    Lost,           // a connection closed after it was established
    HostExit,       // the host process ended by itself (recorded by the tester, not the phone)
    ScriptError,    // the user script failed: a Lua error, an unknown key, a missing picture
    CommandTimeout, // a user script waited for a server command in vain
    Count
};
inline constexpr std::size_t kCauseCount = static_cast<std::size_t>(Cause::Count);
inline constexpr std::array<std::string_view, kCauseCount> kCauseNames = {
    "connect_refused", "connect_timeout", "unreachable", "http",      "bad_response", "list_timeout",
    "screen_timeout",  "rfb_protocol",    "lost",        "host_exit", "script_error", "command_timeout"};

enum class PhoneState : std::uint8_t
{
    Starting,
    Waiting,      // for Connect
    Connecting,   // the control connection
    List,         // APPCONFIG sent, waiting for the list
    Screen,       // opening the screen connection
    Shown,        // a picture is on the screen
    Idle,         // connected, no screen open
    Reconnecting, // the control connection was lost or refused: the next attempt is on its way
    Failed,       // the last attempt failed and no reconnection is on its way
    Ended,
    Count
};
inline constexpr std::size_t kStateCount = static_cast<std::size_t>(PhoneState::Count);
inline constexpr std::array<std::string_view, kStateCount> kStateNames = {
    "starting", "waiting", "connecting",   "list",   "screen",
    "shown",    "idle",    "reconnecting", "failed", "ended"};

// Moments a phone keeps the first and the latest occurrence of.
enum class Milestone : std::uint8_t
{
    Started,          // the host asked the phone to connect
    Released,         // woke from Connect
    ControlRequested, // control connection requested
    ControlConnected,
    AppConfigSent,
    ListReceived, // list received and parsed
    ScreenRequested,
    AppConnectSent,
    HandshakeDone, // ServerInit read
    FirstPicture,
    Update, // a picture shown
    Reconnection,
    Count
};
inline constexpr std::size_t kMilestoneCount = static_cast<std::size_t>(Milestone::Count);
inline constexpr std::array<std::string_view, kMilestoneCount> kMilestoneNames = {
    "started",       "released",         "control_requested", "control_connected", "appconfig_sent",
    "list_received", "screen_requested", "appconnect_sent",   "handshake_done",    "first_picture",
    "update",        "reconnection"};

template <typename Enum> constexpr std::size_t Index(Enum value)
{
    return static_cast<std::size_t>(value);
}
constexpr std::string_view NameOf(Phase p)
{
    return kPhaseNames[Index(p)];
}
constexpr std::string_view NameOf(Cause c)
{
    return kCauseNames[Index(c)];
}
constexpr std::string_view NameOf(PhoneState s)
{
    return kStateNames[Index(s)];
}
constexpr std::string_view NameOf(Milestone m)
{
    return kMilestoneNames[Index(m)];
}

std::optional<Phase> PhaseFromName(std::string_view name);
std::optional<PhoneState> StateFromName(std::string_view name);
// "http_403" -> {Http, 403}; "lost" -> {Lost, 0}.
struct CauseKey
{
    Cause cause = Cause::Lost;
    int httpStatus = 0;
    friend bool operator==(const CauseKey&, const CauseKey&) = default;
};
std::optional<CauseKey> CauseFromName(std::string_view name);
// The name a cause goes by in every output: http_<status> for Http.
std::string CauseName(CauseKey key);
} // namespace Results
