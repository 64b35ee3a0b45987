/*
 * Turns key presses and clicks into changes of a SCREEN_VIEW, which is a view (list, item or
 * dialled) and an entry index. Both entry points change the view in place and report whether the
 * screen differs and which number to dial, if any; sending the dial is left to the caller. Clicks
 * on the soft keys go through PressKey, so both kinds of input follow the same rules.
 */
#include "appserver/Navigation.h"

#include "appserver/ScreenCache.h"

namespace AppServer
{
namespace
{
constexpr LIST_ITEM kPhonebook[] = {
    {"Alice Archer", "1001"}, {"Bob Baker", "1002"},  {"Carol Chen", "1003"},
    {"David Dunn", "1004"},   {"Eve Evans", "1005"},  {"Frank Fischer", "1006"},
    {"Grace Green", "1007"},  {"Henry Hall", "1008"}, {"Irene Ito", "1009"},
};
// The empty numbers mean that these entries can be opened but never dialled.
constexpr LIST_ITEM kMenu[] = {
    {"Open", ""}, {"New", ""}, {"Search", ""}, {"Recent", ""}, {"Options", ""}, {"Help", ""},
};
static_assert(std::size(kPhonebook) <= 9, "a digit key reaches every entry");

// 1 to 9 for the keypad's and the main keyboard's digit keys 1 to 9, else 0.
int DigitOf(std::uint32_t keysym)
{
    // The 0 key is left out on purpose, as 0 is the result for no digit.
    if (keysym > kKeyPad0 && keysym <= kKeyPad0 + 9)
        return static_cast<int>(keysym - kKeyPad0);
    if (keysym > '0' && keysym <= '9')
        return static_cast<int>(keysym - '0');
    return 0;
}

// Every dial goes out; the screen changes on the first only.
NAVIGATION_RESULT Dial(SCREEN_VIEW& view, std::span<const LIST_ITEM> items)
{
    // The comparison must come before the view is set to Dialled below, or the result would never
    // report a change.
    NAVIGATION_RESULT result{view.eView != EView::Dialled,
                             items[static_cast<std::size_t>(view.nIndex)].pszNumber};
    view.eView = EView::Dialled;
    return result;
}
} // namespace

std::span<const LIST_ITEM> ListItems(const APP_ENTRY& app)
{
    if (app.strId == "phonebook")
        return kPhonebook;
    return kMenu;
}

NAVIGATION_RESULT PressKey(SCREEN_VIEW& view, const APP_ENTRY& app, std::uint32_t keysym)
{
    const auto items = ListItems(app);
    const int count = static_cast<int>(items.size());
    const SCREEN_VIEW before = view;
    if (view.eView == EView::List)
    {
        // Up adds count - 1 instead of subtracting 1, so the remainder never goes negative: from
        // index 0 of 9 entries it gives 8, and down from 8 gives 0. A digit beyond the list, such
        // as 7 with six entries, is ignored.
        if (keysym == kKeyUp)
            view.nIndex = (view.nIndex + count - 1) % count;
        else if (keysym == kKeyDown)
            view.nIndex = (view.nIndex + 1) % count;
        else if (keysym == kKeyReturn)
            view.eView = EView::Item;
        else if (int digit = DigitOf(keysym); digit != 0 && digit <= count)
            view.nIndex = digit - 1;
    }
    else if (keysym == kKeyEscape || keysym == kKeyBackSpace || keysym == kKeySoftBack)
        view.eView = EView::List;
    else if ((keysym == kKeyReturn || keysym == kKeySoftDial) &&
             *items[static_cast<std::size_t>(view.nIndex)].pszNumber != '\0')
        return Dial(view, items);
    // Keys without effect leave the view equal to the copy, so no change is reported.
    return {view != before, {}};
}

NAVIGATION_RESULT Click(SCREEN_VIEW& view, const APP_ENTRY& app, const SCREEN_MODEL& model, int x, int y)
{
    const auto items = ListItems(app);
    const MENU_GEOMETRY g = MenuGeometry(model);
    const SCREEN_VIEW before = view;
    if (view.eView == EView::List)
    {
        if (y < g.nTop || y >= g.nTop + kMenuLines * g.nLineHeight)
            return {};
        // The first term is the start of the page that holds the selected entry. If a page had 4
        // lines, index 5 would give 4, and a click on the third line would pick entry 6.
        const int index = view.nIndex / kMenuLines * kMenuLines + (y - g.nTop) / g.nLineHeight;
        // The last page may have empty lines below its final entry.
        if (index >= static_cast<int>(items.size()))
            return {};
        view = {EView::Item, index};
        return {view != before, {}};
    }
    if (y < g.nClockTop)
        return {};
    // The soft keys are equal cells from the left. With a width of 40, x up to 39 dials, 40 to 79
    // goes back, and anything further right does nothing.
    if (x < g.nSoftKeyWidth)
        return PressKey(view, app, kKeySoftDial);
    if (x < 2 * g.nSoftKeyWidth)
        return PressKey(view, app, kKeySoftBack);
    return {};
}
} // namespace AppServer
