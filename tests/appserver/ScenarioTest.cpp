// The scenario parser on single lines and whole files.
#include "appserver/Scenario.h"
#include "appserver/AppCatalog.h"

#include <gtest/gtest.h>

using AppServer::CScenario;
using AppServer::SCENARIO_COMMAND;

namespace
{
// Two lower-case digits per byte, high half first, so 0x2A gives "2a"; expected strings must be
// written the same way.
std::string HexOf(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes)
    {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
} // namespace

struct GOOD_LINE
{
    const char* line;
    std::uint32_t delay;
    std::uint32_t type;
    // Lower-case hex without separators, as HexOf writes it; an empty string means that the
    // command has no payload.
    const char* payloadHex;
};

class ScenarioGoodLineTest : public testing::TestWithParam<GOOD_LINE>
{
};

TEST_P(ScenarioGoodLineTest, GivesThePayload)
{
    SCENARIO_COMMAND command;
    std::string error;
    ASSERT_TRUE(CScenario::ParseLine(GetParam().line, command, error)) << error;
    EXPECT_EQ(command.nDelayMs, GetParam().delay);
    EXPECT_EQ(command.nType, GetParam().type);
    EXPECT_EQ(HexOf(command.payload), GetParam().payloadHex);
}

INSTANTIATE_TEST_SUITE_P(Lines, ScenarioGoodLineTest,
                         testing::Values(GOOD_LINE{"0 9", 0, 9, ""}, GOOD_LINE{"250 5", 250, 5, ""},
                                         GOOD_LINE{"0 12 seconds=4294967295", 0, 12, "ffffffff"},
                                         GOOD_LINE{"0 15 port=80 address=127.0.0.1", 0, 15, "7f0000010050"},
                                         GOOD_LINE{"0 7", 0, 7,
                                                   "000000000000000000000000000000000000000000000000"},
                                         GOOD_LINE{"0 13 kind=1 name=*", 0, 13, "000101002a"},
                                         GOOD_LINE{"0 13 name=\"a b\" value=\"\"", 0, 13, "00000300612062"},
                                         GOOD_LINE{"1 99 payload=00FF", 1, 99, "00ff"}),
                         [](const auto& info) { return "Line" + std::to_string(info.index); });

TEST(ScenarioTest, DialNumberIsZeroPaddedTo64Bytes)
{
    SCENARIO_COMMAND command;
    std::string error;
    ASSERT_TRUE(CScenario::ParseLine("0 6 number=123", command, error));
    ASSERT_EQ(command.payload.size(), 64u);
    EXPECT_EQ(HexOf({command.payload.begin(), command.payload.begin() + 4}), "31323300");
    // 64 characters fill the field exactly, with no room left for a closing zero, and are still
    // accepted; the 65th makes the line fail.
    ASSERT_TRUE(CScenario::ParseLine("0 6 number=" + std::string(64, '9'), command, error));
    EXPECT_FALSE(CScenario::ParseLine("0 6 number=" + std::string(65, '9'), command, error));
}

TEST(ScenarioTest, LengthOverridesTheHeaderOnly)
{
    SCENARIO_COMMAND command;
    std::string error;
    ASSERT_TRUE(CScenario::ParseLine("0 12 seconds=1 length=2", command, error)) << error;
    auto bytes = command.Encode();
    // Twenty header bytes and the four of the payload. The length word says 2 as the line asked,
    // yet all four payload bytes are still written.
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(HexOf(bytes), "00000002"
                            "0000000c"
                            "00000000"
                            "00000000"
                            "00000000"
                            "00000001");
}

TEST(ScenarioTest, BadLinesNameTheirLineAndReason)
{
    struct BAD
    {
        const char* text;
        const char* expect;
    };
    for (BAD bad : {BAD{"x 6", "line 1: bad delay"}, BAD{"0", "line 1: expected"},
                    BAD{"0 6\n0 seven", "line 2: bad type"}, BAD{"#c\n\n0 7 route=256", "line 3: bad route"},
                    BAD{"0 7 address=1.2.3", "bad address"}, BAD{"0 15 address=1.2.3.256", "bad address"},
                    BAD{"0 15 port=65536", "bad port"}, BAD{"0 12 minutes=1", "unknown field 'minutes'"},
                    BAD{"0 6 number=1 number=2", "given twice"}, BAD{"0 1 payload=abc", "bad payload"},
                    BAD{"0 1 payload=zz", "bad payload"}, BAD{"0 6 number=\"12", "unterminated quote"},
                    BAD{"0 1 junk", "expected field=value"}})
    {
        CScenario scenario;
        std::string error;
        EXPECT_FALSE(scenario.Parse(bad.text, error)) << bad.text;
        // Only a part of the message is compared, so the wording around it may change freely.
        EXPECT_NE(error.find(bad.expect), std::string::npos) << bad.text << " -> " << error;
    }
}

TEST(ScenarioTest, CommentsAndBlankLinesAreSkipped)
{
    CScenario scenario;
    std::string error;
    // The input also mixes line ends: the carriage return after the trailing comment must not
    // disturb the line that follows.
    ASSERT_TRUE(
        scenario.Parse("# start\n\n  \n100 6 number=\"#1\" # the hash in quotes stays\r\n0 9\n", error))
        << error;
    ASSERT_EQ(scenario.Commands().size(), 2u);
    EXPECT_EQ(scenario.Commands()[0].payload[0], '#');
    EXPECT_EQ(scenario.Commands()[0].nDelayMs, 100u);
    EXPECT_EQ(scenario.Commands()[1].nType, 9u);
}

TEST(ScenarioTest, HashInsideAWordIsPartOfTheValue)
{
    CScenario scenario;
    std::string error;
    // A hash opens a comment only at the start of a word. In "*31# # comment" the first one ends
    // the number and the second, after a space, starts the comment.
    ASSERT_TRUE(scenario.Parse("0 6 number=12#A\n0 6 number=*31# # comment\n\t# indented comment\n", error))
        << error;
    ASSERT_EQ(scenario.Commands().size(), 2u);
    const auto& first = scenario.Commands()[0].payload;
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "12#A");
    // The zero right after the text shows that the value ended there and that nothing of the next
    // line or a comment slipped in.
    EXPECT_EQ(first[4], 0);
    const auto& second = scenario.Commands()[1].payload;
    EXPECT_EQ(std::string(second.begin(), second.begin() + 4), "*31#");
    EXPECT_EQ(second[4], 0);
}

TEST(ScenarioTest, AppsFileKeepsHashInsideFields)
{
    AppServer::CAppCatalog catalog;
    std::string error;
    // Here a hash starts a comment only as the first visible character of a line, so two of the
    // three lines give no application and the third keeps each hash in its fields.
    ASSERT_TRUE(catalog.Parse("# comment\n  # indented comment\nroom#2|Room #2|a#b||1||\n", ".", error))
        << error;
    ASSERT_EQ(catalog.Apps().size(), 1u);
    EXPECT_EQ(catalog.Apps()[0].strId, "room#2");
    EXPECT_EQ(catalog.Apps()[0].strName, "Room #2");
    EXPECT_EQ(catalog.Apps()[0].strText3, "a#b");
}
