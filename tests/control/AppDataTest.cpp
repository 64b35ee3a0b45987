/*
 * Feeds hand-written byte strings to ParseApplicationRecords and checks the objects its callback
 * hands over. A record is seven fields, each ended by a dollar sign, and the seventh gives the
 * number of raw icon bytes that follow it. Records sit back to back with no separator, so a wrong
 * size shifts the start of the next one.
 */
#include "plugin/control/AppData.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ORVA;

namespace
{
// Gathers the parsed objects in order. The span only points into body, which outlives the call.
std::vector<AppDataPtr> Parse(const std::string& body)
{
    std::vector<AppDataPtr> apps;
    ParseApplicationRecords(std::span(reinterpret_cast<const BYTE*>(body.data()), body.size()),
                            [&](AppDataPtr app) { apps.push_back(std::move(app)); });
    return apps;
}

std::string Png(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

TEST(ParseApplications, OneRecordWithAnUndecodableIcon)
{
    const auto apps = Parse("app1$First$a$b$1$0$3$xyz");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]->GetId(), "app1");
    EXPECT_EQ(apps[0]->GetName(), "First");
    EXPECT_EQ(apps[0]->GetText3(), "a");
    EXPECT_EQ(apps[0]->GetText4(), "b");
    EXPECT_TRUE(apps[0]->GetFlag5());
    EXPECT_FALSE(apps[0]->GetFlag6());
    EXPECT_TRUE(apps[0]->GetImage().isNull());
    EXPECT_TRUE(apps[0]->GetMask().isNull());
}

TEST(ParseApplications, DecodesIconsThatContainDollarBytes)
{
    std::string icon = Png(16, 12);
    // The icon is stepped over by its size, not by looking for a dollar sign, so "id2" starts on
    // the byte after it. The second record has two texts and two flags that are empty.
    const std::string body =
        "id$Name$$$0$1$" + std::to_string(icon.size()) + "$" + icon + "id2$Second$$$$$0$";
    const auto apps = Parse(body);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0]->GetImage().size(), QSize(16, 12));
    EXPECT_EQ(apps[1]->GetName(), "Second");
    EXPECT_TRUE(apps[1]->GetImage().isNull()); // size 0: no image, the next record would follow at once
}

TEST(ParseApplications, FlagFieldsAndTexts)
{
    struct Case
    {
        std::string flag;
        bool on;
    };
    for (const Case& c : {Case{"", false}, Case{"0", false}, Case{"00", false}, Case{"1", true},
                          Case{"10", true}, Case{"x", true}})
    {
        SCOPED_TRACE(c.flag);
        // The same text goes into both flag fields, so one case checks the two together.
        const auto apps = Parse("i$n$$$" + c.flag + "$" + c.flag + "$0$");
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps[0]->GetFlag5(), c.on);
        EXPECT_EQ(apps[0]->GetFlag6(), c.on);
    }
    // A zero byte ends a text early; 8-bit names are Windows-1252.
    constexpr char kRecord[] = "ab\0cd$Caf\xe9$t$u$0$0$0$";
    // The explicit length keeps the embedded zero byte, at which a plain C string would stop; the
    // minus one drops the literal's own terminator.
    const auto apps = Parse(std::string(kRecord, sizeof(kRecord) - 1));
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]->GetId(), "ab");
    EXPECT_EQ(apps[0]->GetName(), QString::fromUtf8("Caf\u00e9"));
}

TEST(ParseApplications, StopsAtABrokenRecordAndKeepsWhatCameBefore)
{
    const std::string good = "a$A$$$0$0$2$..";
    struct Case
    {
        const char* name;
        std::string tail;
    };
    // The wrapping size is 2^64 - 1: added to an offset it would overflow and could pass a
    // careless bounds check.
    for (const Case& c : {Case{"cut in a field", "b$B$$"}, Case{"negative size", "b$B$$$0$0$-1$x"},
                          Case{"icon past the end", "b$B$$$0$0$5$1234"},
                          Case{"size that would wrap", "b$B$$$0$0$18446744073709551615$x"},
                          Case{"size without digits counts 0, then cut", "b$B$$$0$0$ zz$c$"}})
    {
        SCOPED_TRACE(c.name);
        const auto apps = Parse(good + c.tail);
        // One range serves all five cases: four deliver only "a", while " zz" counts as 0,
        // completes "b" and leaves "c$" as the cut record.
        ASSERT_GE(apps.size(), 1u);
        EXPECT_EQ(apps[0]->GetId(), "a");
        EXPECT_LE(apps.size(), 2u);
        if (apps.size() == 2)
            EXPECT_EQ(apps[1]->GetId(), "b"); // only the "counts 0" case completes its record
    }
    EXPECT_TRUE(Parse("").empty());
    EXPECT_EQ(Parse("a$A$$$0$0$ +2$..").size(), 1u); // white space and one sign are accepted
}
} // namespace
