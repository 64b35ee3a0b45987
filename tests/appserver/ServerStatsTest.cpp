/*
 * Feeds the server statistics more events than they store, then parses the JSON they produce.
 * Stored lists must stop at their limits while the counters go on. The first test does this with
 * event times, the second with key records, where the oldest make way for the newest.
 */
#include "appserver/ServerStats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace AppServer;

TEST(ServerStatsTest, TimesAreNotedInTheJsonAndBoundedWhileCountsGoOn)
{
    CServerStats stats;
    // Clock readings before and after the calls enclose each noted time; both ends are inclusive
    // because everything may happen within one millisecond.
    const std::int64_t before = RealtimeMs();
    for (std::size_t i = 0; i < kMaxTimestamps + 5; ++i)
        stats.NoteAppConfig();
    stats.NoteRfbReady();
    const std::int64_t after = RealtimeMs();

    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(stats.ToJson())).object();
    ASSERT_FALSE(json.isEmpty()) << "not valid JSON";
    EXPECT_EQ(json["appconfig"].toInteger(), static_cast<qint64>(kMaxTimestamps + 5));
    EXPECT_EQ(json["rfb_ready"].toInteger(), 1);
    const QJsonArray configTimes = json["appconfig_times_ms"].toArray();
    EXPECT_EQ(configTimes.size(), static_cast<qsizetype>(kMaxTimestamps));
    const QJsonArray readyTimes = json["rfb_ready_times_ms"].toArray();
    ASSERT_EQ(readyTimes.size(), 1);
    for (const QJsonArray& times : {configTimes, readyTimes})
        for (const QJsonValue& t : times)
        {
            ASSERT_GE(t.toInteger(), before);
            ASSERT_LE(t.toInteger(), after);
        }
    // The JSON is made after the second reading, so its own time cannot be earlier.
    EXPECT_GE(json["time_ms"].toInteger(), after);
}

// The latest records are kept, oldest first, and the rest are counted; each keeps its own fields.
TEST(ServerStatsTest, KeyRecordsKeepTheLatestInOrderAndCountTheRest)
{
    CServerStats stats;
    const std::size_t extra = 3;
    // The index goes into the connection, the keysym and both answer times, so each record shows
    // which one it is.
    for (std::size_t i = 0; i < kMaxKeyRecords + extra; ++i)
        stats.AddKeyRecord({i,
                            "30393132353030303000",
                            static_cast<std::uint32_t>(i),
                            {1, 2},
                            {static_cast<std::int64_t>(i) + 10, static_cast<std::int64_t>(i) + 20}});
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(stats.ToJson())).object();
    ASSERT_FALSE(json.isEmpty()) << "not valid JSON";
    EXPECT_EQ(json["keys_answered"].toInteger(), static_cast<qint64>(kMaxKeyRecords + extra));
    EXPECT_EQ(json["key_records_dropped"].toInteger(), static_cast<qint64>(extra));
    const QJsonArray keys = json["keys"].toArray();
    ASSERT_EQ(keys.size(), static_cast<qsizetype>(kMaxKeyRecords));
    const QJsonObject oldest = keys.first().toObject(), latest = keys.last().toObject();
    // With three records too many, numbers 0 to 2 are dropped and the oldest one left is number 3.
    EXPECT_EQ(oldest["keysym"].toInteger(), static_cast<qint64>(extra));
    EXPECT_EQ(latest["connection"].toInteger(), static_cast<qint64>(kMaxKeyRecords + extra - 1));
    EXPECT_EQ(latest["hwid"].toString(), "30393132353030303000");
    EXPECT_EQ(latest["arrived_us"].toInteger(), 1);
    EXPECT_EQ(latest["arrived_mono_us"].toInteger(), 2);
    EXPECT_EQ(latest["answered_us"].toInteger(), static_cast<qint64>(kMaxKeyRecords + extra - 1 + 10));
    EXPECT_EQ(latest["answered_mono_us"].toInteger(), static_cast<qint64>(kMaxKeyRecords + extra - 1 + 20));
    // Steps of exactly one rule out gaps, repeats and a wrong order between the two ends.
    for (qsizetype i = 1; i < keys.size(); ++i)
        ASSERT_EQ(keys[i]["keysym"].toInteger(), keys[i - 1]["keysym"].toInteger() + 1) << i;
}
