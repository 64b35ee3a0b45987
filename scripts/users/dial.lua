-- dial.lua: "dial from the list": a person calls one of the Phonebook's entries on orva-appserver.
--
-- Each iteration jumps to an entry with its digit key, opens it, dials it with the entry's "Dial"
-- soft key (F1) and waits for the server's dial command, stays on the call a while, and goes back
-- to the list. Steps:
--   step:open_entry  KP_N and Return, then the entry's screen (its "Dial" soft key)
--   step:dial        F1, then the server's dial command to the phone
--   step:back        Escape, then the list's bar again
-- The entry is the data row's `entry` column (1 to 9) when --data gives one, else the phone's
-- index wrapped round the nine entries:
--   ORVATest --headless --default-app 1 --script scripts/users/dial.lua [--data people.csv] ...
--
-- The reference pictures are browse.lua's: the left of the bottom bar of the 240 x 255 screens,
-- without the clock.

local ENTRY = image("entry-softkeys.png")
local LIST = image("list-bar.png")
local BAR = {x = 0, y = 230, timeout = 5}

function iteration()
    if not pcall(wait_screen, LIST, {x = 0, y = 230, timeout = 0}) then
        key("Escape")
        wait_screen(LIST, BAR)
    end
    local entry = tonumber(phone.data.entry) or (phone.index - 1) % 9 + 1

    step("open_entry", function()
        key("KP_" .. entry)
        key("Return")
        wait_screen(ENTRY, BAR)
    end)
    think(0.3, 0.8)

    step("dial", function()
        key("F1")
        check(wait_command("dial", 5) == "dial", "the server dials for the phone")
    end)
    think(0.5, 1.5) -- on the call

    step("back", function()
        key("Escape")
        wait_screen(LIST, BAR)
    end)
    think(0.5, 1)
end
