#include "plugin/display/KeyTable.h"

#include <gtest/gtest.h>

using namespace ORVA;

TEST(KeyTable, HasTheSeventyFourEntriesAndNothingElse)
{
    // The size pins the table as a whole; the codes below are samples that must miss it and so
    // give kNoKeySymbol.
    EXPECT_EQ(KeyTableSize(), 74u);
    for (std::uint32_t vk : {0x41u, 0x5Au, 0x30u, 0x39u, 0x2Au, 0x5Bu, 0xBAu})
        EXPECT_EQ(TranslateKey(vk), kNoKeySymbol) << std::hex << vk;
}

TEST(KeyTable, TranslatesQtKeysThroughVirtualKeyCodes)
{
    struct Case
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::uint32_t symbol;
    };
    const Case cases[] = {
        {Qt::Key_5, Qt::KeypadModifier, 0xFFB5},   // keypad 5
        {Qt::Key_5, Qt::NoModifier, kNoKeySymbol}, // main keyboard 5
        {Qt::Key_A, Qt::NoModifier, kNoKeySymbol}, // letters send nothing
        {Qt::Key_Delete, Qt::NoModifier, 0xFFFF},
        {Qt::Key_F12, Qt::NoModifier, 0xFFC9},
        {Qt::Key_F24, Qt::NoModifier, 0xFFD5},
        {Qt::Key_Enter, Qt::KeypadModifier, 0xFF0D}, // keypad Enter sends Return
        {Qt::Key_Return, Qt::NoModifier, 0xFF0D},
        {Qt::Key_Left, Qt::NoModifier, 0xFF51},
        {Qt::Key_Down, Qt::NoModifier, 0xFF54},
        {Qt::Key_Shift, Qt::ShiftModifier, 0xFFE1}, // generic shift maps to the left symbol
        {Qt::Key_Control, Qt::ControlModifier, 0xFFE3},
        {Qt::Key_Asterisk, Qt::KeypadModifier, 0xFFAA},
        {Qt::Key_Slash, Qt::KeypadModifier, 0xFFAF},
        {Qt::Key_Space, Qt::NoModifier, 0x0020},
        {Qt::Key_Escape, Qt::NoModifier, 0xFF1B},
    };
    for (const Case& c : cases)
    {
        const auto vk = VirtualKeyFromQt(c.key, c.modifiers);
        // Folds both ways of dropping a key into one value, so a row passes whichever stage
        // refuses it.
        const std::uint32_t symbol = vk ? TranslateKey(*vk) : kNoKeySymbol;
        EXPECT_EQ(symbol, c.symbol) << "Qt key 0x" << std::hex << c.key;
    }
}

TEST(KeyTable, SystemKeysSendNothing)
{
    // These are refused at the first stage. Left without Alt does translate, so here the modifier
    // decides.
    EXPECT_FALSE(VirtualKeyFromQt(Qt::Key_Alt, Qt::AltModifier));
    EXPECT_FALSE(VirtualKeyFromQt(Qt::Key_Left, Qt::AltModifier));
    EXPECT_FALSE(VirtualKeyFromQt(Qt::Key_F10, Qt::NoModifier));
}

// A script names a key as X does; the key it is typed as comes back to the same symbol through the
// session window's own translation.
TEST(KeyTable, EveryNamedKeyIsTypedAsTheKeyThatSendsIt)
{
    for (const char* name : {"Up",    "Down",  "Left", "Right", "Return", "Escape",   "BackSpace", "Tab",
                             "space", "Prior", "Next", "Home",  "End",    "Delete",   "F1",        "F12",
                             "F24",   "KP_0",  "KP_5", "KP_9",  "KP_Add", "KP_Divide"})
    {
        const auto symbol = KeySymbolFromName(name);
        ASSERT_TRUE(symbol) << name;
        const auto key = QtKeyForSymbol(*symbol);
        ASSERT_TRUE(key) << name;
        const auto virtualKey = VirtualKeyFromQt(key->first, key->second);
        ASSERT_TRUE(virtualKey) << name;
        EXPECT_EQ(TranslateKey(*virtualKey), *symbol) << name;
    }
    EXPECT_EQ(KeySymbolFromName("Page_Up"), KeySymbolFromName("Prior"));
    for (const char* unknown : {"down", "KP_10", "", "Alt_X"})
        EXPECT_FALSE(KeySymbolFromName(unknown)) << unknown;
    EXPECT_FALSE(QtKeyForSymbol(0xFFE9)); // Alt is a system key: no key of the window sends it
}

// A recorded key is written by the name a script reads back as the same symbol: every symbol the
// table sends has one, and the aliases give way to X's own names.
TEST(KeyTable, EverySymbolTheTableSendsHasTheNameThatReadsBackAsIt)
{
    for (std::uint32_t virtualKey = 0; virtualKey < 0x100; ++virtualKey)
    {
        const std::uint32_t symbol = TranslateKey(virtualKey);
        if (symbol == kNoKeySymbol)
            continue;
        const std::string_view name = KeySymbolName(symbol);
        ASSERT_FALSE(name.empty()) << std::hex << symbol;
        EXPECT_EQ(KeySymbolFromName(name), symbol) << name;
    }
    EXPECT_EQ(KeySymbolName(0xFF55), "Prior");
    EXPECT_EQ(KeySymbolName(0xFF56), "Next");
    EXPECT_EQ(KeySymbolName(0xFFB5), "KP_5");
    EXPECT_EQ(KeySymbolName(0x41), ""); // no key of the table sends a letter
}
