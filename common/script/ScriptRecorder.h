#pragma once
// A person's session with one phone, written as a user script that does it again: their keys and
// clicks as script lines, the time they took between them as think(), and each screen they waited for
// as a reference picture with a wait_screen() naming it.
//
// What is fed in is the session as it happened: keys and clicks, and each screen once it has settled
// (no further change for a moment). Only the part of a screen that an action changed goes into its
// picture. What the phone changes by itself while nobody acts (a clock) is learnt as it happens, and
// those rows are left out of every picture, so a replay never waits for the time of day.
//
// Pure: no window, no timer, times are given in seconds from any start. Threads: any one at a time.
#include <QImage>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ORVA::Script
{
class CScriptRecorder
{
public:
    // Think times are rounded to this; shorter ones are left out.
    static constexpr double kThinkResolution = 0.1;
    // A wait's time-out when the screen came in less than a third of it.
    static constexpr double kWaitSeconds = 10.0;
    // Pictures a script may name (three digits).
    static constexpr int kMaxPictures = 999;
    // Rows around what changed by itself that are left out too (anti-aliased edges of its text).
    static constexpr int kVolatileMargin = 2;
    // A change by itself taller than this share of the screen is the screen being drawn, not a clock.
    static constexpr double kVolatileShareMax = 0.25;

    // `pictureBase` names the pictures: "session" gives session-001.png, session-002.png ...
    explicit CScriptRecorder(std::string pictureBase);

    void Key(std::string_view name, bool down, double seconds);
    void Click(int x, int y, double seconds);
    // The screen has settled; `seconds` is the time of its last change. The first screen is where
    // the session starts; a later one is what the actions since the one before led to, or, with no
    // action between, a change the phone made by itself.
    void Screen(const QImage& screen, double seconds);

    struct Picture
    {
        std::string name; // a bare file name, beside the script
        QImage image;
    };
    struct Result
    {
        std::string script;
        std::vector<Picture> pictures;
    };
    // Nothing has been recorded: no key, click or screen.
    bool Empty() const { return m_events.empty(); }
    // The script and its pictures as the session stands now.
    Result Finish() const;

    // Writes the pictures, then the script, each to a temporary file renamed over the old one: a
    // reader never sees half a file, and the script is only written once all its pictures are.
    static bool Write(const std::string& scriptPath, const Result& result, std::string& error);
    // "dir/session.lua" -> "session"; the picture names of the script written there start with it.
    static std::string PictureBaseFor(const std::string& scriptPath);

private:
    struct Event
    {
        enum class Kind
        {
            KeyDown,
            KeyUp,
            Click,
            Screen,
        };
        Kind kind = Kind::KeyDown;
        double seconds = 0;
        std::string key;
        int x = 0;
        int y = 0;
        int capture = -1; // Screen: into m_captures; -1 past kMaxPictures
    };
    // A settled screen an action led to (or the first): the span of columns that changed on each
    // row (first > last: none), and the box round them, which is all of the screen that is kept.
    struct Capture
    {
        QImage part;
        QPoint origin;
        std::vector<std::pair<int, int>> changed;
        double afterAction = 0; // how long it took to come
    };

    std::string m_strPictureBase;
    std::vector<Event> m_events;
    std::vector<Capture> m_captures;
    std::vector<bool> m_volatileRows;
    QImage m_lastScreen;
    bool m_bActedSinceScreen = false;
    double m_dLastAction = 0;
};
} // namespace ORVA::Script
