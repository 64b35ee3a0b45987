// A recorded session becomes a user script: keys by name (a press and its release as one key), clicks,
// think times rounded, one picture per screen waited for (the part that changed, without the rows the
// phone changes by itself), written whole or not at all, and a script the engine runs again to the
// same end.
#include "common/script/ScriptRecorder.h"
#include "common/script/UserScript.h"
#include "tests/support/QtLoop.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ORVA::Script;

namespace
{
constexpr int kWidth = 40;
constexpr int kHeight = 30;
constexpr int kRowHeight = 5; // list rows from y 4
constexpr int kClockTop = 26; // the clock's rows: 26..28

// A list screen with row `highlight` highlighted and the clock at `tick`.
QImage ListScreen(int highlight, int tick)
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 4 + highlight * kRowHeight; y < 4 + (highlight + 1) * kRowHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            image.setPixel(x, y, qRgb(0x2E, 0x6C, 0xC8));
    for (int y = kClockTop; y < kClockTop + 3; ++y)
        image.setPixel(30 + tick % 8, y, qRgb(0, 0, 0));
    return image;
}

// What happened, in order: "S h t" a screen (highlight h, clock t), "D name", "U name", "C x y".
struct Moment
{
    double seconds;
    std::string what;
};

CScriptRecorder Record(const std::vector<Moment>& session)
{
    CScriptRecorder recorder("session");
    for (const Moment& m : session)
    {
        std::istringstream in(m.what);
        char kind = 0;
        in >> kind;
        if (kind == 'S')
        {
            int highlight = 0;
            int tick = 0;
            in >> highlight >> tick;
            recorder.Screen(ListScreen(highlight, tick), m.seconds);
        }
        else if (kind == 'C')
        {
            int x = 0;
            int y = 0;
            in >> x >> y;
            recorder.Click(x, y, m.seconds);
        }
        else
        {
            std::string name;
            in >> name;
            recorder.Key(name, kind == 'D', m.seconds);
        }
    }
    return recorder;
}

std::string Body(const std::string& script)
{
    const std::size_t start = script.find("function iteration()\n");
    return start == std::string::npos ? script : script.substr(start + 21);
}

struct Case
{
    const char* name;
    std::vector<Moment> session;
    const char* body; // the iteration's lines, "end" included
    std::vector<QRect> pictures;
};

const Case kCases[] = {
    {"a press and its release are one key; think counts from the screen",
     {{0, "S 0 0"},
      {1.23, "D Down"},
      {1.30, "U Down"},
      {1.5, "S 1 0"},
      {3.0, "D Return"},
      {3.08, "U Return"}},
     "    wait_screen(screen[1], {x = 0, y = 0})\n"
     "    think(1.2)\n"
     "    key(\"Down\")\n"
     "    wait_screen(screen[2], {x = 0, y = 4})\n"
     "    think(1.5)\n"
     "    key(\"Return\")\n"
     "end\n",
     {QRect(0, 0, kWidth, kHeight), QRect(0, 4, kWidth, 2 * kRowHeight)}},
    {"a key held until its screen came stays apart; short thinks are left out",
     {{0, "S 0 0"}, {0.04, "D KP_5"}, {0.6, "S 2 0"}, {0.86, "U KP_5"}, {0.9, "D Prior"}},
     "    wait_screen(screen[1], {x = 0, y = 0})\n"
     "    key_down(\"KP_5\")\n"
     "    wait_screen(screen[2], {x = 0, y = 4})\n"
     "    think(0.3)\n"
     "    key_up(\"KP_5\")\n"
     "    key_down(\"Prior\")\n"
     "end\n",
     {QRect(0, 0, kWidth, kHeight), QRect(0, 4, kWidth, 3 * kRowHeight)}},
    {"clicks; a screen that takes long gets a longer time-out; no change, no wait",
     {{0, "S 0 0"}, {2, "C 12 7"}, {6.2, "S 3 0"}, {7, "C 1 2"}, {7.5, "S 3 0"}},
     "    wait_screen(screen[1], {x = 0, y = 0})\n"
     "    think(2.0)\n"
     "    click(12, 7)\n"
     "    wait_screen(screen[2], {x = 0, y = 4, timeout = 13})\n"
     "    think(0.8)\n"
     "    click(1, 2)\n"
     "end\n",
     {QRect(0, 0, kWidth, kHeight), QRect(0, 4, kWidth, 4 * kRowHeight)}},
    // The clock ticks while nobody acts: its rows (and a margin) leave every picture, and a key
    // whose only change is the clock's has nothing to wait for.
    {"the rows that change by themselves stay out of the pictures",
     {{0, "S 0 0"},
      {0.9, "S 0 1"},
      {1.0, "D Down"},
      {1.1, "U Down"},
      {1.4, "S 1 2"},
      {2, "D Up"},
      {2.1, "U Up"},
      {2.3, "S 1 3"},
      {3, "D Up"},
      {3.1, "U Up"},
      {3.3, "S 0 4"}},
     "    wait_screen(screen[1], {x = 0, y = 0})\n"
     "    think(1.0)\n"
     "    key(\"Down\")\n"
     "    wait_screen(screen[2], {x = 0, y = 4})\n"
     "    think(0.6)\n"
     "    key(\"Up\")\n"
     "    think(0.9)\n"
     "    key(\"Up\")\n"
     "    wait_screen(screen[3], {x = 0, y = 4})\n"
     "end\n",
     {QRect(0, 0, kWidth, kClockTop - CScriptRecorder::kVolatileMargin), QRect(0, 4, kWidth, 2 * kRowHeight),
      QRect(0, 4, kWidth, 2 * kRowHeight)}},
    {"nothing but keys: no first screen to wait for",
     {{5, "D Escape"}, {5.1, "U Escape"}, {5.2, "D F1"}},
     "    key(\"Escape\")\n"
     "    think(0.1)\n"
     "    key_down(\"F1\")\n"
     "end\n",
     {}},
};

TEST(ScriptRecorder, SessionsBecomeTheLinesThatReplayThem)
{
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const CScriptRecorder::Result result = Record(c.session).Finish();
        EXPECT_EQ(Body(result.script), c.body);
        ASSERT_EQ(result.pictures.size(), c.pictures.size());
        for (std::size_t i = 0; i < c.pictures.size(); ++i)
        {
            char name[64];
            std::snprintf(name, sizeof name, "session-%03zu.png", i + 1);
            EXPECT_EQ(result.pictures[i].name, name);
            EXPECT_EQ(result.pictures[i].image.size(), c.pictures[i].size()) << name;
            EXPECT_NE(result.script.find("screen[" + std::to_string(i + 1) + "] = image(\"" + name + "\")"),
                      std::string::npos)
                << result.script;
        }
    }
}

TEST(ScriptRecorder, PicturesAreNamedAfterTheScriptAndKeyNamesAreQuoted)
{
    const std::pair<const char*, const char*> bases[] = {
        {"/tmp/rec/browse.lua", "browse"}, {"browse.lua", "browse"}, {"notes", "notes"}, {"a/.lua", ".lua"}};
    for (const auto& [path, base] : bases)
        EXPECT_EQ(CScriptRecorder::PictureBaseFor(path), base) << path;
    CScriptRecorder recorder("x");
    recorder.Key("a\"b\\c\n", true, 0);
    EXPECT_NE(recorder.Finish().script.find(R"(key_down("a\"b\\c\010"))"), std::string::npos);
}

// The pictures a script can name run out: the screens after them are not waited for, and it says so.
TEST(ScriptRecorder, ScreensPastTheLastPictureNumberAreNotWaitedFor)
{
    CScriptRecorder recorder("long");
    recorder.Screen(ListScreen(0, 0), 0);
    for (int i = 1; i <= CScriptRecorder::kMaxPictures + 5; ++i)
    {
        recorder.Key("Down", true, i);
        recorder.Key("Down", false, i + 0.1);
        recorder.Screen(ListScreen(i % 2, 0), i + 0.2);
    }
    const CScriptRecorder::Result result = recorder.Finish();
    ASSERT_EQ(result.pictures.size(), std::size_t(CScriptRecorder::kMaxPictures));
    EXPECT_EQ(result.pictures.back().name, "long-999.png");
    EXPECT_NE(result.script.find("-- more than 999 screens: the rest are not waited for"), std::string::npos);
    EXPECT_EQ(result.script.find("screen[1000]"), std::string::npos);
}

// The phone of a replay: Down and Up move the highlight when pressed, as the test server does; the
// clock moves on each change.
class CListPhone final : public IScriptPhone, public IScriptResults
{
public:
    ActionError PressKey(std::string_view name, bool down) override
    {
        keys.push_back((down ? "+" : "-") + std::string(name));
        if (down && (name == "Down" || name == "Up"))
        {
            highlight += name == "Down" ? 1 : -1;
            screen = ListScreen(highlight, ++tick);
            if (script)
                QTimer::singleShot(20, [this] { script->OnScreenChanged(); });
        }
        return std::nullopt;
    }
    ActionError Click(int, int) override { return std::nullopt; }
    ActionError HostKey(std::string_view) override { return std::nullopt; }
    ActionError Dial(std::string_view) override { return std::nullopt; }
    ActionError OpenApplication(int) override { return std::nullopt; }
    ActionError OpenApplication(std::string_view) override { return std::nullopt; }
    ActionError BackToList() override { return std::nullopt; }
    const QImage* Screen() const override { return &screen; }
    void Log(std::string_view) override {}
    int StepIndex(std::string_view) override { return 0; }
    void StepStarted(int) override {}
    void StepEnded(int, std::int64_t, const Failure*) override {}
    void Checked(std::string_view, bool) override {}
    void IterationEnded(std::int64_t, const Failure* failure, bool) override
    {
        ++iterations;
        if (failure)
            failures.push_back(failure->cause + ": " + failure->message);
    }

    QImage screen = ListScreen(0, 5); // another time of day than the recording's
    int highlight = 0;
    int tick = 5;
    CUserScript* script = nullptr;
    std::vector<std::string> keys;
    std::vector<std::string> failures;
    int iterations = 0;
};

TEST(ScriptRecorder, TheWrittenScriptReplaysTheSessionAndEveryWaitPasses)
{
    ORVA::Testing::EnsureQtApp();
    QTemporaryDir dir;
    const std::string path = dir.filePath("walk.lua").toStdString();
    CScriptRecorder recorder(CScriptRecorder::PictureBaseFor(path));
    recorder.Screen(ListScreen(0, 0), 0);
    recorder.Screen(ListScreen(0, 1), 0.05);
    recorder.Key("Down", true, 0.1);
    recorder.Key("Down", false, 0.12);
    recorder.Screen(ListScreen(1, 1), 0.2);
    recorder.Key("Down", true, 0.3);
    recorder.Key("Down", false, 0.32);
    recorder.Screen(ListScreen(2, 2), 0.4);
    recorder.Key("Up", true, 0.5);
    recorder.Screen(ListScreen(1, 3), 0.6);
    recorder.Key("Up", false, 0.62);
    std::string error;
    ASSERT_TRUE(CScriptRecorder::Write(path, recorder.Finish(), error)) << error;
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(QFileInfo::exists(dir.filePath(QString::asprintf("walk-%03d.png", n)))) << n;
    EXPECT_EQ(CUserScript::Check(path), std::nullopt);

    CListPhone phone;
    CUserScript script(phone, phone, PhoneInfo{}, ScriptOptions{1, 7});
    phone.script = &script;
    ASSERT_TRUE(script.Load(path, error)) << error;
    script.Start();
    ASSERT_TRUE(ORVA::Testing::RunLoopUntil([&] { return script.Finished(); }, 20000));
    EXPECT_EQ(phone.iterations, 1);
    EXPECT_TRUE(phone.failures.empty()) << phone.failures.front();
    EXPECT_EQ(phone.keys, (std::vector<std::string>{"+Down", "-Down", "+Down", "-Down", "+Up", "-Up"}));
}

// A folder that is not there: the error names the file, and no script is left half written.
TEST(ScriptRecorder, AWriteThatFailsSaysWhereAndLeavesNoScript)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("missing/rec.lua").toStdString();
    CScriptRecorder recorder("rec");
    recorder.Screen(ListScreen(0, 0), 0);
    std::string error;
    EXPECT_FALSE(CScriptRecorder::Write(path, recorder.Finish(), error));
    EXPECT_NE(error.find("missing/rec-001.png: cannot be written"), std::string::npos) << error;
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));

    const std::string flat = dir.filePath("flat.lua").toStdString();
    EXPECT_TRUE(CScriptRecorder::Write(flat, CScriptRecorder("flat").Finish(), error)) << error;
    std::ifstream in(flat);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("function iteration()\nend\n"), std::string::npos) << text;
    EXPECT_EQ(CUserScript::Check(flat), std::nullopt);
}
} // namespace
