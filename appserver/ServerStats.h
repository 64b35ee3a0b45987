#pragma once
// Counters of one server run, written as one JSON object. Called only on the io thread.
#include <cstdint>
#include <string>
#include <vector>

namespace AppServer
{
// The status list keeps the first replies only; a long load run would otherwise grow without end.
inline constexpr std::size_t kMaxStatusEntries = 10000;

// One time per phone for a load run of the largest tester (9999 copies), with room for reconnections.
inline constexpr std::size_t kMaxTimestamps = 20000;

// Key records kept, the latest; older ones are counted only.
inline constexpr std::size_t kMaxKeyRecords = 100000;

// Milliseconds since the epoch (CLOCK_REALTIME), comparable with the times other processes print.
std::int64_t RealtimeMs();
// Microseconds since the epoch (CLOCK_REALTIME) and since boot (CLOCK_MONOTONIC, what the phones'
// steady clocks count).
std::int64_t RealtimeUs();
std::int64_t MonotonicUs();

// A moment on both clocks.
struct STAMP
{
    std::int64_t nRealtimeUs = 0;
    std::int64_t nMonotonicUs = 0;
    static STAMP Now() { return {RealtimeUs(), MonotonicUs()}; }
};

// One key a phone pressed (key-down) and when the update that answered it left.
struct KEY_RECORD
{
    std::uint64_t nConnection = 0; // the screen connection's number, as the log names it
    std::string strHardwareId;     // the phone's x-hwid, 20 hex digits as the request header was checked
    std::uint32_t nKeysym = 0;
    STAMP arrived;
    STAMP answered;
};

struct STATUS_ENTRY
{
    std::uint32_t nType;  // value 2: the command answered
    std::int32_t nResult; // value 1, signed
};

class CServerStats
{
public:
    std::uint64_t m_nAppConfig = 0;
    std::uint64_t m_nAppConfigRefused = 0;
    std::uint64_t m_nControlCommands = 0;
    std::uint64_t m_nStatusCount = 0; // every status, also beyond the list's bound
    std::uint64_t m_nEvents = 0;      // status messages with value 2 = 0: events of the phone
    std::uint64_t m_nCookies = 0;
    std::uint64_t m_nOtherMessages = 0;
    std::int64_t m_nPhonesConnected = 0; // control connections open now
    std::uint64_t m_nDropped = 0;        // connections closed for bad input or a full send queue
    std::uint64_t m_nHeaderTimeouts = 0; // closed without a complete request header in time
    std::uint64_t m_nAppConnect = 0;
    std::uint64_t m_nAppConnectRefused = 0;
    std::uint64_t m_nRfbReady = 0;
    std::uint64_t m_nUpdateRequests = 0;
    std::uint64_t m_nUpdatesSent = 0;
    std::uint64_t m_nKeyEvents = 0;
    std::uint64_t m_nPointerEvents = 0;
    std::int64_t m_nScreensConnected = 0;
    std::uint64_t m_nKeysAnswered = 0;   // key records made, also beyond the kept ones
    std::uint64_t m_nKeysUnanswered = 0; // keys whose screen connection closed before the answer
    std::uint64_t m_nDials = 0;          // dial commands sent for a key or click on an entry
    std::uint64_t m_nDialsUnrouted = 0;  // ... for which the phone had no control connection open
    int m_nKeyDelayMs = 0;               // --key-delay, for readers comparing with the records
    int m_nKeyJitterMs = 0;
    std::vector<STATUS_ENTRY> m_statuses;
    std::vector<std::uint32_t> m_events; // event codes (value 1), bounded like the statuses
    // When each APPCONFIG was answered and each RFB handshake completed, the first kMaxTimestamps.
    std::vector<std::int64_t> m_appConfigTimes;
    std::vector<std::int64_t> m_rfbReadyTimes;

    void AddStatus(std::uint32_t value1, std::uint32_t value2);
    // Count one and note its time.
    void NoteAppConfig();
    void NoteRfbReady();
    // Keeps the record as JSON text, written once; past kMaxKeyRecords the oldest goes.
    void AddKeyRecord(const KEY_RECORD& record);

    std::string ToJson() const;
    // Temporary file and rename, so a reader never sees half a file. False when it could not write.
    bool WriteFile(const std::string& path) const;

private:
    std::vector<std::string> m_keyRecords; // a ring once full; m_nKeysAnswered % size is the oldest
};
} // namespace AppServer
