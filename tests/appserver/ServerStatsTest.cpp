/*
 * Checks that the server's counters go on past kMaxTimestamps while the list of times stops at
 * that size, and that the noted times are real. The events are noted between two clock readings,
 * and the JSON text is then parsed and compared with them.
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
    const std::int64_t before = RealtimeMs();
    // Five events more than the list may hold.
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
