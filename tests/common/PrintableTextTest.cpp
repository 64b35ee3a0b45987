// Outside text made printable: control characters and bad UTF-8 replaced, and a cut that never splits
// a character.
#include "common/PrintableText.h"

#include <gtest/gtest.h>

namespace
{
TEST(PrintableTextTest, ReplacesControlCharactersAndBadUtf8)
{
    EXPECT_EQ(PrintableText("a\x1b[2Jb\x07\r\n\x7f"
                            "c"),
              "a [2Jb    c");
    EXPECT_EQ(PrintableText("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(PrintableText("x\xff"
                            "y"),
              "x\xef\xbf\xbdy"); // U+FFFD
}

TEST(PrintableTextTest, CutsOnACharacterBoundary)
{
    const std::string text = "ab\xe2\x82\xac"
                             "cd"; // "ab€cd", the euro sign three bytes
    struct Case
    {
        std::size_t maxBytes;
        std::string expected;
    };
    for (const Case& c : {Case{99, text}, Case{7, text},
                          Case{6, "ab\xe2\x82\xac"
                                  "c…"},
                          Case{5, "ab\xe2\x82\xac…"}, Case{4, "ab…"}, Case{2, "ab…"}, Case{0, "…"}})
        EXPECT_EQ(PrintableText(text, c.maxBytes), c.expected) << c.maxBytes;
}
} // namespace
