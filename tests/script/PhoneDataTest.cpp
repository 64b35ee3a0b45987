#include "common/script/PhoneData.h"

#include <gtest/gtest.h>

using ORVA::Script::CPhoneData;

TEST(PhoneData, FieldsFollowTheCsvRules)
{
    std::string error;
    const auto data = CPhoneData::Parse("\xEF\xBB\xBFuser,password,note\r\n"
                                        "alice,\"p,w\",\"said \"\"hi\"\"\"\r\n"
                                        "\n"
                                        "bob,,\"two\nlines\"\n",
                                        "users.csv", error);
    ASSERT_TRUE(data) << error;
    EXPECT_EQ(data->Fields(), (std::vector<std::string>{"user", "password", "note"}));
    ASSERT_EQ(data->RowCount(), 2u);
    auto alice = data->RowFor(1, 0, false, 0);
    EXPECT_EQ(alice["user"], "alice");
    EXPECT_EQ(alice["password"], "p,w");
    EXPECT_EQ(alice["note"], "said \"hi\"");
    auto bob = data->RowFor(2, 0, false, 0);
    EXPECT_EQ(bob["password"], "");
    EXPECT_EQ(bob["note"], "two\nlines");
}

TEST(PhoneData, RowsGoInOrderFromTheOffsetAndWrapRound)
{
    std::string error;
    const auto data = CPhoneData::Parse("n\n0\n1\n2\n", "n.csv", error);
    ASSERT_TRUE(data) << error;
    std::vector<std::string> seen;
    for (int phone = 1; phone <= 4; ++phone)
        seen.push_back(data->RowFor(phone, 0, false, 0)["n"]);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "0"}));
    EXPECT_EQ(data->RowFor(1, 2, false, 0)["n"], "2"); // a second tester's first phone
    EXPECT_EQ(data->RowFor(2, 2, false, 0)["n"], "0");
    // Random rows are a phone's own draw: the same seed gives the same row.
    EXPECT_EQ(data->RowFor(1, 0, true, 42)["n"], data->RowFor(9, 0, true, 42)["n"]);
}

TEST(PhoneData, MalformedFilesNameTheLine)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "no header row"},
        {"a,b\n", "no rows after the header"},
        {"a,,c\n1,2,3\n", "line 1: a field without a name"},
        {"a,a\n1,2\n", "line 1: the field \"a\" is named twice"},
        {"a,b\n1\n", "row 2 has 1 fields, the header 2"},
        {"a\nx\"y\n", "line 2: a quote inside a field that is not quoted"},
        {"a\n\"x\"y\n", "line 2: text after a closing quote"},
        {"a\n\"open\n", "line 2: a quoted field is not closed"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        EXPECT_FALSE(CPhoneData::Parse(c.text, "f.csv", error)) << c.text;
        EXPECT_EQ(error, std::string("f.csv: ") + c.error) << c.text;
    }
    std::string error;
    EXPECT_FALSE(CPhoneData::Load("/nonexistent/users.csv", error));
    EXPECT_EQ(error, "/nonexistent/users.csv: cannot be read");
}
