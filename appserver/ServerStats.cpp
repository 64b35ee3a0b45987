/*
 * Gathers the counters and bounded lists of a run and turns them into one JSON object. The Note
 * and Add methods go on counting after their lists reach a fixed limit, so memory stays bounded
 * while the totals grow. ToJson formats a snapshot and WriteFile puts it on disk. The key records
 * differ from the other lists: they keep the newest entries, in a ring whose position comes from
 * m_nKeysAnswered.
 */
#include "appserver/ServerStats.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace AppServer
{
// Whole milliseconds, the rest cut off: 5 s and 1999999 ns give 5001.
std::int64_t RealtimeMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t RealtimeUs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Take intervals from this clock: setting the system time makes CLOCK_REALTIME jump, but not this
// one.
std::int64_t MonotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

namespace
{
// Once the list is full the time is dropped, while the caller's counter goes on; a total above the
// list's length shows that times are missing.
void NoteTime(std::vector<std::int64_t>& times)
{
    if (times.size() < kMaxTimestamps)
        times.push_back(RealtimeMs());
}

// Ends with a comma and a space, so another member has to follow in the object.
void AppendList(std::string& s, const char* name, const auto& values)
{
    s += '"';
    s += name;
    s += "\": [";
    for (std::size_t i = 0; i < values.size(); ++i)
        s += (i ? ", " : "") + std::to_string(values[i]);
    s += "], ";
}
} // namespace

void CServerStats::NoteAppConfig()
{
    ++m_nAppConfig;
    NoteTime(m_appConfigTimes);
}

void CServerStats::NoteRfbReady()
{
    ++m_nRfbReady;
    NoteTime(m_rfbReadyTimes);
}

void CServerStats::AddKeyRecord(const KEY_RECORD& r)
{
    // At their longest the fixed text and the five numbers take 179 characters, so nothing is cut
    // off.
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  ", \"keysym\": %u, \"arrived_us\": %lld, \"arrived_mono_us\": %lld, \"answered_us\": %lld, "
                  "\"answered_mono_us\": %lld}",
                  r.nKeysym, static_cast<long long>(r.arrived.nRealtimeUs),
                  static_cast<long long>(r.arrived.nMonotonicUs),
                  static_cast<long long>(r.answered.nRealtimeUs),
                  static_cast<long long>(r.answered.nMonotonicUs));
    // The hardware id goes in without JSON escaping, which relies on it being hex digits.
    std::string text = "{\"connection\": " + std::to_string(r.nConnection) + ", \"hwid\": \"" +
                       r.strHardwareId + '"' + numbers;
    // m_nKeysAnswered, raised after the write, is the total and the ring position at once: the
    // record that finds it at 100000 goes to slot 0, over the oldest.
    if (m_keyRecords.size() < kMaxKeyRecords)
        m_keyRecords.push_back(std::move(text));
    else
        m_keyRecords[m_nKeysAnswered % kMaxKeyRecords] = std::move(text);
    ++m_nKeysAnswered;
}

// value2 names the command being answered; with 0 there is none, and value1 is an event code.
// Otherwise value1 is the result, stored as signed, so 0xFFFFFFFF becomes -1.
void CServerStats::AddStatus(std::uint32_t value1, std::uint32_t value2)
{
    if (value2 == 0)
    {
        ++m_nEvents;
        if (m_events.size() < kMaxStatusEntries)
            m_events.push_back(value1);
        return;
    }
    ++m_nStatusCount;
    if (m_statuses.size() < kMaxStatusEntries)
        m_statuses.push_back({value2, static_cast<std::int32_t>(value1)});
}

std::string CServerStats::ToJson() const
{
    std::string s = "{";
    s.reserve(4096 + 16 * (m_appConfigTimes.size() + m_rfbReadyTimes.size()) + 200 * m_keyRecords.size());
    auto num = [&s](const char* name, auto value)
    {
        s += '"';
        s += name;
        s += "\": ";
        s += std::to_string(value);
        s += ", ";
    };
    num("appconfig", m_nAppConfig);
    num("appconfig_refused", m_nAppConfigRefused);
    num("control_commands", m_nControlCommands);
    num("status_count", m_nStatusCount);
    num("events_count", m_nEvents);
    num("cookies", m_nCookies);
    num("other_messages", m_nOtherMessages);
    num("phones_connected", m_nPhonesConnected);
    num("dropped", m_nDropped);
    num("header_timeouts", m_nHeaderTimeouts);
    num("appconnect", m_nAppConnect);
    num("appconnect_refused", m_nAppConnectRefused);
    num("rfb_ready", m_nRfbReady);
    num("update_requests", m_nUpdateRequests);
    num("updates_sent", m_nUpdatesSent);
    num("key_events", m_nKeyEvents);
    num("pointer_events", m_nPointerEvents);
    num("screens_connected", m_nScreensConnected);
    num("keys_answered", m_nKeysAnswered);
    num("keys_unanswered", m_nKeysUnanswered);
    // With 100250 keys answered and 100000 records kept, this gives 250.
    num("key_records_dropped", m_nKeysAnswered - m_keyRecords.size());
    num("key_delay_ms", m_nKeyDelayMs);
    num("key_jitter_ms", m_nKeyJitterMs);
    num("dials", m_nDials);
    num("dials_unrouted", m_nDialsUnrouted);
    num("time_ms", RealtimeMs());
    AppendList(s, "appconfig_times_ms", m_appConfigTimes);
    AppendList(s, "rfb_ready_times_ms", m_rfbReadyTimes);
    AppendList(s, "events", m_events);
    // Oldest first: once the ring is full, the oldest sits where the next record goes.
    s += "\"keys\": [";
    // After 100003 records the next write goes to slot 3, so reading starts at slot 3 and wraps to
    // end with slot 2.
    const std::size_t oldest = m_keyRecords.size() < kMaxKeyRecords ? 0 : m_nKeysAnswered % kMaxKeyRecords;
    for (std::size_t i = 0; i < m_keyRecords.size(); ++i)
    {
        s += i ? ",\n" : "\n";
        s += m_keyRecords[(oldest + i) % m_keyRecords.size()];
    }
    s += "], ";
    s += "\"statuses\": [";
    for (std::size_t i = 0; i < m_statuses.size(); ++i)
        s += (i ? ", " : "") + std::string("{\"type\": ") + std::to_string(m_statuses[i].nType) +
             ", \"result\": " + std::to_string(m_statuses[i].nResult) + "}";
    s += "]}\n";
    return s;
}

bool CServerStats::WriteFile(const std::string& path) const
{
    // Beside the target, because rename cannot cross file systems; the process id keeps two
    // servers from sharing one temporary file.
    std::string temp = path + ".tmp" + std::to_string(getpid());
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return false;
    std::string json = ToJson();
    bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It stands first
    // so that the file is closed after a short write too.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0)
    {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}
} // namespace AppServer
