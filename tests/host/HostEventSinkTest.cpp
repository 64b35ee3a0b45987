// The host's event log line and its answers.
#include "host/HostEventSink.h"

#include <gtest/gtest.h>

using namespace Host;

namespace
{
TEST(HostEventSinkTest, LogLineShowsNumbersInDecimalAndAddressesInHex)
{
    // The rows fix where a value turns from decimal to hex: 0xFFFFFF still prints as 16777215 and
    // one more prints as 0x1000000, while -1 keeps its sign. The code is always hex, in lower case
    // and without padding.
    const struct
    {
        unsigned code;
        std::intptr_t first, second;
        const char* line;
    } cases[] = {
        {0x3002, 5, 1, "event 0x3002 first=5 second=1"},
        {0x2005, -1, 0, "event 0x2005 first=-1 second=0"},
        {0xAB, 0xFFFFFF, 0x1000000, "event 0xab first=16777215 second=0x1000000"},
        {0x5003, static_cast<std::intptr_t>(0x7FFF1234ABCD), 0, "event 0x5003 first=0x7fff1234abcd second=0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CHostEventSink::FormatEvent(c.code, c.first, c.second).toStdString(), c.line);
}

TEST(HostEventSinkTest, AnswersZeroUnlessTheCodeIsRefused)
{
    // The codes given here are answered with 1 whatever their values are; 0x2005 is not among them
    // and gets 0.
    CHostEventSink sink({0x3002, 0x5003});
    QString shown;
    sink.SetShowEvent([&](const QString& line) { shown = line; });
    EXPECT_EQ(sink.OnEvent(0x3002, 1, 0, nullptr, nullptr), 1);
    EXPECT_EQ(shown, QStringLiteral("event 0x3002 first=1 second=0"));
    // A second listed code shows that the whole list counts, not just its first entry.
    EXPECT_EQ(sink.OnEvent(0x5003, 5, 0, nullptr, nullptr), 1);
    EXPECT_EQ(sink.OnEvent(0x2005, 1, 10, nullptr, nullptr), 0);
}
} // namespace
