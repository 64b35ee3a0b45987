-- watch.lua: a person who only watches the phone: no key, no click.
--
-- Each iteration waits for the screen to change (the server's own updates: on orva-appserver the
-- clock in the bottom bar ticks every second), takes note of any command the server sends the
-- phone, and looks away for a while (think time drawn from an exponential with a mean of 1 s).
-- Steps:
--   step:next_picture  how long until the server's next picture (a second at most here)
-- Checks: "the screen stays live" (a new picture within 5 s). Runs on any model and application:
--   ORVATest --headless --script scripts/users/watch.lua ...

function iteration()
    step("next_picture", function()
        wait_change(5)
    end)
    -- A command is news, not a duty: a short wait that may end without one.
    local got, command = pcall(wait_command, nil, 0.2)
    if got then
        log("the server sent " .. command)
    end
    check(pcall(wait_change, 5), "the screen stays live")
    think_exp(1)
end
