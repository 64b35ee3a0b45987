#pragma once
// Keys of the session window: Qt key events become the Windows virtual-key codes the phone's key table
// is written in, and those become RFB key symbols (X keysyms) through the one fixed table. UI thread
// only.
#include <QKeyEvent>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace ORVA
{
// The symbol of "no key": never sent.
inline constexpr std::uint32_t kNoKeySymbol = 0xFFFFFF;

// Virtual-key code -> key symbol; kNoKeySymbol for a code without an entry.
std::uint32_t TranslateKey(std::uint32_t virtualKey);
// The number of entries of the table.
std::size_t KeyTableSize();

// The virtual-key code Windows would report for this Qt key, or nullopt when Windows would send no
// WM_KEYDOWN / WM_KEYUP at all: Alt alone, any key with Alt held and F10 arrive there as system keys.
std::optional<std::uint32_t> VirtualKeyFromQt(int qtKey, Qt::KeyboardModifiers modifiers);

// The key symbol of an X key-symbol name of a key the table sends ("Down", "Return", "KP_5", "F1",
// "Prior"), matched exactly; nullopt for another name.
std::optional<std::uint32_t> KeySymbolFromName(std::string_view name);
// The X name of a key symbol the table sends, as KeySymbolFromName reads it ("Prior", not its alias
// "Page_Up"); empty for another symbol.
std::string_view KeySymbolName(std::uint32_t keySymbol);
// A Qt key and its modifiers that the session window turns into `keySymbol`: what a script's key is
// sent as, so that it takes a person's path. nullopt when no key of the keyboard gives it.
std::optional<std::pair<int, Qt::KeyboardModifiers>> QtKeyForSymbol(std::uint32_t keySymbol);
} // namespace ORVA
