#include "platform/Text.h"

#include <gtest/gtest.h>

namespace
{
TEST(TextTest, EveryByteRoundTrips)
{
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const QString text = FromAnsi(all);
    ASSERT_EQ(text.size(), 256);
    EXPECT_EQ(ToAnsi(text), all);
}

TEST(TextTest, HighRangeMapsAsWindowsDoes)
{
    const struct
    {
        unsigned char byte;
        char16_t unit;
    } cases[] = {
        {0x80, 0x20AC}, {0x81, 0x0081}, {0x85, 0x2026}, {0x8D, 0x008D}, {0x8F, 0x008F},
        {0x90, 0x0090}, {0x92, 0x2019}, {0x99, 0x2122}, {0x9D, 0x009D}, {0x9F, 0x0178},
        {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}, {0x41, 0x0041},
    };
    for (const auto& c : cases)
    {
        const QString one = FromAnsi(std::string(1, static_cast<char>(c.byte)));
        ASSERT_EQ(one.size(), 1);
        EXPECT_EQ(one[0].unicode(), c.unit) << int(c.byte);
        EXPECT_EQ(ToAnsi(QString(QChar(c.unit))), std::string(1, static_cast<char>(c.byte)));
    }
}

TEST(TextTest, CharactersOutsideTheCodePageBecomeQuestionMarks)
{
    EXPECT_EQ(ToAnsi(QString::fromUtf8("a\u0100b\u4e2d")), "a?b?");
    EXPECT_EQ(ToAnsi(QString::fromUtf8("x\U0001F600y")), "x?y"); // one character, one '?'
    EXPECT_EQ(ToAnsi(QString(QChar(0xD800))), "?");              // a lone surrogate
    EXPECT_TRUE(FromAnsi({}).isEmpty());
    EXPECT_EQ(FromAnsi(std::string("a\0b", 3)).size(), 3);
}

// A settings file's names and values: every blank around them goes, and nothing inside them.
TEST(TextTest, BlanksAroundSettingsTextAreTrimmed)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},           {" \t\r\f\v", ""},    {"a", "a"}, {" \tKey\r", "Key"},
        {"\va b\f", "a b"}, {"x \t y", "x \t y"},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(TrimBlanks(text), trimmed) << '"' << text << '"';
    EXPECT_EQ(TrimBlanks("\n a \n"), "\n a \n"); // a line break is no blank of a line's text
}

TEST(TextTest, NamesCompareWithoutRegardToAsciiCase)
{
    EXPECT_TRUE(EqualsNoCase("ServerIP", "serverip"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    EXPECT_FALSE(EqualsNoCase("ServerIP", "ServerIP "));
    EXPECT_FALSE(EqualsNoCase("[", "{"));       // 0x5B and 0x7B differ by the case bit but are no letters
    EXPECT_FALSE(EqualsNoCase("\xC4", "\xE4")); // Windows-1252 letters keep their case
}
} // namespace
