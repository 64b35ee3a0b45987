-- browse.lua: a person browsing the Phonebook of orva-appserver.
--
-- Each iteration moves the highlight down twice, opens the highlighted entry and waits for its
-- screen, looks at it, and goes back to the list. Every action is a step of its own, timed from
-- the key to the screen that answers it (think time left out):
--   step:down        Down, then the list's next picture (twice an iteration)
--   step:open_entry  Return, then the entry's screen: its "Dial" soft key (entry-softkeys.png)
--   step:back        Escape, then the list's bar again (list-bar.png)
-- and the checks count that the keys did what a person expects of them.
--
-- The reference pictures are the left of the bottom bar (x 0..79, y 230..254) of the 240 x 255
-- screens (models 3815 and 4700); the clock, further right in the same bar, ticks and is left out.
-- The phones start on the Phonebook:
--   ORVATest --headless --default-app 1 --script scripts/users/browse.lua ...
--
-- A `key_every` column in --data (seconds) replaces the think times with that pause after every
-- key, for a known key rate (the user benchmark gives each phone a key every 2 s).

local ENTRY = image("entry-softkeys.png")
local LIST = image("list-bar.png")
local BAR = {x = 0, y = 230, timeout = 5}
local NOW = {x = 0, y = 230, timeout = 0}
local KEY_EVERY = tonumber(phone.data.key_every)

-- A person's pause, between A and B seconds (or key_every's).
local function pause(a, b)
    think(KEY_EVERY or a, KEY_EVERY or b)
end

-- Whether the phone shows `picture` in the bar now (a failed wait caught, not a failed step).
local function shows(picture)
    return pcall(wait_screen, picture, NOW)
end

function iteration()
    -- An iteration that failed on the entry screen left the phone there.
    if not shows(LIST) then
        key("Escape")
        wait_screen(LIST, BAR)
    end

    for _ = 1, 2 do
        step("down", function()
            key("Down")
            wait_change(5)
        end)
        check(shows(LIST), "Down stays on the list")
        pause(0.3, 0.8)
    end

    step("open_entry", function()
        key("Return")
        wait_screen(ENTRY, BAR)
    end)
    pause(0.5, 1.5)

    step("back", function()
        key("Escape")
        wait_screen(LIST, BAR)
    end)
    check(not shows(ENTRY), "Escape leaves the entry")
    pause(0.5, 1)
end
