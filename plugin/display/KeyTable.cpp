/*
 * Maps keys in two steps, Qt key to virtual-key code and code to key symbol, and offers the way
 * back from a symbol to its name or to a Qt key. The reverse key map is made by running the
 * forward steps over candidate keys, so it follows changes to them by itself. The name list is
 * separate and has to be kept in step with the symbol table by hand. The maps are static, built on
 * first use and not changed afterwards.
 */
#include "plugin/display/KeyTable.h"

#include <map>
#include <string>
#include <vector>

namespace ORVA
{
namespace
{
const std::map<std::uint32_t, std::uint32_t>& Table()
{
    // Built once, on first use; an insertion keeps an entry already there.
    static const std::map<std::uint32_t, std::uint32_t> table = []
    {
        std::map<std::uint32_t, std::uint32_t> t;
        // Several codes may share a symbol: 0x10 and 0xA0 both give 0xFFE1. Letters and main-row
        // digits have no entry, so their codes translate to kNoKeySymbol. A symbol added here also
        // needs a name in SymbolNames, or the user recorder leaves its key out.
        const std::pair<std::uint32_t, std::uint32_t> single[] = {
            {0x03, 0xFF6B}, {0x08, 0xFF08}, {0x09, 0xFF09}, {0x0C, 0xFF0B}, {0x0D, 0xFF0D}, {0x10, 0xFFE1},
            {0x11, 0xFFE3}, {0x12, 0xFFE9}, {0x13, 0xFF13}, {0x14, 0xFFE5}, {0x1B, 0xFF1B}, {0x20, 0x0020},
            {0x21, 0xFF55}, {0x22, 0xFF56}, {0x23, 0xFF57}, {0x24, 0xFF50}, {0x25, 0xFF51}, {0x26, 0xFF52},
            {0x27, 0xFF53}, {0x28, 0xFF54}, {0x29, 0xFF60}, {0x2B, 0xFF62}, {0x2C, 0xFF61}, {0x2D, 0xFF63},
            {0x2E, 0xFFFF}, {0x2F, 0xFF6A}, {0x6A, 0xFFAA}, {0x6B, 0xFFAB}, {0x6C, 0xFFAC}, {0x6D, 0xFFAD},
            {0x6E, 0xFFAE}, {0x6F, 0xFFAF}, {0x90, 0xFF7F}, {0x91, 0xFF14}, {0xA0, 0xFFE1}, {0xA1, 0xFFE2},
            {0xA2, 0xFFE3}, {0xA3, 0xFFE4}, {0xA4, 0xFFE9}, {0xA5, 0xFFEA},
        };
        for (const auto& [vk, sym] : single)
            t.emplace(vk, sym);
        // Keypad 5 is code 0x65 and becomes 0xFFB5.
        for (std::uint32_t i = 0; i < 10; ++i)
            t.emplace(0x60 + i, 0xFFB0 + i); // keypad 0-9
        // The codes run from 0x70 to 0x87 and the symbols from 0xFFBE to 0xFFD5, clear of the
        // codes listed above.
        for (std::uint32_t i = 0; i < 24; ++i)
            t.emplace(0x70 + i, 0xFFBE + i); // F1-F24
        return t;
    }();
    return table;
}
} // namespace

std::uint32_t TranslateKey(std::uint32_t virtualKey)
{
    const auto& table = Table();
    const auto it = table.find(virtualKey);
    return it == table.end() ? kNoKeySymbol : it->second;
}

// The 40 listed codes, 10 keypad digits and 24 function keys are all different, which makes 74.
std::size_t KeyTableSize()
{
    return Table().size();
}

// The order of the tests matters: Alt and F10 are refused before any range can match them, and the
// keypad is looked at before the main keys because Qt gives both the same key value. Key_5 is 0x65
// with the keypad modifier and 0x35 without it. A code returned here need not have a symbol;
// TranslateKey decides that.
std::optional<std::uint32_t> VirtualKeyFromQt(int qtKey, Qt::KeyboardModifiers modifiers)
{
    if (modifiers.testFlag(Qt::AltModifier) || qtKey == Qt::Key_Alt || qtKey == Qt::Key_F10)
        return std::nullopt;

    if (modifiers.testFlag(Qt::KeypadModifier))
    {
        if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
            return 0x60 + static_cast<std::uint32_t>(qtKey - Qt::Key_0);
        switch (qtKey)
        {
        case Qt::Key_Asterisk:
            return 0x6A;
        case Qt::Key_Plus:
            return 0x6B;
        case Qt::Key_Comma:
            return 0x6C;
        case Qt::Key_Minus:
            return 0x6D;
        case Qt::Key_Period:
            return 0x6E;
        case Qt::Key_Slash:
            return 0x6F;
        default:
            break; // keypad navigation keys report the same codes as the main ones
        }
    }
    // F10 lies inside this range but has already been turned away above.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return 0x70 + static_cast<std::uint32_t>(qtKey - Qt::Key_F1);
    // Qt uses one key value for both cases of a letter, so Shift makes no difference to the code.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return 0x41 + static_cast<std::uint32_t>(qtKey - Qt::Key_A);
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return 0x30 + static_cast<std::uint32_t>(qtKey - Qt::Key_0);

    switch (qtKey)
    {
    case Qt::Key_Cancel:
        return 0x03;
    case Qt::Key_Backspace:
        return 0x08;
    // Qt reports Shift+Tab as Backtab, while Windows has a single code for the Tab key.
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 0x09;
    case Qt::Key_Clear:
        return 0x0C;
    // The keypad's Enter gets the same code as Return, also when it arrives with the keypad
    // modifier.
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 0x0D;
    case Qt::Key_Shift:
        return 0x10;
    case Qt::Key_Control:
        return 0x11;
    case Qt::Key_Pause:
        return 0x13;
    case Qt::Key_CapsLock:
        return 0x14;
    case Qt::Key_Escape:
        return 0x1B;
    case Qt::Key_Space:
        return 0x20;
    case Qt::Key_PageUp:
        return 0x21;
    case Qt::Key_PageDown:
        return 0x22;
    case Qt::Key_End:
        return 0x23;
    case Qt::Key_Home:
        return 0x24;
    case Qt::Key_Left:
        return 0x25;
    case Qt::Key_Up:
        return 0x26;
    case Qt::Key_Right:
        return 0x27;
    case Qt::Key_Down:
        return 0x28;
    case Qt::Key_Select:
        return 0x29;
    case Qt::Key_Execute:
        return 0x2B;
    case Qt::Key_Print:
        return 0x2C;
    case Qt::Key_Insert:
        return 0x2D;
    case Qt::Key_Delete:
        return 0x2E;
    case Qt::Key_Help:
        return 0x2F;
    case Qt::Key_NumLock:
        return 0x90;
    case Qt::Key_ScrollLock:
        return 0x91;
    default:
        return std::nullopt; // punctuation and the Windows keys have no code the table knows
    }
}

namespace
{
// The X names of the symbols the table sends.
const std::map<std::string, std::uint32_t, std::less<>>& SymbolNames()
{
    // The transparent comparison lets a string_view be looked up without building a string.
    // KeySymbolName keeps views of these keys, so the map must stay alive and unchanged.
    static const std::map<std::string, std::uint32_t, std::less<>> names = []
    {
        std::map<std::string, std::uint32_t, std::less<>> n = {
            {"Break", 0xFF6B},        {"BackSpace", 0xFF08},   {"Tab", 0xFF09},         {"Clear", 0xFF0B},
            {"Return", 0xFF0D},       {"Shift_L", 0xFFE1},     {"Control_L", 0xFFE3},   {"Alt_L", 0xFFE9},
            {"Pause", 0xFF13},        {"Caps_Lock", 0xFFE5},   {"Escape", 0xFF1B},      {"space", 0x0020},
            {"Prior", 0xFF55},        {"Next", 0xFF56},        {"End", 0xFF57},         {"Home", 0xFF50},
            {"Left", 0xFF51},         {"Up", 0xFF52},          {"Right", 0xFF53},       {"Down", 0xFF54},
            {"Select", 0xFF60},       {"Execute", 0xFF62},     {"Print", 0xFF61},       {"Insert", 0xFF63},
            {"Delete", 0xFFFF},       {"Help", 0xFF6A},        {"KP_Multiply", 0xFFAA}, {"KP_Add", 0xFFAB},
            {"KP_Separator", 0xFFAC}, {"KP_Subtract", 0xFFAD}, {"KP_Decimal", 0xFFAE},  {"KP_Divide", 0xFFAF},
            {"Num_Lock", 0xFF7F},     {"Scroll_Lock", 0xFF14}, {"Shift_R", 0xFFE2},     {"Control_R", 0xFFE4},
            {"Alt_R", 0xFFEA},        {"Page_Up", 0xFF55},     {"Page_Down", 0xFF56},
        };
        for (std::uint32_t i = 0; i < 10; ++i)
            n.emplace("KP_" + std::to_string(i), 0xFFB0 + i);
        // Names count from 1 and offsets from 0: "F1" is 0xFFBE and "F24" is 0xFFD5.
        for (std::uint32_t i = 0; i < 24; ++i)
            n.emplace("F" + std::to_string(i + 1), 0xFFBE + i);
        return n;
    }();
    return names;
}

// Every symbol a key of the keyboard gives through the session window, with that key: the keys
// without modifiers first, so the plain key wins where the keypad gives the same symbol.
const std::map<std::uint32_t, std::pair<int, Qt::KeyboardModifiers>>& KeysBySymbol()
{
    static const std::map<std::uint32_t, std::pair<int, Qt::KeyboardModifiers>> keys = []
    {
        std::map<std::uint32_t, std::pair<int, Qt::KeyboardModifiers>> k;
        std::vector<int> candidates;
        // The range also passes values that are no use here; VirtualKeyFromQt answers nullopt for
        // them and they drop out.
        for (int key = Qt::Key_Escape; key <= Qt::Key_Direction_R; ++key)
            candidates.push_back(key);
        for (int key = Qt::Key_Space; key <= Qt::Key_AsciiTilde; ++key)
            candidates.push_back(key);
        // Cancel, Select and Execute lie outside both ranges. A key that is in the list twice
        // changes nothing, because the first entry for a symbol stays.
        candidates.push_back(Qt::Key_Cancel);
        candidates.push_back(Qt::Key_Select);
        candidates.push_back(Qt::Key_Execute);
        candidates.push_back(Qt::Key_Print);
        // Key_Return comes before Key_Enter, so 0xFF0D leads back to Return. For 0xFFB5 the plain
        // pass finds nothing, as 0x35 has no symbol; the second pass then stores Key_5 with the
        // keypad modifier.
        for (const Qt::KeyboardModifiers modifiers :
             {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::KeypadModifier)})
            for (const int key : candidates)
                if (const std::optional<std::uint32_t> vk = VirtualKeyFromQt(key, modifiers))
                    if (const std::uint32_t symbol = TranslateKey(*vk); symbol != kNoKeySymbol)
                        k.emplace(symbol, std::make_pair(key, modifiers));
        return k;
    }();
    return keys;
}
} // namespace

// Aliases are accepted here: "Page_Up" and "Prior" both give 0xFF55. Case counts, so "return" is
// unknown.
std::optional<std::uint32_t> KeySymbolFromName(std::string_view name)
{
    const auto& names = SymbolNames();
    const auto it = names.find(name);
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

std::string_view KeySymbolName(std::uint32_t keySymbol)
{
    // The aliases give way to the names X itself gives these symbols.
    static const std::map<std::uint32_t, std::string_view> byName = []
    {
        std::map<std::uint32_t, std::string_view> m;
        // The map is walked in name order and the first name stays. Without the test "Page_Up"
        // would come before "Prior" and take its place.
        for (const auto& [name, symbol] : SymbolNames())
            if (name != "Page_Up" && name != "Page_Down")
                m.emplace(symbol, name);
        return m;
    }();
    const auto it = byName.find(keySymbol);
    return it == byName.end() ? std::string_view() : it->second;
}

// Some symbols have a name but no key: F10 and Alt_L are refused by VirtualKeyFromQt, and Shift_R
// is out of reach because Key_Shift gives the code of Shift_L.
std::optional<std::pair<int, Qt::KeyboardModifiers>> QtKeyForSymbol(std::uint32_t keySymbol)
{
    const auto& keys = KeysBySymbol();
    const auto it = keys.find(keySymbol);
    if (it == keys.end())
        return std::nullopt;
    return it->second;
}
} // namespace ORVA
