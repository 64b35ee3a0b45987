#include "common/script/UserScript.h"

#include "common/script/ScreenMatch.h"

#include <lua.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ORVA::Script
{
namespace
{
using Clock = std::chrono::steady_clock;

// The chunk name of the functions below: a location inside them is never the script's own.
constexpr const char* kApiChunk = "=orva";

// The functions a script calls, written over the engine's primitives (the table E). A wait yields
// the coroutine with what it waits for; the engine resumes it with the answer.
constexpr const char* kUserApi = R"LUA(
local E = ...
local yield = coroutine.yield
local IMAGE = {}

local function seconds(value, default, what)
    if value == nil then return default end
    if type(value) ~= "number" or value < 0 or value ~= value then
        E.fail("script_error", what .. ": a time in seconds, not " .. tostring(value))
    end
    return value
end

function key(name) E.key(name, true); E.key(name, false) end
function key_down(name) E.key(name, true) end
function key_up(name) E.key(name, false) end
function click(x, y) E.click(x, y) end
function host_key(name) E.host_key(name) end
function dial(number) E.dial(tostring(number)) end
function open(application) E.open(application) end
function back() E.back() end

function image(path)
    local id, width, height = E.image(path)
    return setmetatable({id = id, width = width, height = height, name = path}, IMAGE)
end

function wait_change(timeout)
    local t = seconds(timeout, E.default_wait, "wait_change")
    if not yield("change", t) then
        E.fail("screen_timeout", string.format("no new screen within %g s", t))
    end
end

function wait_screen(picture, options)
    options = options or {}
    if type(picture) == "string" then picture = image(picture) end
    if getmetatable(picture) ~= IMAGE then
        E.fail("script_error", "wait_screen: a picture (image(\"file.png\")) or a PNG file name")
    end
    local t = seconds(options.timeout, E.default_wait, "wait_screen")
    local pixels, share = E.tolerance(tostring(options.tolerance or 0))
    local matched, differing = yield("screen", picture.id, options.x or 0, options.y or 0, pixels, share, t)
    if not matched then
        local how = differing and string.format("%d pixels differ", differing) or "the region is off the screen"
        E.fail("screen_timeout", string.format("the screen did not match %s within %g s (%s)", picture.name, t, how))
    end
end

function wait_command(name, timeout)
    if name ~= nil and type(name) ~= "string" then
        E.fail("script_error", "wait_command: a command name or nil, not " .. tostring(name))
    end
    local t = seconds(timeout, E.default_wait, "wait_command")
    local got = yield("command", name, t)
    if not got then
        E.fail("command_timeout", string.format("no %s command within %g s", name or "server", t))
    end
    return got
end

function think(a, b)
    a = seconds(a, 0, "think")
    if b ~= nil then a = E.uniform(a, seconds(b, 0, "think")) end
    yield("think", a)
end

function think_exp(mean)
    yield("think", E.exponential(seconds(mean, 0, "think_exp")))
end

function pace(interval) E.pace(seconds(interval, 0, "pace")) end

function step(name, body)
    if type(name) ~= "string" or type(body) ~= "function" then
        E.fail("script_error", "step(name, function): a name and a function")
    end
    E.step_begin(name)
    local ok, err = pcall(body)
    local failure = E.step_end(ok, err)
    if failure then error(failure, 0) end
end

function check(condition, name)
    E.check(tostring(name), condition and true or false)
    return condition
end

function log(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    E.log(table.concat(parts, " "))
end
print = log
)LUA";

CUserScript*& ScriptOf(lua_State* L)
{
    return *static_cast<CUserScript**>(lua_getextraspace(L));
}

// Lua raises its errors with longjmp, which leaves C++ frames without running their destructors
// (a std::string built there would leak, and skipping a destructor is undefined behaviour). So no
// C++ object with a destructor is alive when an error is raised: every function Lua calls does its
// work in a helper of CUserScript::Api that pushes its results, or pushes the error value and
// answers kRaise; the trampoline (Api::Call) raises it once the helper has returned. The helpers
// read their arguments without raising, and Lua's allocator ends the host when memory runs out,
// as C++'s new does, so nothing inside a helper raises behind its back either.
constexpr int kRaise = -1;

// Room for "FILE:LINE: " (Lua shortens a chunk's name to LUA_IDSIZE).
constexpr std::size_t kWhereSize = 96;
static_assert(kWhereSize >= LUA_IDSIZE + 16, "a chunk name and a line fit");

// Writes "FILE:LINE: " of the script's innermost line on the stack, from `level` up, into `where`;
// empty when none is the script's. Plain storage: the instruction hook calls it too.
void ScriptWhere(lua_State* L, int level, char (&where)[kWhereSize])
{
    where[0] = '\0';
    lua_Debug ar;
    for (; lua_getstack(L, level, &ar); ++level)
    {
        if (!lua_getinfo(L, "Sl", &ar) || ar.currentline <= 0 || std::strcmp(ar.source, kApiChunk) == 0)
            continue;
        std::snprintf(where, sizeof where, "%s:%d: ", ar.short_src, ar.currentline);
        return;
    }
}

// Pushes the failure {cause, message} with the script's line before `message`, to be raised.
int PushRaise(lua_State* L, const char* cause, const char* where, std::string_view message)
{
    lua_createtable(L, 0, 2);
    lua_pushstring(L, cause);
    lua_setfield(L, -2, "cause");
    lua_pushstring(L, where);
    lua_pushlstring(L, message.data(), message.size());
    lua_concat(L, 2);
    lua_setfield(L, -2, "message");
    return kRaise;
}

int PushRaise(lua_State* L, const char* cause, std::string_view message)
{
    char where[kWhereSize];
    ScriptWhere(L, 1, where);
    return PushRaise(L, cause, where, message);
}

// A value's field, read without metamethods (the host reads error values a script made).
int RawField(lua_State* L, int table, const char* name)
{
    table = lua_absindex(L, table);
    lua_pushstring(L, name);
    return lua_rawget(L, table);
}

// The global's value pushed, read without metamethods (a script may give _G one); its type.
int RawGlobal(lua_State* L, const char* name)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    const int type = RawField(L, -1, name);
    lua_remove(L, -2);
    return type;
}

// A value as text, without calling a script's metamethods.
std::string ValueText(lua_State* L, int index)
{
    switch (lua_type(L, index))
    {
    case LUA_TSTRING:
    {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    case LUA_TNUMBER:
        lua_pushvalue(L, index); // converted on a copy: the value itself stays a number
        {
            std::string text = lua_tostring(L, -1);
            lua_pop(L, 1);
            return text;
        }
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNIL:
        return "nil";
    default:
        return std::string("a ") + luaL_typename(L, index) + " value";
    }
}

// The failure an error value stands for: a table with `cause` and `message` (from E.fail or a
// failed step), or anything else as a script error.
Failure FailureFrom(lua_State* L, int index, bool* recorded)
{
    index = lua_absindex(L, index);
    Failure failure{"script_error", {}};
    if (recorded)
        *recorded = false;
    if (lua_type(L, index) != LUA_TTABLE)
    {
        failure.message = ValueText(L, index);
        return failure;
    }
    if (RawField(L, index, "cause") == LUA_TSTRING)
        failure.cause = lua_tostring(L, -1);
    lua_pop(L, 1);
    if (RawField(L, index, "message") != LUA_TNIL)
        failure.message = ValueText(L, -1);
    else
        failure.message = ValueText(L, index);
    lua_pop(L, 1);
    if (recorded)
    {
        RawField(L, index, "recorded");
        *recorded = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    return failure;
}

// Closes a coroutine's pending to-be-closed values; the thread itself goes with the last reference.
void CloseThread(lua_State* thread)
{
#if LUA_VERSION_RELEASE_NUM >= 50406
    lua_closethread(thread, nullptr);
#else
    lua_resetthread(thread);
#endif
}

void PushFailure(lua_State* L, const Failure& failure, bool recorded)
{
    lua_createtable(L, 0, 3);
    lua_pushlstring(L, failure.cause.data(), failure.cause.size());
    lua_setfield(L, -2, "cause");
    lua_pushlstring(L, failure.message.data(), failure.message.size());
    lua_setfield(L, -2, "message");
    lua_pushboolean(L, recorded);
    lua_setfield(L, -2, "recorded");
}

// Lua's allocations: see kRaise for why running out ends the host.
void* Allocate(void*, void* block, std::size_t, std::size_t size)
{
    if (size == 0)
    {
        std::free(block);
        return nullptr;
    }
    void* grown = std::realloc(block, size);
    if (grown == nullptr)
    {
        std::fputs("orva: out of memory for a user script\n", stderr);
        std::abort();
    }
    return grown;
}

// An error outside every protected call: a fault of the engine, not of a script.
int Panic(lua_State* L)
{
    const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)";
    std::fprintf(stderr, "orva: unprotected error in a user script: %s\n", message);
    return 0; // Lua aborts
}

// Arguments read without raising: null / nullopt when the argument is not of its kind.
const char* StringArgument(lua_State* L, int arg)
{
    const int type = lua_type(L, arg);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(L, arg) : nullptr;
}

std::optional<lua_Integer> IntegerArgument(lua_State* L, int arg)
{
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, arg, &isInteger);
    return isInteger ? std::optional<lua_Integer>(value) : std::nullopt;
}

std::optional<double> NumberArgument(lua_State* L, int arg)
{
    int isNumber = 0;
    const double value = lua_tonumberx(L, arg, &isNumber);
    return isNumber && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

int BadArgument(lua_State* L, const char* function, const char* wanted, int arg)
{
    return PushRaise(L, "script_error", std::string(function) + ": " + wanted + ", not " + ValueText(L, arg));
}

std::int64_t Microseconds(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::chrono::milliseconds Milliseconds(double seconds)
{
    // A day at most: a wait longer than any run, and a count the timers hold.
    return std::chrono::milliseconds(std::llround(std::clamp(seconds, 0.0, 86400.0) * 1000.0));
}

// A phone that does nothing, for the tester's check of a script before anything is launched.
class CNoPhone final : public IScriptPhone, public IScriptResults
{
public:
    ActionError PressKey(std::string_view, bool) override { return std::nullopt; }
    ActionError Click(int, int) override { return std::nullopt; }
    ActionError HostKey(std::string_view) override { return std::nullopt; }
    ActionError Dial(std::string_view) override { return std::nullopt; }
    ActionError OpenApplication(int) override { return std::nullopt; }
    ActionError OpenApplication(std::string_view) override { return std::nullopt; }
    ActionError BackToList() override { return std::nullopt; }
    const QImage* Screen() const override { return nullptr; }
    void Log(std::string_view) override {}
    int StepIndex(std::string_view) override { return 0; }
    void StepStarted(int) override {}
    void StepEnded(int, std::int64_t, const Failure*) override {}
    void Checked(std::string_view, bool) override {}
    void IterationEnded(std::int64_t, const Failure*, bool) override {}
};
} // namespace

struct CUserScript::Wait
{
    enum class Kind
    {
        Think,
        Change,
        Screen,
        Command,
    };
    Kind kind = Kind::Think;
    Clock::time_point began{};
    int image = -1;
    int x = 0;
    int y = 0;
    Tolerance tolerance;
    std::optional<std::string> command; // none: any command
};

// The primitives behind kUserApi, each a C function of the table E: a helper that does the work
// and the trampoline Call<helper> that raises what it pushed (see kRaise).
struct CUserScript::Api
{
    using Work = int (*)(lua_State*, CUserScript&);

    template <Work work> static int Call(lua_State* L)
    {
        int results = kRaise;
        bool threw = false;
        try
        {
            results = work(L, *ScriptOf(L));
        }
        catch (...)
        {
            threw = true; // pushed below, once the exception is gone
        }
        if (threw)
            results = PushRaise(L, "script_error", "the host could not carry this out (out of memory?)");
        if (results == kRaise)
            return lua_error(L);
        return results;
    }

    // Actions need a running iteration: at the top level there is no phone to act on yet.
    static int NotActing(lua_State* L, const char* what)
    {
        return PushRaise(L, "script_error",
                         std::string(what) + "() acts on the phone: call it from iteration()");
    }

    // An action's answer: an error at the script's line, or nothing. The action may have taken its
    // time (opening an application waits for its screen), which is no script's loop.
    static int Done(lua_State* L, CUserScript& self, const ActionError& error)
    {
        self.m_resumedAt = Clock::now();
        if (error)
            return PushRaise(L, "script_error", *error);
        return 0;
    }

    static int Key(lua_State* L, CUserScript& self)
    {
        if (!self.m_bInIteration)
            return NotActing(L, "key");
        const char* name = StringArgument(L, 1);
        if (!name)
            return BadArgument(L, "key", "a key name", 1);
        return Done(L, self, self.m_phone.PressKey(name, lua_toboolean(L, 2) != 0));
    }
    static int Click(lua_State* L, CUserScript& self)
    {
        if (!self.m_bInIteration)
            return NotActing(L, "click");
        const std::optional<lua_Integer> x = IntegerArgument(L, 1);
        const std::optional<lua_Integer> y = IntegerArgument(L, 2);
        if (!x || !y)
            return BadArgument(L, "click", "x and y in whole pixels", x ? 2 : 1);
        return Done(L, self, self.m_phone.Click(static_cast<int>(*x), static_cast<int>(*y)));
    }
    static int HostKey(lua_State* L, CUserScript& self)
    {
        if (!self.m_bInIteration)
            return NotActing(L, "host_key");
        const char* name = StringArgument(L, 1);
        if (!name)
            return BadArgument(L, "host_key", "a host key's name", 1);
        return Done(L, self, self.m_phone.HostKey(name));
    }
    static int Dial(lua_State* L, CUserScript& self)
    {
        if (!self.m_bInIteration)
            return NotActing(L, "dial");
        const char* number = StringArgument(L, 1);
        if (!number)
            return BadArgument(L, "dial", "a number", 1);
        return Done(L, self, self.m_phone.Dial(number));
    }
    static int Open(lua_State* L, CUserScript& self)
    {
        if (!self.m_bInIteration)
            return NotActing(L, "open");
        if (const std::optional<lua_Integer> position = IntegerArgument(L, 1))
            return Done(L, self, self.m_phone.OpenApplication(static_cast<int>(*position)));
        if (lua_type(L, 1) != LUA_TSTRING)
            return BadArgument(L, "open", "an application's position or name", 1);
        return Done(L, self, self.m_phone.OpenApplication(std::string_view(lua_tostring(L, 1))));
    }
    static int Back(lua_State* L, CUserScript& self)
    {
        if (!self.m_bInIteration)
            return NotActing(L, "back");
        return Done(L, self, self.m_phone.BackToList());
    }

    static int Image(lua_State* L, CUserScript& self)
    {
        const char* name = StringArgument(L, 1);
        if (!name)
            return BadArgument(L, "image", "a PNG file's name", 1);
        std::filesystem::path path(name);
        if (path.is_relative())
            path = std::filesystem::path(self.m_strDirectory) / path;
        QImage picture(QString::fromStdString(path.string()));
        if (picture.isNull())
            return PushRaise(L, "script_error", std::string(name) + ": no picture could be read from it");
        self.m_images.push_back(std::move(picture));
        lua_pushinteger(L, static_cast<lua_Integer>(self.m_images.size() - 1));
        lua_pushinteger(L, self.m_images.back().width());
        lua_pushinteger(L, self.m_images.back().height());
        return 3;
    }

    // The tolerance as text (kUserApi passes tostring of it).
    static int ToleranceOf(lua_State* L, CUserScript&)
    {
        const char* text = StringArgument(L, 1);
        const std::optional<Tolerance> tolerance = text ? Tolerance::Parse(text) : std::nullopt;
        if (!tolerance)
            return BadArgument(L, "tolerance", "a count of pixels (12) or a share of them (\"1.5%\")", 1);
        lua_pushinteger(L, tolerance->pixels);
        lua_pushnumber(L, tolerance->share);
        return 2;
    }

    static int Uniform(lua_State* L, CUserScript& self)
    {
        const std::optional<double> a = NumberArgument(L, 1);
        const std::optional<double> b = NumberArgument(L, 2);
        if (!a || !b)
            return BadArgument(L, "think", "two times in seconds", a ? 2 : 1);
        lua_pushnumber(L, std::min(*a, *b) + std::abs(*b - *a) * self.Random());
        return 1;
    }
    static int Exponential(lua_State* L, CUserScript& self)
    {
        const std::optional<double> mean = NumberArgument(L, 1);
        if (!mean)
            return BadArgument(L, "think_exp", "a mean in seconds", 1);
        lua_pushnumber(L, -*mean * std::log(1.0 - self.Random()));
        return 1;
    }
    static int Pace(lua_State* L, CUserScript& self)
    {
        const std::optional<double> interval = NumberArgument(L, 1);
        if (!interval)
            return BadArgument(L, "pace", "an interval in seconds", 1);
        self.m_dPaceSeconds = *interval;
        return 0;
    }

    static int StepBegin(lua_State* L, CUserScript& self)
    {
        if (!self.m_bInIteration)
            return NotActing(L, "step");
        const char* name = StringArgument(L, 1);
        if (!name)
            return BadArgument(L, "step", "a name", 1);
        if (!self.m_strStep.empty())
            return PushRaise(L, "script_error",
                             "step \"" + std::string(name) + "\" inside step \"" + self.m_strStep +
                                 "\": steps do not nest");
        const int index = self.m_results.StepIndex(name);
        if (index < 0)
            return PushRaise(L, "script_error",
                             "step \"" + std::string(name) + "\": no more step names fit in the results");
        self.m_strStep = name;
        self.m_nStepIndex = index;
        self.m_stepStart = Clock::now();
        self.m_stepThinkStart = self.m_thinkTotal;
        self.m_results.StepStarted(index);
        return 0;
    }
    // (ok, error) of the step's body: records the step; returns the failure to raise, or nothing.
    static int StepEnd(lua_State* L, CUserScript& self)
    {
        const Clock::duration own =
            (Clock::now() - self.m_stepStart) - (self.m_thinkTotal - self.m_stepThinkStart);
        const int index = self.m_nStepIndex;
        self.m_strStep.clear();
        self.m_nStepIndex = -1;
        if (index < 0)
            return 0; // abandoned meanwhile
        if (lua_toboolean(L, 1))
        {
            self.m_results.StepEnded(index, Microseconds(own), nullptr);
            return 0;
        }
        const Failure failure = FailureFrom(L, 2, nullptr);
        self.m_results.StepEnded(index, Microseconds(own), &failure);
        PushFailure(L, failure, true);
        return 1;
    }

    static int Check(lua_State* L, CUserScript& self)
    {
        const char* name = StringArgument(L, 1);
        if (!name)
            return BadArgument(L, "check", "a name", 1);
        self.m_results.Checked(name, lua_toboolean(L, 2) != 0);
        return 0;
    }
    static int Log(lua_State* L, CUserScript& self)
    {
        const char* line = StringArgument(L, 1);
        if (!line)
            return BadArgument(L, "log", "text", 1);
        self.m_phone.Log(line);
        return 0;
    }
    static int Fail(lua_State* L, CUserScript&)
    {
        const char* cause = StringArgument(L, 1);
        const char* message = StringArgument(L, 2);
        if (!cause || !message)
            return BadArgument(L, "fail", "a cause and a message", cause ? 2 : 1);
        return PushRaise(L, cause, message);
    }

    // Every kMaxRunWithoutWaitMs of computing without a wait ends the iteration: the UI thread is
    // the phone's, not the script's. Inside the iteration's coroutine the hook yields it (the
    // engine then ends the iteration), which no pcall in the script can catch; where it cannot
    // yield (inside a call from C, as a sort's comparison) it raises. It holds no C++ object: the
    // line it stopped at goes to a plain buffer.
    static void Watchdog(lua_State* L, lua_Debug*)
    {
        CUserScript& self = *ScriptOf(L);
        if (Clock::now() - self.m_resumedAt <= std::chrono::milliseconds(kMaxRunWithoutWaitMs))
            return;
        if (!self.m_bRanTooLong)
            ScriptWhere(L, 0, self.m_szRanTooLongAt);
        self.m_bRanTooLong = true;
        if (self.m_bResuming && lua_isyieldable(L))
        {
            lua_yield(L, 0); // the yield happens once the hook returns
            return;
        }
        PushRaise(L, "script_error", self.m_szRanTooLongAt, kRanTooLong);
        lua_error(L);
    }
    static constexpr int kWatchdogInstructions = 100000;
    static constexpr const char* kRanTooLong = "ran 1000 ms without waiting (an endless loop?)";
    static_assert(kMaxRunWithoutWaitMs == 1000, "kRanTooLong names it");

    static void Register(lua_State* L)
    {
        static const luaL_Reg functions[] = {
            {"key", Call<Key>},          {"click", Call<Click>},
            {"host_key", Call<HostKey>}, {"dial", Call<Dial>},
            {"open", Call<Open>},        {"back", Call<Back>},
            {"image", Call<Image>},      {"tolerance", Call<ToleranceOf>},
            {"uniform", Call<Uniform>},  {"exponential", Call<Exponential>},
            {"pace", Call<Pace>},        {"step_begin", Call<StepBegin>},
            {"step_end", Call<StepEnd>}, {"check", Call<Check>},
            {"log", Call<Log>},          {"fail", Call<Fail>},
            {nullptr, nullptr},
        };
        luaL_newlib(L, functions);
        lua_pushnumber(L, kDefaultWaitSeconds);
        lua_setfield(L, -2, "default_wait");
    }
};

CUserScript::CUserScript(IScriptPhone& phone, IScriptResults& results, PhoneInfo info, ScriptOptions options)
    : m_phone(phone), m_results(results), m_info(std::move(info)), m_options(options),
      m_nCoroutineRef(LUA_NOREF)
{
    m_nRandomState = options.seed;
    if (m_nRandomState == 0 &&
        ::getrandom(&m_nRandomState, sizeof m_nRandomState, 0) != sizeof m_nRandomState)
        m_nRandomState = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    for (QTimer* timer : {&m_waitTimer, &m_iterationTimer, &m_graceTimer})
        timer->setSingleShot(true);
    m_waitTimer.setTimerType(Qt::PreciseTimer);
    m_iterationTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_iterationTimer, &QTimer::timeout, [this] { StartIteration(); });
    QObject::connect(&m_waitTimer, &QTimer::timeout, [this] { EndWait(false); });
    QObject::connect(&m_graceTimer, &QTimer::timeout,
                     [this]
                     {
                         // Inside an action (a nested wait of the phone) the coroutine runs: it is
                         // abandoned once it yields.
                         if (m_bResuming)
                             m_bGraceExpired = true;
                         else
                             Abandon();
                     });
}

CUserScript::~CUserScript()
{
    m_waitTimer.stop();
    m_iterationTimer.stop();
    m_graceTimer.stop();
    if (m_pLua)
        lua_close(m_pLua);
}

bool CUserScript::Load(const std::string& path, std::string& error)
{
    m_strPath = path;
    m_strDirectory = std::filesystem::path(path).parent_path().string();
    lua_State* L = lua_newstate(Allocate, nullptr);
    if (!L)
    {
        error = path + ": no memory for a Lua state";
        return false;
    }
    m_pLua = L;
    lua_atpanic(L, Panic);
    ScriptOf(L) = this;

    // The libraries a script may use: nothing that reads files or starts programs.
    static const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},       {LUA_COLIBNAME, luaopen_coroutine}, {LUA_STRLIBNAME, luaopen_string},
        {LUA_TABLIBNAME, luaopen_table}, {LUA_MATHLIBNAME, luaopen_math},    {LUA_UTF8LIBNAME, luaopen_utf8},
        {LUA_OSLIBNAME, luaopen_os},
    };
    for (const luaL_Reg& library : libraries)
    {
        luaL_requiref(L, library.name, library.func, 1);
        lua_pop(L, 1);
    }
    for (const char* unsafe : {"dofile", "loadfile"})
    {
        lua_pushnil(L);
        lua_setglobal(L, unsafe);
    }
    lua_createtable(L, 0, 3);
    for (const char* kept : {"time", "clock", "date"})
    {
        lua_getglobal(L, LUA_OSLIBNAME);
        lua_getfield(L, -1, kept);
        lua_setfield(L, -3, kept);
        lua_pop(L, 1);
    }
    lua_setglobal(L, LUA_OSLIBNAME);

    // The phone as the script sees it.
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, m_info.index);
    lua_setfield(L, -2, "index");
    lua_pushinteger(L, m_info.model);
    lua_setfield(L, -2, "model");
    lua_pushinteger(L, 0);
    lua_setfield(L, -2, "iteration");
    lua_createtable(L, 0, static_cast<int>(m_info.data.size()));
    for (const auto& [field, value] : m_info.data)
    {
        lua_pushlstring(L, value.data(), value.size());
        lua_setfield(L, -2, field.c_str());
    }
    lua_setfield(L, -2, "data");
    lua_pushvalue(L, -1);
    m_nPhoneRef = luaL_ref(L, LUA_REGISTRYINDEX); // the engine's own hold: the script may rebind the name
    lua_setglobal(L, "phone");

    if (luaL_loadbuffer(L, kUserApi, std::strlen(kUserApi), kApiChunk) != LUA_OK)
    {
        error = std::string("the script functions do not load: ") + lua_tostring(L, -1);
        return false;
    }
    Api::Register(L);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK)
    {
        error = std::string("the script functions do not load: ") + lua_tostring(L, -1);
        return false;
    }

    // Text only: a precompiled chunk is not checked by Lua's loader.
    if (luaL_loadfilex(L, path.c_str(), "t") != LUA_OK)
    {
        error = lua_tostring(L, -1);
        lua_pop(L, 1);
        return false;
    }
    // The top level runs as a coroutine too, so that the watchdog can stop it whatever it catches.
    lua_State* top = lua_newthread(L);
    lua_rotate(L, -2, 1); // the thread below the chunk: it stays referenced while it runs
    lua_xmove(L, top, 1);
    lua_sethook(top, Api::Watchdog, LUA_MASKCOUNT, Api::kWatchdogInstructions);
    m_bRanTooLong = false;
    m_resumedAt = Clock::now();
    int nresults = 0;
    m_bResuming = true;
    const int status = lua_resume(top, L, 0, &nresults);
    m_bResuming = false;
    if (status == LUA_YIELD)
    {
        if (m_bRanTooLong)
            error = std::string(m_szRanTooLongAt) + Api::kRanTooLong;
        else
        {
            char where[kWhereSize];
            ScriptWhere(top, 0, where);
            error = std::string(where) + "waits belong in iteration(), not at the top level";
        }
    }
    else if (status != LUA_OK)
        error = FailureFrom(top, -1, nullptr).message;
    CloseThread(top);
    lua_pop(L, 1);
    if (status != LUA_OK)
        return false;
    if (RawGlobal(L, "iteration") != LUA_TFUNCTION)
    {
        lua_pop(L, 1);
        error = path + ": defines no function iteration()";
        return false;
    }
    lua_pop(L, 1);
    return true;
}

std::optional<std::string> CUserScript::Check(const std::string& path)
{
    CNoPhone none;
    CUserScript script(none, none, PhoneInfo{1, 0, {}}, ScriptOptions{});
    std::string error;
    if (script.Load(path, error))
        return std::nullopt;
    return error;
}

double CUserScript::LuaKiB() const
{
    if (!m_pLua)
        return 0.0;
    return lua_gc(m_pLua, LUA_GCCOUNT) + lua_gc(m_pLua, LUA_GCCOUNTB) / 1024.0;
}

void CUserScript::Start()
{
    if (!m_pLua || m_bFinished)
        return;
    m_iterationTimer.start(0);
}

void CUserScript::Stop(std::chrono::milliseconds grace)
{
    if (m_bStopping || m_bFinished)
        return;
    m_bStopping = true;
    m_iterationTimer.stop();
    if (!m_bInIteration)
        Finish();
    else
        m_graceTimer.start(grace);
}

void CUserScript::Abandon()
{
    if (!m_bInIteration)
        return;
    m_phone.Log("script: iteration " + std::to_string(m_nIterations) +
                " did not finish within the graceful stop; abandoned");
    m_pWait.reset();
    m_waitTimer.stop();
    ReleaseCoroutine();
    m_strStep.clear();
    m_nStepIndex = -1;
    m_bInIteration = false;
    Finish();
}

void CUserScript::Finish()
{
    if (m_bFinished)
        return;
    m_bFinished = true;
    m_iterationTimer.stop();
    m_waitTimer.stop();
    m_graceTimer.stop();
    if (m_onFinished)
        m_onFinished();
}

double CUserScript::Random()
{
    // splitmix64: a phone's own sequence, distinct from every other phone's.
    std::uint64_t z = (m_nRandomState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

void CUserScript::StartIteration()
{
    if (m_bStopping || m_bFinished)
    {
        Finish();
        return;
    }
    if (m_options.iterations && m_nIterations >= *m_options.iterations)
    {
        Finish();
        return;
    }
    ++m_nIterations;
    lua_rawgeti(m_pLua, LUA_REGISTRYINDEX, m_nPhoneRef);
    lua_pushliteral(m_pLua, "iteration");
    lua_pushinteger(m_pLua, m_nIterations);
    lua_rawset(m_pLua, -3);
    lua_pop(m_pLua, 1);

    m_pCoroutine = lua_newthread(m_pLua);
    m_nCoroutineRef = luaL_ref(m_pLua, LUA_REGISTRYINDEX);
    lua_sethook(m_pCoroutine, Api::Watchdog, LUA_MASKCOUNT, Api::kWatchdogInstructions);
    RawGlobal(m_pCoroutine, "iteration");
    m_bRanTooLong = false;
    m_iterationStart = Clock::now();
    m_thinkTotal = {};
    m_bInIteration = true;
    m_bYieldedThisIteration = false;
    Resume(0);
}

void CUserScript::Resume(int nargs)
{
    for (;;)
    {
        int nresults = 0;
        m_resumedAt = Clock::now();
        m_bResuming = true;
        const int status = lua_resume(m_pCoroutine, m_pLua, nargs, &nresults);
        m_bResuming = false;
        if (status == LUA_YIELD && m_bRanTooLong)
        {
            // The watchdog stopped it: the step it was in fails with it.
            const Failure failure{"script_error", std::string(m_szRanTooLongAt) + Api::kRanTooLong};
            const bool inStep = m_nStepIndex >= 0;
            if (inStep)
                m_results.StepEnded(
                    m_nStepIndex,
                    Microseconds((Clock::now() - m_stepStart) - (m_thinkTotal - m_stepThinkStart)), &failure);
            EndIteration(&failure, inStep);
            return;
        }
        if (status == LUA_YIELD)
        {
            m_bYieldedThisIteration = true;
            const int answered = BeginWait(nresults);
            if (answered < 0)
            {
                const Failure failure{"script_error", "coroutine.yield is for the engine, not for scripts"};
                EndIteration(&failure, false);
                return;
            }
            if (m_bGraceExpired)
            {
                Abandon();
                return;
            }
            if (m_pWait)
                return;       // resumed when its screen, its command or its time comes
            nargs = answered; // answered at once
            continue;
        }
        if (status == LUA_OK)
            EndIteration(nullptr, false);
        else
        {
            bool recorded = false;
            const Failure failure = FailureFrom(m_pCoroutine, -1, &recorded);
            EndIteration(&failure, recorded);
        }
        return;
    }
}

int CUserScript::BeginWait(int nresults)
{
    lua_State* co = m_pCoroutine;
    const int base = lua_gettop(co) - nresults + 1;
    const char* kind = nresults > 0 ? lua_tostring(co, base) : nullptr;
    if (!kind)
        return -1;
    auto wait = std::make_unique<Wait>();
    wait->began = Clock::now();
    double timeout = 0.0;
    if (std::strcmp(kind, "think") == 0)
    {
        wait->kind = Wait::Kind::Think;
        timeout = lua_tonumber(co, base + 1);
    }
    else if (std::strcmp(kind, "change") == 0)
    {
        wait->kind = Wait::Kind::Change;
        timeout = lua_tonumber(co, base + 1);
    }
    else if (std::strcmp(kind, "screen") == 0)
    {
        wait->kind = Wait::Kind::Screen;
        wait->image = static_cast<int>(lua_tointeger(co, base + 1));
        wait->x = static_cast<int>(lua_tointeger(co, base + 2));
        wait->y = static_cast<int>(lua_tointeger(co, base + 3));
        wait->tolerance.pixels = static_cast<long>(lua_tointeger(co, base + 4));
        wait->tolerance.share = lua_tonumber(co, base + 5);
        timeout = lua_tonumber(co, base + 6);
        if (wait->image < 0 || wait->image >= static_cast<int>(m_images.size()))
            return -1;
    }
    else if (std::strcmp(kind, "command") == 0)
    {
        wait->kind = Wait::Kind::Command;
        if (lua_type(co, base + 1) == LUA_TSTRING)
            wait->command = lua_tostring(co, base + 1);
        timeout = lua_tonumber(co, base + 2);
    }
    else
        return -1;
    lua_settop(co, base - 1);

    m_pWait = std::move(wait);
    // What is already there answers at once.
    if (m_pWait->kind == Wait::Kind::Screen && ScreenWaitSatisfied())
    {
        m_pWait.reset();
        lua_pushboolean(co, 1);
        return 1;
    }
    if (m_pWait->kind == Wait::Kind::Command)
    {
        for (auto it = m_commands.begin(); it != m_commands.end(); ++it)
        {
            if (m_pWait->command && *it != *m_pWait->command)
                continue;
            lua_pushlstring(co, it->data(), it->size());
            m_commands.erase(m_commands.begin(), it + 1);
            m_pWait.reset();
            return 1;
        }
    }
    m_waitTimer.start(Milliseconds(timeout));
    return 0;
}

bool CUserScript::ScreenWaitSatisfied() const
{
    const QImage* screen = m_phone.Screen();
    return screen && ScreenMatches(*screen, m_images[static_cast<std::size_t>(m_pWait->image)], m_pWait->x,
                                   m_pWait->y, m_pWait->tolerance);
}

void CUserScript::EndWait(bool satisfied)
{
    if (!m_pWait)
        return;
    m_waitTimer.stop();
    const std::unique_ptr<Wait> wait = std::move(m_pWait);
    lua_State* co = m_pCoroutine;
    int nargs = 0;
    switch (wait->kind)
    {
    case Wait::Kind::Think:
        m_thinkTotal += Clock::now() - wait->began;
        break;
    case Wait::Kind::Change:
        lua_pushboolean(co, satisfied);
        nargs = 1;
        break;
    case Wait::Kind::Screen:
    {
        lua_pushboolean(co, satisfied);
        const QImage* screen = m_phone.Screen();
        const std::optional<long> differing =
            screen ? CountDifferingPixels(*screen, m_images[static_cast<std::size_t>(wait->image)], wait->x,
                                          wait->y)
                   : std::nullopt;
        if (differing)
            lua_pushinteger(co, *differing);
        else
            lua_pushnil(co);
        nargs = 2;
        break;
    }
    case Wait::Kind::Command:
        lua_pushnil(co);
        nargs = 1;
        break;
    }
    Resume(nargs);
}

void CUserScript::OnScreenChanged()
{
    if (!m_pWait)
        return;
    if (m_pWait->kind == Wait::Kind::Change || (m_pWait->kind == Wait::Kind::Screen && ScreenWaitSatisfied()))
        EndWait(true);
}

void CUserScript::OnServerCommand(const std::string& name)
{
    if (m_pWait && m_pWait->kind == Wait::Kind::Command && (!m_pWait->command || *m_pWait->command == name))
    {
        m_waitTimer.stop();
        m_pWait.reset();
        lua_pushlstring(m_pCoroutine, name.data(), name.size());
        Resume(1);
        return;
    }
    m_commands.push_back(name);
    if (m_commands.size() > kCommandsKept)
        m_commands.pop_front();
}

void CUserScript::EndIteration(const Failure* failure, bool recorded)
{
    if (failure)
        m_phone.Log("script: iteration " + std::to_string(m_nIterations) + " failed (" + failure->cause +
                    "): " + failure->message);
    m_strStep.clear();
    m_nStepIndex = -1;
    m_results.IterationEnded(Microseconds(Clock::now() - m_iterationStart), failure, recorded);
    ReleaseCoroutine();
    m_bInIteration = false;
    if (m_bStopping || (m_options.iterations && m_nIterations >= *m_options.iterations))
    {
        Finish();
        return;
    }
    ScheduleNextIteration(failure != nullptr);
}

void CUserScript::ScheduleNextIteration(bool failed)
{
    const Clock::time_point now = Clock::now();
    Clock::duration delay{};
    if (m_dPaceSeconds > 0.0)
        delay = std::max<Clock::duration>(Clock::duration{},
                                          m_iterationStart + Milliseconds(m_dPaceSeconds) - now);
    else if (failed)
    {
        // A user whose iteration fails at once (no screen yet, a wrong key name) would otherwise fail
        // again and again as fast as the UI thread turns: failed iterations start at most 1 s apart.
        if (!m_bWarnedFastFailure)
            m_phone.Log("script: a failed iteration is followed by the next 1 s after it began");
        m_bWarnedFastFailure = true;
        delay =
            std::max<Clock::duration>(Clock::duration{}, m_iterationStart + std::chrono::seconds(1) - now);
    }
    else if (!m_bYieldedThisIteration)
    {
        // An iteration that never waits would take the UI thread whole, one after the other.
        if (!m_bWarnedNoWait)
            m_phone.Log("script: iteration() returned without waiting; iterations start 1 s apart");
        m_bWarnedNoWait = true;
        delay = std::chrono::seconds(1);
    }
    m_iterationTimer.start(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
}

void CUserScript::ReleaseCoroutine()
{
    if (m_nCoroutineRef == LUA_NOREF)
        return;
    CloseThread(m_pCoroutine);
    luaL_unref(m_pLua, LUA_REGISTRYINDEX, m_nCoroutineRef);
    m_nCoroutineRef = LUA_NOREF;
    m_pCoroutine = nullptr;
}
} // namespace ORVA::Script
