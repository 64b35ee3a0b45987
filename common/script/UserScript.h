#pragma once
// A phone's user: a Lua script whose `iteration()` runs again and again, pressing keys, waiting for
// screens and server commands, thinking, and timing named steps. One Lua state per phone.
//
// The script never blocks the UI thread: each iteration runs as a coroutine, and every wait (a
// screen, a command, think time, the pace) yields back to the event loop; the coroutine is resumed
// when its screen comes (OnScreenChanged), its command comes (OnServerCommand) or its timer fires.
// A script that computes without waiting is stopped after kMaxRunWithoutWaitMs, so the phone still
// draws, answers the server and ends on SIGTERM whatever the script does.
//
// The language offered to scripts is Lua 5.4 with its base, coroutine, string, table, math and utf8
// libraries and os.time / os.clock / os.date: a script acts on its phone, not on files or programs.
// The functions it adds are listed in kUserApi (UserScript.cpp) and in the README.
//
// Threads: UI thread only; the phone and the results it is given are called from here.
#include "common/script/PhoneData.h"
#include "common/script/ScriptPhone.h"

#include <QImage>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace ORVA::Script
{
// The named event a tester sets at the end of its run: every phone's user then starts no further
// iteration and finishes the one it is in (the tester closes the phones after its graceful stop).
inline constexpr const char* kUsersStopEvent = "ORVA Users Stop";

// The phone as its script sees it: `phone.index`, `phone.model`, `phone.data.FIELD`.
struct PhoneInfo
{
    int index = 0;
    int model = 0;
    PhoneRow data;
};

struct ScriptOptions
{
    // Iterations to run at most; none: until Stop.
    std::optional<long long> iterations;
    // Draws the think times and the phone's own random numbers.
    std::uint64_t seed = 0;
};

class CUserScript
{
public:
    // A script that runs this long without waiting fails its iteration with cause script_error.
    static constexpr int kMaxRunWithoutWaitMs = 1000;
    // The time-out of a wait that names none.
    static constexpr double kDefaultWaitSeconds = 10.0;
    // Server commands kept for a wait_command to come (the oldest go first).
    static constexpr std::size_t kCommandsKept = 32;

    CUserScript(IScriptPhone& phone, IScriptResults& results, PhoneInfo info, ScriptOptions options);
    ~CUserScript();
    CUserScript(const CUserScript&) = delete;
    CUserScript& operator=(const CUserScript&) = delete;

    // Reads and runs the script's top level (its definitions, `pace`, the reference pictures named
    // there). False with "FILE:LINE: what" when it does not load or defines no `iteration`.
    bool Load(const std::string& path, std::string& error);
    // The first iteration starts at once (or at the pace).
    void Start();
    // No iteration starts any more; the one running may finish within `grace`, then it is abandoned.
    void Stop(std::chrono::milliseconds grace);
    bool Finished() const { return m_bFinished; }
    // Called once when the script has finished (its iterations done, or stopped).
    void OnFinished(std::function<void()> callback) { m_onFinished = std::move(callback); }

    // The phone shows a new picture that differs from the one before.
    void OnScreenChanged();
    // The server sent the phone a command, by its name ("dial", "stream_start" ...).
    void OnServerCommand(const std::string& name);

    long long IterationsStarted() const { return m_nIterations; }
    // What the Lua state holds now (Lua's own count of its allocations), in KiB.
    double LuaKiB() const;
    // The step running now; empty between steps.
    const std::string& CurrentStep() const { return m_strStep; }

    // The tester's check before anything is launched: the script loads with a phone that does
    // nothing. nullopt when it is sound, else the error as Load gives it.
    static std::optional<std::string> Check(const std::string& path);

private:
    struct Wait;
    struct Api;
    friend struct Api;

    void StartIteration();
    // Resumes the iteration's coroutine with `nargs` values on its stack.
    void Resume(int nargs);
    void EndIteration(const Failure* failure, bool recorded);
    // failed: the iteration that ended failed.
    void ScheduleNextIteration(bool failed);
    void Finish();
    // The graceful stop has ended before the iteration: it goes without being counted.
    void Abandon();
    // The wait the coroutine yielded, set up from the values on its stack: -1 when they are not a
    // known wait; else the count of answer values pushed when it is answered at once (m_pWait is
    // then null), 0 while it waits.
    int BeginWait(int nresults);
    // The current wait is over: resumes the coroutine with what it waited for.
    void EndWait(bool satisfied);
    bool ScreenWaitSatisfied() const;
    void ReleaseCoroutine();
    double Random();

    IScriptPhone& m_phone;
    IScriptResults& m_results;
    PhoneInfo m_info;
    ScriptOptions m_options;
    std::string m_strPath;
    std::string m_strDirectory; // the script's folder: relative picture paths start there

    lua_State* m_pLua = nullptr;
    lua_State* m_pCoroutine = nullptr; // the running iteration's
    int m_nCoroutineRef = -2;          // its registry reference (LUA_NOREF when none)
    int m_nPhoneRef = -2;              // the `phone` table's registry reference

    std::unique_ptr<Wait> m_pWait; // what the iteration waits for now
    std::vector<QImage> m_images;  // reference pictures, by the id the script holds
    std::deque<std::string> m_commands;

    QTimer m_waitTimer;      // the current wait's time-out, or the end of think time
    QTimer m_iterationTimer; // the next iteration's start
    QTimer m_graceTimer;     // the end of a graceful stop

    std::uint64_t m_nRandomState = 0;
    std::chrono::steady_clock::time_point m_iterationStart{};
    std::chrono::steady_clock::time_point m_resumedAt{};
    std::chrono::steady_clock::duration m_thinkTotal{}; // think time of this iteration so far
    double m_dPaceSeconds = 0.0;
    long long m_nIterations = 0;
    bool m_bInIteration = false;
    bool m_bYieldedThisIteration = false;
    bool m_bStopping = false;
    bool m_bFinished = false;
    bool m_bWarnedNoWait = false;
    bool m_bWarnedFastFailure = false;
    bool m_bResuming = false;       // the coroutine runs (an action may serve events meanwhile)
    bool m_bGraceExpired = false;   // the graceful stop ended while it ran
    bool m_bRanTooLong = false;     // the watchdog stopped the script at m_szRanTooLongAt
    char m_szRanTooLongAt[96] = {}; // "FILE:LINE: " (plain storage: the watchdog hook writes it)

    // The step running now (steps do not nest).
    std::string m_strStep;
    int m_nStepIndex = -1;
    std::chrono::steady_clock::time_point m_stepStart{};
    std::chrono::steady_clock::duration m_stepThinkStart{};

    std::function<void()> m_onFinished;
};
} // namespace ORVA::Script
