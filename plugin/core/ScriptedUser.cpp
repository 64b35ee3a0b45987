/*
 * Carries out a user script's requests on the phone, as Qt input events or controller calls, and
 * writes what the script did into the phone recorder's slot. FromEnvironment builds the object and
 * loads the script; Start then runs it at once or holds it until OnPicture or a timeout releases
 * it. After that, pictures and server commands reach the script through zero-delay timers bound to
 * m_context. PressKey and Click stamp m_lastInput, which OnPicture uses to drop pictures received
 * before the latest input.
 */
#include "plugin/core/ScriptedUser.h"

#include "common/results/PhoneRecorder.h"
#include "platform/Log.h"
#include "platform/Sync.h"
#include "plugin/base/Settings.h"
#include "plugin/control/ControlSession.h"
#include "plugin/core/ORVAPlugin.h"
#include "plugin/display/KeyTable.h"
#include "plugin/display/SessionUIStatusBar.h"
#include "plugin/display/SessionWindow.h"
#include "plugin/rfb/RFBSession.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace ORVA
{
namespace
{
Results::CPhoneRecorder& Phone()
{
    return Results::CPhoneRecorder::Get();
}

std::optional<std::string> Variable(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as not set.
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<long long> NumberVariable(const char* name)
{
    const std::optional<std::string> text = Variable(name);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    // The number must run to the end of the text: "12" gives 12, while "12x" and "x" give nullopt.
    // strtoll clamps values beyond the range of long long to its limits.
    if (end == text->c_str() || *end != '\0')
        return std::nullopt;
    return value;
}

void RecordLoadFailure(const std::string& why)
{
    LogLine("user script: %s; the phone runs without it", why.c_str());
    // No step has run when loading fails, so the failure is booked under the iteration phase.
    Phone().FailScript(Results::kIterationPhaseCode, {Results::Cause::ScriptError, 0}, why);
}

Results::CauseKey CauseOf(const Script::Failure& failure)
{
    // A cause name the recorder does not know is counted as a script error.
    const std::optional<Results::CauseKey> cause = Results::CauseFromName(failure.cause);
    return cause ? *cause : Results::CauseKey{Results::Cause::ScriptError, 0};
}

// The host's keys by the names scripts use for them (the key numbers of the host's key events).
const std::map<std::string, int, std::less<>>& HostKeys()
{
    // std::less<> lets find take a string_view without building a string first.
    static const std::map<std::string, int, std::less<>> keys = {
        {"volume_up", 18},      {"volume_down", 19},    {"end_streams", 28},
        {"audio_device_1", 30}, {"audio_device_2", 31}, {"applications", 59},
    };
    return keys;
}

int PhoneIndex()
{
    // An index of zero or less becomes 1, so the row lookup and the script see a phone number of
    // at least 1.
    return Phone().PhoneIndex() > 0 ? Phone().PhoneIndex() : 1;
}

// The phone's row of the script's data; an empty row without data, nullopt (with `error`) when the
// data file does not load.
std::optional<Script::PhoneRow> DataRowFromEnvironment(std::string& error)
{
    const std::optional<std::string> dataPath = Variable(kScriptDataVariable);
    // Data named without a script is not even loaded; that gives an empty row, not an error.
    if (!dataPath || !Variable(kScriptVariable))
        return Script::PhoneRow{};
    const std::optional<Script::CPhoneData> data = Script::CPhoneData::Load(*dataPath, error);
    if (!data)
        return std::nullopt;
    const bool random = NumberVariable(kScriptDataRandomVariable).value_or(0) != 0;
    std::uint64_t seed = 0;
    // If getrandom fails or fills too few bytes, the process id is spread over 64 bits instead.
    // The multiplier is odd, so different ids give different seeds even though the product wraps.
    if (random && ::getrandom(&seed, sizeof seed, 0) != sizeof seed)
        seed = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull;
    return data->RowFor(PhoneIndex(), NumberVariable(kScriptDataOffsetVariable).value_or(0), random, seed);
}
} // namespace

void CScriptedUser::TakeIdentityFromData()
{
    std::string error;
    const std::optional<Script::PhoneRow> row = DataRowFromEnvironment(error);
    if (!row)
        return; // FromEnvironment records why
    // A missing column and an empty cell both mean no value, so an empty cell does not replace
    // that part of the identity with an empty text.
    const auto field = [&row](const char* name) -> std::optional<std::string>
    {
        const auto it = row->find(name);
        if (it == row->end() || it->second.empty())
            return std::nullopt;
        return it->second;
    };
    IdentityOverride identity;
    identity.user = field("user");
    identity.password = field("password");
    identity.hardwareId = field("hwid");
    // One filled column is enough to set the override; the fields without a value stay unset in
    // it.
    if (identity.user || identity.password || identity.hardwareId)
    {
        // The password is a secret: only that it was taken is logged.
        LogLine("user script data: this phone's %s%s%sfrom its row", identity.user ? "user " : "",
                identity.password ? "password " : "", identity.hardwareId ? "hwid " : "");
        SetIdentityOverride(std::move(identity));
    }
}

// Defined here, where CNamedEvent is complete: the header only declares it, and unique_ptr needs
// the full type to delete it.
CScriptedUser::~CScriptedUser() = default;

std::unique_ptr<CScriptedUser> CScriptedUser::FromEnvironment(CORVAPlugin& phone)
{
    const std::optional<std::string> path = Variable(kScriptVariable);
    // The ordinary case without a script: nothing is logged or recorded, unlike the two failures
    // below.
    if (!path)
        return nullptr;
    Script::PhoneInfo info;
    info.index = PhoneIndex();
    info.model = static_cast<int>(GetDeviceTypeCode());
    Script::ScriptOptions options;
    options.iterations = NumberVariable(kScriptIterationsVariable);
    std::string dataError;
    std::optional<Script::PhoneRow> row = DataRowFromEnvironment(dataError);
    if (!row)
    {
        RecordLoadFailure(dataError);
        return nullptr;
    }
    info.data = std::move(*row);
    // The constructor is private, so make_unique could not call it.
    std::unique_ptr<CScriptedUser> user(new CScriptedUser(phone, std::move(info), options));
    std::string error;
    if (!user->m_script.Load(*path, error))
    {
        RecordLoadFailure(error);
        return nullptr;
    }
    LogLine("user script %s: loaded (its Lua state holds %.1f KiB)", path->c_str(), user->m_script.LuaKiB());
    return user;
}

CScriptedUser::CScriptedUser(CORVAPlugin& phone, Script::PhoneInfo info, Script::ScriptOptions options)
    : m_phone(phone), m_script(*this, *this, std::move(info), options)
{
    // The script receives this object twice above, once for its actions and once for its results.
    // When it finishes, the slot's running flag, set in Start, is cleared.
    m_script.OnFinished(
        [this]
        {
            Phone().Script().running.store(0, std::memory_order_relaxed);
            LogLine("user script: finished after %lld iterations; its Lua state holds %.1f KiB",
                    m_script.IterationsStarted(), m_script.LuaKiB());
        });
}

void CScriptedUser::Start()
{
    // Set before the script can start, so that a finish reported from within m_script.Start() is
    // not overwritten with 1.
    Phone().Script().running.store(1, std::memory_order_relaxed);
    // A person starts once the application's first picture is there: a key sent before it would
    // be measured from before the screen existed, and a wait for a change would end on the picture.
    CRFBSession* session = m_phone.GetFrontSession();
    // The wait applies only to an open session that has not changed its frame yet. With no session
    // there is no picture to wait for, and the script starts at once, so it can open an
    // application itself.
    if (session != nullptr && session->GetChangeCount() == 0)
    {
        m_bAwaitingFirstPicture = true;
        m_firstPictureWait.setSingleShot(true);
        QObject::connect(&m_firstPictureWait, &QTimer::timeout, [this] { StartScript(); });
        m_firstPictureWait.start(kFirstPictureWaitMs);
    }
    else
        m_script.Start();
    // Only a tester that runs users makes the event; a host started by hand runs until it ends.
    m_pStopEvent = CNamedEvent::Open(Script::kUsersStopEvent);
    if (!m_pStopEvent)
        return;
    QObject::connect(&m_stopWatch, &QTimer::timeout,
                     [this]
                     {
                         // A wait of 0 only polls, so the UI thread is not blocked; the end of the
                         // run is noticed at the next tick, about kStopWatchMs later at most.
                         if (!m_pStopEvent->Wait(0))
                             return;
                         // Stopping the timer first means the script is told to stop once, not
                         // again at each tick while the event stays set.
                         m_stopWatch.stop();
                         LogLine("user script: the run is over; the iteration in progress is the last");
                         // The tester closes the phone once its graceful stop is over.
                         m_script.Stop(std::chrono::hours(1));
                     });
    m_stopWatch.start(kStopWatchMs);
}

void CScriptedUser::StartScript()
{
    // The first picture and the timeout both lead here; whichever comes second finds the flag
    // cleared and does not start the script again.
    if (!m_bAwaitingFirstPicture)
        return;
    m_bAwaitingFirstPicture = false;
    m_firstPictureWait.stop();
    m_script.Start();
}

void CScriptedUser::OnPicture(std::uint64_t changes, std::chrono::steady_clock::time_point received)
{
    // The same count means the same frame shown again. The test is for inequality, not for growth,
    // so a lower count, as from a newly opened session, is still taken as a change.
    if (changes == m_nChangesSeen)
        return;
    // Stored before the time test below, so a picture dropped as too early stays dropped. With a
    // key sent at 100 ms, change 7 received at 95 ms is ignored, also when shown again later;
    // change 8 received at 130 ms reaches the script.
    m_nChangesSeen = changes;
    // As for key_to_screen (CORVAPlugin::ShowFrame): a wait after a key waits for its answer, not
    // for a picture that was on its way before the key went out.
    if (received < m_lastInput)
        return;
    if (m_bAwaitingFirstPicture)
    {
        // The first picture only starts the script; it is not also reported as a screen change,
        // which would end a wait the script has just begun.
        StartScript();
        return;
    }
    QTimer::singleShot(0, &m_context, [this] { m_script.OnScreenChanged(); });
}

void CScriptedUser::OnServerCommand(std::uint32_t type)
{
    // The name is worked out now and kept by value in the lambda. Because m_context is the
    // receiver, Qt drops the call if this object is destroyed before it runs.
    QTimer::singleShot(0, &m_context, [this, name = CommandName(type)] { m_script.OnServerCommand(name); });
}

std::string CScriptedUser::CommandName(std::uint32_t type)
{
    // Two pairs of types share a name, so a script waiting for "stream1_start" is woken by type 1
    // and by type 16. A type without a name is still usable by its number: 8 becomes "command_8".
    switch (type)
    {
    case 1:
    case 16:
        return "stream1_start";
    case 2:
    case 17:
        return "stream2_start";
    case 3:
        return "stream1_stop";
    case 4:
        return "stream2_stop";
    case 5:
        return "close";
    case 6:
        return "dial";
    case 7:
        return "stream_parameters";
    case 9:
        return "show_screen";
    case 10:
        return "hide_screen";
    case 12:
        return "delayed_start";
    case 13:
        return "cookie";
    case 14:
        return "send_cookies";
    case 15:
        return "failover";
    default:
        return "command_" + std::to_string(type);
    }
}

// ---- What the script does to the phone ----

Script::ActionError CScriptedUser::PressKey(std::string_view name, bool down)
{
    // The name is translated in two stages, to a key symbol and then to a Qt key with its
    // modifiers, and each stage has its own error. All checks come before m_lastInput is set, so a
    // refused key does not cause pictures to be dropped.
    const std::optional<std::uint32_t> symbol = KeySymbolFromName(name);
    if (!symbol)
        return "unknown key name \"" + std::string(name) +
               "\" (key names are X names: Up, Down, Return, KP_5, F1 ...)";
    const auto key = QtKeyForSymbol(*symbol);
    if (!key)
        return "the key \"" + std::string(name) + "\" cannot be typed into the session window";
    CSessionWindow* window = m_phone.m_pSessionWindow.get();
    if (window == nullptr || window->GetWidget() == nullptr || m_phone.GetFrontSession() == nullptr)
        return "no application screen is open for the key \"" + std::string(name) + "\"";
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, key->first, key->second);
    // Taken before sendEvent, which runs the window's handlers before it returns; a stamp taken
    // afterwards could be later than a picture that answers the key.
    m_lastInput = std::chrono::steady_clock::now();
    QCoreApplication::sendEvent(window->GetWidget(), &event);
    return std::nullopt;
}

Script::ActionError CScriptedUser::Click(int x, int y)
{
    CSessionWindow* window = m_phone.m_pSessionWindow.get();
    if (window == nullptr || window->GetWidget() == nullptr || m_phone.GetFrontSession() == nullptr)
        return std::string("no application screen is open for the click");
    // Coordinates are relative to the session window's widget; the global position the event also
    // needs is derived from them.
    const QPointF at(x, y);
    m_lastInput = std::chrono::steady_clock::now();
    // Press and release share the one time stamp. The button state passed along follows Qt's
    // convention: the left button is held during the press and no button remains after the
    // release.
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
    {
        QMouseEvent event(type, at, window->GetWidget()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window->GetWidget(), &event);
    }
    return std::nullopt;
}

Script::ActionError CScriptedUser::HostKey(std::string_view name)
{
    int key = -1;
    // Names are tried first, then plain digits: "volume_up" and "18" both give 18. At most three
    // digits are accepted, which keeps std::stoi within range, so "1000" is reported as unknown,
    // as is "-1".
    if (const auto it = HostKeys().find(name); it != HostKeys().end())
        key = it->second;
    else if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos &&
             name.size() < 4)
        key = std::stoi(std::string(name));
    if (key < 0)
    {
        std::string known;
        // The map is sorted, so the names appear in alphabetical order in the message.
        for (const auto& [keyName, number] : HostKeys())
            known += (known.empty() ? "" : ", ") + keyName;
        return "unknown host key \"" + std::string(name) + "\" (" + known + ", or a key number)";
    }
    // As the host sends them: pressed, then released (the release is what the phone acts on).
    m_phone.OnEvent(kEventKey, key, 1, nullptr, nullptr);
    m_phone.OnEvent(kEventKey, key, 0, nullptr, nullptr);
    return std::nullopt;
}

Script::ActionError CScriptedUser::Dial(std::string_view number)
{
    // The script gets no error from here, whatever becomes of the call.
    m_phone.DialNumber(std::string(number));
    return std::nullopt;
}

Script::ActionError CScriptedUser::OpenIndex(int index)
{
    if (m_phone.GetFrontSession() != nullptr)
        m_phone.CloseApplication(); // a person goes back to the list first
    // The index counts from 0 but scripts count from 1, hence the + 1 in the message. A result of
    // 0 is taken as failure; by then the application that was open has already been closed.
    if (m_phone.OpenApplication(index) == 0)
        return "application " + std::to_string(index + 1) + " could not be opened";
    return std::nullopt;
}

Script::ActionError CScriptedUser::OpenApplication(int position)
{
    if (!m_phone.m_pControlSession)
        return std::string("no application list: the control connection is down");
    const std::size_t count = m_phone.m_pControlSession->GetApplications().size();
    // Positions run from 1 to count, so position 3 opens index 2. The first test is needed for 0,
    // which the second would let through as index -1.
    if (position < 1 || static_cast<std::size_t>(position) > count)
        return "no application at position " + std::to_string(position) + " of " + std::to_string(count);
    return OpenIndex(position - 1);
}

Script::ActionError CScriptedUser::OpenApplication(std::string_view name)
{
    if (!m_phone.m_pControlSession)
        return std::string("no application list: the control connection is down");
    const auto apps = m_phone.m_pControlSession->GetApplications();
    const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    // The name must match exactly, including case, and the first of several equal names wins. Null
    // entries are skipped but still counted, so i stays the index in the controller's list.
    for (std::size_t i = 0; i < apps.size(); ++i)
        if (apps[i] && apps[i]->GetName() == wanted)
            return OpenIndex(static_cast<int>(i));
    return "no application named \"" + std::string(name) + "\" in the list of " + std::to_string(apps.size());
}

Script::ActionError CScriptedUser::BackToList()
{
    if (m_phone.GetFrontSession() == nullptr)
        return std::string("no application is open");
    m_phone.CloseApplication();
    return std::nullopt;
}

const QImage* CScriptedUser::Screen() const
{
    CRFBSession* session = m_phone.GetFrontSession();
    if (session == nullptr)
        return nullptr;
    const std::uint64_t changes = session->GetChangeCount();
    // A session that has not changed its frame yet has no screen to offer, so the caller must
    // expect null even with an application open.
    if (changes == 0)
        return nullptr;
    // The image is made again only when the change count has moved, so repeated looks at one frame
    // cost one conversion. m_nScreenOf starts at UINT64_MAX so that the first look makes an image.
    // The pointer returned refers to m_screen, whose content a later call may replace.
    if (changes != m_nScreenOf)
    {
        m_screen = m_phone.ScreenImage();
        m_nScreenOf = changes;
    }
    return m_screen.isNull() ? nullptr : &m_screen;
}

void CScriptedUser::Log(std::string_view line)
{
    // A string_view need not end in a zero byte, so its length is passed as the precision.
    LogLine("user script: %.*s", static_cast<int>(line.size()), line.data());
}

// ---- What is recorded ----

int CScriptedUser::StepIndex(std::string_view name)
{
    return Results::ScriptSlotWriter::StepIndex(Phone().Script(), name);
}

void CScriptedUser::StepStarted(int step)
{
    // Stored plus one so that 0 can mean that no step is running: step 0 is stored as 1.
    Phone().Script().currentStepPlusOne.store(step + 1, std::memory_order_relaxed);
}

void CScriptedUser::StepEnded(int step, std::int64_t elapsedUs, const Script::Failure* failure)
{
    Results::ScriptSlot& slot = Phone().Script();
    slot.currentStepPlusOne.store(0, std::memory_order_relaxed);
    Results::StepHistogram& histogram = slot.steps[step];
    if (failure)
    {
        // Separate load and store are enough because the UI thread is the one writer here; with a
        // second writer, increments could be lost.
        histogram.failed.store(histogram.failed.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
        // Each step has its own phase code, counted up from the first: step 2 is recorded as
        // kFirstStepPhaseCode + 2. The sum has to fit in eight bits. A failed step adds no time to
        // the histogram.
        Phone().FailScript(static_cast<std::uint8_t>(Results::kFirstStepPhaseCode + step), CauseOf(*failure),
                           failure->message);
        return;
    }
    // A negative duration becomes 0; cast directly to unsigned, -1 would turn into an enormous
    // time.
    Results::ScriptSlotWriter::Record(histogram,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsedUs)));
}

void CScriptedUser::Checked(std::string_view name, bool passed)
{
    Results::ScriptSlot& slot = Phone().Script();
    const int index = Results::ScriptSlotWriter::CheckIndex(slot, name);
    // A negative index means there is no room for another name. The warning is logged once, while
    // checks with names already known go on being counted.
    if (index < 0)
    {
        if (!m_bWarnedChecks)
            LogLine("user script: more than %d check names; the others are not counted", Results::kMaxChecks);
        m_bWarnedChecks = true;
        return;
    }
    auto& counter = passed ? slot.checkPassed[index] : slot.checkFailed[index];
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void CScriptedUser::IterationEnded(std::int64_t elapsedUs, const Script::Failure* failure, bool recorded)
{
    Results::ScriptSlot& slot = Phone().Script();
    // Cleared here too, so no step is shown as running between iterations.
    slot.currentStepPlusOne.store(0, std::memory_order_relaxed);
    if (failure)
    {
        // A failed iteration is counted but its time is left out of the iteration histogram. The
        // recorded flag keeps a failure that is already in the results, such as one booked by
        // StepEnded, from being entered a second time under the iteration phase.
        slot.iterationsFailed.store(slot.iterationsFailed.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
        if (!recorded)
            Phone().FailScript(Results::kIterationPhaseCode, CauseOf(*failure), failure->message);
    }
    else
        Results::ScriptSlotWriter::Record(slot.iteration,
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsedUs)));
    // Last: a reader that sees the iteration sees what it recorded.
    slot.iterations.store(slot.iterations.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
} // namespace ORVA
