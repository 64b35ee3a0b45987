#pragma once
// Where a phone is in an application and how its keys move it: every application shows a list, the
// Phonebook its fixed entries with their numbers, the others a menu; Return opens the highlighted
// line's own screen, Escape, BackSpace or the Back soft key (F2) return to the list with the same line
// highlighted, a digit key on the list jumps to that line, and on a Phonebook entry Return or the Dial
// soft key (F1) dials its number and the screen says so. Each screen connection keeps its own.
#include "appserver/AppCatalog.h"
#include "appserver/ScreenModel.h"

#include <cstdint>
#include <span>
#include <string>

namespace AppServer
{
struct LIST_ITEM
{
    const char* pszName;
    const char* pszNumber; // empty for a menu line: nothing to dial
};

// The lines an application lists, the same for every phone and every run.
std::span<const LIST_ITEM> ListItems(const APP_ENTRY& app);

enum class EView
{
    List,    // the list, nIndex highlighted
    Item,    // line nIndex's own screen
    Dialled, // the same, after its number was dialled: it says "Calling NUMBER"
};

struct SCREEN_VIEW
{
    EView eView = EView::List;
    int nIndex = 0;
    bool operator==(const SCREEN_VIEW&) const = default;
};

// What a key or click did: the view may have changed, and a number may be dialled.
struct NAVIGATION_RESULT
{
    bool bChanged = false;
    std::string strDial; // the number to dial; empty: none
};

// Key symbols the applications answer.
inline constexpr std::uint32_t kKeyReturn = 0xFF0D;
inline constexpr std::uint32_t kKeyEscape = 0xFF1B;
inline constexpr std::uint32_t kKeyBackSpace = 0xFF08;
inline constexpr std::uint32_t kKeyUp = 0xFF52;
inline constexpr std::uint32_t kKeyDown = 0xFF54;
inline constexpr std::uint32_t kKeyPad0 = 0xFFB0;     // the phone's digit keys, KP_0 .. KP_9
inline constexpr std::uint32_t kKeySoftDial = 0xFFBE; // F1
inline constexpr std::uint32_t kKeySoftBack = 0xFFBF; // F2

// A key pressed (key-down) in this view.
NAVIGATION_RESULT PressKey(SCREEN_VIEW& view, const APP_ENTRY& app, std::uint32_t keysym);
// A click (left button down) at x, y: on a list line it highlights and opens it, on an item's soft key
// bar it presses that soft key.
NAVIGATION_RESULT Click(SCREEN_VIEW& view, const APP_ENTRY& app, const SCREEN_MODEL& model, int x, int y);
} // namespace AppServer
