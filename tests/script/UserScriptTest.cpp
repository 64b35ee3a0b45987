// The user-script engine against a phone that records what it is asked to do: the waits resume on
// the phone's screens and commands, steps and checks reach the results, failures carry their cause
// and the script's line, and nothing a script does blocks the event loop for long.
#include "common/script/UserScript.h"
#include "tests/support/QtLoop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace ORVA::Script;
using ORVA::Testing::RunLoopUntil;

namespace
{
// Runs short Lua scripts through CUserScript, with one recording object serving both as the phone
// they act on and as the place their results go. A test that runs a script writes it to a
// temporary folder, loads and starts it, and turns the Qt event loop until it is finished. Screens
// and server commands are fed in by the test itself, mostly from timers that fire in that same
// loop. What the script caused is then read from the recorded vectors, in the order it happened.
// The last test runs no iteration: it hands faulty texts to the static Check and looks at the
// error returned.
class CRecordingPhone final : public IScriptPhone, public IScriptResults
{
public:
    ActionError PressKey(std::string_view name, bool down) override
    {
        // The one refused name returns its error before anything is recorded, so a refused key
        // leaves no entry in the actions.
        if (name == "NoSuchKey")
            return "unknown key name \"NoSuchKey\"";
        actions.push_back((down ? "down " : "up ") + std::string(name));
        return std::nullopt;
    }
    ActionError Click(int x, int y) override
    {
        actions.push_back("click " + std::to_string(x) + "," + std::to_string(y));
        return std::nullopt;
    }
    ActionError HostKey(std::string_view name) override
    {
        actions.push_back("host " + std::string(name));
        return std::nullopt;
    }
    ActionError Dial(std::string_view number) override
    {
        actions.push_back("dial " + std::string(number));
        return std::nullopt;
    }
    ActionError OpenApplication(int position) override
    {
        actions.push_back("open #" + std::to_string(position));
        return std::nullopt;
    }
    ActionError OpenApplication(std::string_view name) override
    {
        actions.push_back("open " + std::string(name));
        return std::nullopt;
    }
    ActionError BackToList() override
    {
        actions.push_back("back");
        return std::nullopt;
    }
    // Null until a test assigns a picture. The pointer is to the member itself, so a picture
    // assigned later is seen through the same address.
    const QImage* Screen() const override { return screen.isNull() ? nullptr : &screen; }
    void Log(std::string_view line) override { log.emplace_back(line); }

    int StepIndex(std::string_view name) override
    {
        // A name already known gives its old index, so a step repeated in the next iteration takes
        // no further slot. The search comes before the limit below, which therefore refuses new
        // names only.
        for (std::size_t i = 0; i < stepNames.size(); ++i)
            if (stepNames[i] == name)
                return static_cast<int>(i);
        if (stepNames.size() == 2)
            return -1; // this phone's results hold two step names
        stepNames.emplace_back(name);
        return static_cast<int>(stepNames.size() - 1);
    }
    void StepStarted(int) override {}
    // The step must be an index that StepIndex returned, as it is used on stepNames unchecked. A
    // null failure means the step passed and is stored as an empty cause.
    void StepEnded(int step, std::int64_t elapsedUs, const Failure* failure) override
    {
        steps.push_back(
            {stepNames[static_cast<std::size_t>(step)], elapsedUs, failure ? failure->cause : ""});
    }
    void Checked(std::string_view name, bool passed) override
    {
        checks.emplace_back(std::string(name), passed);
    }
    void IterationEnded(std::int64_t, const Failure* failure, bool recorded) override
    {
        iterations.push_back({failure ? failure->cause : "", failure ? failure->message : "", recorded});
    }

    struct Step
    {
        std::string name;
        std::int64_t elapsedUs;
        std::string cause;
    };
    struct Iteration
    {
        std::string cause;
        std::string message;
        // True where the failure was already reported through a step, false for the script errors
        // raised outside any step.
        bool recorded;
    };
    std::vector<std::string> actions;
    std::vector<std::string> log;
    std::vector<std::string> stepNames;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, bool>> checks;
    std::vector<Iteration> iterations;
    QImage screen;
};

class UserScriptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ORVA::Testing::EnsureQtApp();
        ASSERT_TRUE(m_dir.isValid());
    }

    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the path is returned. Writing the same name again replaces the file.
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = m_dir.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path) << text;
        return path;
    }

    // Loads the script as phone 3 with `data` and runs it for `iterations`.
    std::unique_ptr<CUserScript> Run(const std::string& text, long long iterations, PhoneRow data = {})
    {
        // The same object is passed as phone and as results. It belongs to the fixture and so
        // outlives the script, which the test body owns.
        auto script = std::make_unique<CUserScript>(m_phone, m_phone, PhoneInfo{3, 4700, std::move(data)},
                                                    ScriptOptions{iterations, 1});
        std::string error;
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(script->Load(Write("user.lua", text), error)) << error;
        script->Start();
        return script;
    }

    QTemporaryDir m_dir;
    CRecordingPhone m_phone;
};
} // namespace

// Follows each kind of action from the script to the phone. A number given to open() reaches the
// overload taking a position and a string the one taking a name, while the data row comes back as
// phone.data.number.
TEST_F(UserScriptTest, IterationsActOnThePhoneWithItsData)
{
    auto script = Run(R"(
        function iteration()
            key("Down")
            click(10, 20)
            host_key("VolumeUp")
            dial(phone.data.number)
            open(2); open("Phonebook"); back()
            log("phone", phone.index, phone.model, "iteration", phone.iteration)
            think(0.01)
        end)",
                      2, {{"number", "1234"}});
    ASSERT_TRUE(RunLoopUntil([&] { return script->Finished(); }));
    const std::vector<std::string> one = {"down Down", "up Down", "click 10,20",    "host VolumeUp",
                                          "dial 1234", "open #2", "open Phonebook", "back"};
    // Eight entries an iteration, since key() records a press and a release; two iterations must
    // give the same eight twice, 16 in all.
    std::vector<std::string> two = one;
    two.insert(two.end(), one.begin(), one.end());
    EXPECT_EQ(m_phone.actions, two);
    EXPECT_EQ(m_phone.log,
              (std::vector<std::string>{"phone 3 4700 iteration 1", "phone 3 4700 iteration 2"}));
    ASSERT_EQ(m_phone.iterations.size(), 2u);
    EXPECT_EQ(m_phone.iterations[0].cause, "");
    EXPECT_EQ(script->IterationsStarted(), 2);
}

TEST_F(UserScriptTest, AStepTimesItsOwnWorkAndAFailedWaitFailsItOnce)
{
    auto script = Run(R"(
        function iteration()
            step("open", function()
                key("Return")
                think(0.3)           -- left out of the step's time
                wait_change(5)
            end)
            check(phone.iteration == 1, "first")
            step("entry", function()
                wait_change(0.05)    -- nothing changes: screen_timeout
                key("Never")
            end)
            key("NotReached")
        end)",
                      2);
    // The first step's screen comes once the script waits for it.
    ASSERT_TRUE(RunLoopUntil([&] { return m_phone.actions.size() >= 2 && !script->CurrentStep().empty(); }));
    // 400 ms is past the 0.3 s of thinking, so the screen comes while wait_change(5) is running
    // and leaves about 100 ms as the step's own time.
    QTimer::singleShot(400, [&] { script->OnScreenChanged(); });
    QTimer::singleShot(1500, [&]
                       { script->OnScreenChanged(); }); // the next iteration starts 1 s after the failed one
    ASSERT_TRUE(RunLoopUntil([&] { return script->Finished(); }));

    // Two steps in each of two iterations. Had the second "open" missed its screen, that iteration
    // would have ended there and left three.
    ASSERT_EQ(m_phone.steps.size(), 4u);
    EXPECT_EQ(m_phone.steps[0].name, "open");
    EXPECT_EQ(m_phone.steps[0].cause, "");
    EXPECT_LT(m_phone.steps[0].elapsedUs, 300000); // the 0.3 s of thinking is not the step's
    EXPECT_EQ(m_phone.steps[1].name, "entry");
    EXPECT_EQ(m_phone.steps[1].cause, "screen_timeout");
    ASSERT_EQ(m_phone.iterations.size(), 2u);
    EXPECT_EQ(m_phone.iterations[0].cause, "screen_timeout");
    EXPECT_TRUE(m_phone.iterations[0].recorded); // counted once: as the step's
    EXPECT_NE(m_phone.iterations[0].message.find("user.lua:10: no new screen within 0.05 s"),
              std::string::npos)
        << m_phone.iterations[0].message;
    EXPECT_EQ(std::count(m_phone.actions.begin(), m_phone.actions.end(), "down NotReached"), 0);
    // The check compares phone.iteration with 1, so it fails in the second iteration. A failed
    // check is only noted: the "entry" step after it still runs.
    EXPECT_EQ(m_phone.checks, (std::vector<std::pair<std::string, bool>>{{"first", true}, {"first", false}}));
}

TEST_F(UserScriptTest, WaitScreenPassesOnTheReferenceAndTimesOutOnAnother)
{
    // Saved in the script's own folder, where the bare name entry.png is found both by image() and
    // by wait_screen().
    QImage entry(20, 10, QImage::Format_RGB32);
    entry.fill(Qt::blue);
    ASSERT_TRUE(entry.save(m_dir.filePath("entry.png")));
    // Set before the script starts, so the first wait finds a white screen that does not match and
    // has to wait for the next one.
    m_phone.screen = QImage(100, 50, QImage::Format_RGB32);
    m_phone.screen.fill(Qt::white);
    auto script = Run(R"(
        local entry = image("entry.png")
        function iteration()
            step("shown", function() wait_screen(entry, {x = 5, y = 5, timeout = 5}) end)
            step("moved", function() wait_screen("entry.png", {x = 50, y = 5, timeout = 0.1, tolerance = 10}) end)
        end)",
                      1);
    QTimer::singleShot(100,
                       [&]
                       {
                           QImage next = m_phone.screen;
                           // Paints x 5 to 24 and y 5 to 14, exactly the 20 by 10 reference placed
                           // at (5, 5).
                           for (int y = 5; y < 15; ++y)
                               for (int x = 5; x < 25; ++x)
                                   next.setPixel(x, y, qRgb(0, 0, 255));
                           // The new picture has to be in place before OnScreenChanged, or the
                           // wait would be woken to look at the old one.
                           m_phone.screen = next;
                           script->OnScreenChanged();
                       });
    ASSERT_TRUE(RunLoopUntil([&] { return script->Finished(); }));
    ASSERT_EQ(m_phone.steps.size(), 2u);
    EXPECT_EQ(m_phone.steps[0].cause, "");
    EXPECT_EQ(m_phone.steps[1].cause, "screen_timeout");
    // At (50, 5) the screen is still white, so all 20 x 10 = 200 pixels differ from the blue
    // reference.
    EXPECT_NE(m_phone.iterations[0].message.find("did not match entry.png within 0.1 s (200 pixels differ)"),
              std::string::npos)
        << m_phone.iterations[0].message;
}

TEST_F(UserScriptTest, ScriptErrorsFailTheIterationAndTheNextOneRuns)
{
    auto script = Run(R"(
        function iteration()
            if phone.iteration == 1 then key("NoSuchKey") end
            if phone.iteration == 2 then local t = nil; return t.field end
            if phone.iteration == 3 then while true do end end
            if phone.iteration == 4 then wait_screen("missing.png") end
            -- a loop that catches every error is stopped all the same
            if phone.iteration == 5 then while true do pcall(function() while true do end end) end end
            if phone.iteration == 6 then click("left", 2) end
            think(0.01)
        end)",
                      7);
    // A longer limit than in the other tests: iterations 3 and 5 each spin for 1000 ms before they
    // are stopped.
    ASSERT_TRUE(RunLoopUntil([&] { return script->Finished(); }, 20000));
    ASSERT_EQ(m_phone.iterations.size(), 7u);
    const char* messages[] = {
        "user.lua:3: unknown key name \"NoSuchKey\"", "user.lua:4: attempt to index",
        "user.lua:5: ran 1000 ms without waiting",    "user.lua:6: missing.png: no picture could be read",
        "user.lua:8: ran 1000 ms without waiting",    "user.lua:9: click: x and y in whole pixels, not left"};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(m_phone.iterations[i].cause, "script_error") << i;
        EXPECT_FALSE(m_phone.iterations[i].recorded);
        EXPECT_NE(m_phone.iterations[i].message.find(messages[i]), std::string::npos)
            << m_phone.iterations[i].message;
    }
    EXPECT_EQ(m_phone.iterations[6].cause, "");
}

TEST_F(UserScriptTest, CommandsAreWaitedForAndKeptUntilAsked)
{
    auto script = Run(R"(
        function iteration()
            key("Return")
            local got = wait_command("dial", 5)
            log("got " .. got)
            wait_command("stream_start", 0.05)
        end)",
                      1);
    // A command of another name goes by; the one that came before the wait counts.
    script->OnServerCommand("cookie");
    // Arrives while the script waits for it; wait_command returns the command's name, hence "got
    // dial" in the log. No stream_start is ever sent, so the second wait runs out.
    QTimer::singleShot(50, [&] { script->OnServerCommand("dial"); });
    ASSERT_TRUE(RunLoopUntil([&] { return script->Finished(); }));
    EXPECT_EQ(m_phone.log.front(), "got dial");
    ASSERT_EQ(m_phone.iterations.size(), 1u);
    EXPECT_EQ(m_phone.iterations[0].cause, "command_timeout");
}

TEST_F(UserScriptTest, PaceStartsIterationsAtFixedIntervals)
{
    // Started before the script, so loading time can only lengthen the measured span. With starts
    // at 0, 200 and 400 ms the third cannot come earlier than the bound below.
    QElapsedTimer clock;
    clock.start();
    auto script = Run(R"(
        pace(0.2)
        function iteration() key("Up"); think(0.01) end)",
                      3);
    ASSERT_TRUE(RunLoopUntil([&] { return script->Finished(); }));
    EXPECT_EQ(m_phone.iterations.size(), 3u);
    EXPECT_GE(clock.elapsed(), 400); // the third starts two paces after the first
}

TEST_F(UserScriptTest, AGracefulStopLetsTheIterationFinishOrAbandonsIt)
{
    auto finishing = Run("function iteration() think(0.1); key('Up') end", 100);
    ASSERT_TRUE(RunLoopUntil([&] { return finishing->IterationsStarted() == 1; }));
    // The iteration needs about 0.1 s more, well within the 5 s of grace.
    finishing->Stop(std::chrono::seconds(5));
    ASSERT_TRUE(RunLoopUntil([&] { return finishing->Finished(); }));
    EXPECT_EQ(m_phone.iterations.size(), 1u); // finished within the grace, no other started
    EXPECT_EQ(m_phone.actions, (std::vector<std::string>{"down Up", "up Up"}));

    // Records into the same phone as the first script, so the single iteration counted below is
    // still the first script's.
    auto slow = Run("function iteration() step('slow', function() think(60) end) end", 100);
    ASSERT_TRUE(RunLoopUntil([&] { return slow->CurrentStep() == "slow"; }));
    bool told = false;
    // Registered before Stop so that the end cannot pass unnoticed. The step thinks for 60 s
    // against a grace of 50 ms, so it must be abandoned.
    slow->OnFinished([&] { told = true; });
    slow->Stop(std::chrono::milliseconds(50));
    ASSERT_TRUE(RunLoopUntil([&] { return told; }));
    EXPECT_EQ(m_phone.iterations.size(), 1u); // the abandoned one is not counted
    EXPECT_TRUE(m_phone.steps.empty());
}

TEST_F(UserScriptTest, TooManyStepNamesAndNestedStepsAreScriptErrors)
{
    // The first iteration uses up the name "a". In the second, "b" fills the other slot and "c"
    // gets -1 from StepIndex.
    auto script = Run(R"(
        function iteration()
            if phone.iteration == 1 then step("a", function() step("b", function() end) end) end
            step("b", function() end); step("c", function() end)
        end)",
                      2);
    ASSERT_TRUE(RunLoopUntil([&] { return script->Finished(); }));
    ASSERT_EQ(m_phone.iterations.size(), 2u);
    EXPECT_NE(m_phone.iterations[0].message.find("steps do not nest"), std::string::npos);
    EXPECT_NE(m_phone.iterations[1].message.find("no more step names fit"), std::string::npos);
}

TEST_F(UserScriptTest, BadScriptsAreFoundBeforeAnythingRuns)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // Top-level code does run during the check, which is how endless loops, error() and misplaced
    // phone calls are caught. The last message names the field execute, so the os table exists but
    // lacks that function.
    const Case cases[] = {
        {"function iteration() key('Up')", "bad.lua:1: 'end' expected"},
        {"local x = 1", "bad.lua: defines no function iteration()"},
        {"local entry = image('entry.png')\nfunction iteration() end", "bad.lua:1: entry.png: no picture"},
        {"key('Up')\nfunction iteration() end", "bad.lua:1: key() acts on the phone"},
        {"error('stop here')", "bad.lua:1: stop here"},
        {"while true do end", "bad.lua:1: ran 1000 ms without waiting"},
        {"while true do pcall(function() while true do end end) end", "ran 1000 ms without waiting"},
        {"wait_change(1)\nfunction iteration() end", "bad.lua:1: waits belong in iteration()"},
        {"os.execute('true')\nfunction iteration() end", "attempt to call a nil value (field 'execute')"},
    };
    for (const Case& c : cases)
    {
        const std::optional<std::string> error = CUserScript::Check(Write("bad.lua", c.text));
        // Stops the test here, since the next line dereferences the optional.
        ASSERT_TRUE(error) << c.text;
        EXPECT_NE(error->find(c.error), std::string::npos) << c.text << "\n -> " << *error;
    }
    // No value means the script was accepted: pace() is allowed at the top level, and key() inside
    // iteration() is not run by the check.
    EXPECT_FALSE(CUserScript::Check(Write("good.lua", "pace(2)\nfunction iteration() key('Up') end")));
}
