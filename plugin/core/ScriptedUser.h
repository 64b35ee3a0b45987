#pragma once
// The phone's user when its host was given a script (`orva --script FILE.lua`): the script's keys and
// clicks go through the session window's own input path, as a person's would; it opens applications,
// dials and presses the host's keys through the controller; its waits see every picture that changes
// the screen and every server command; and what it does is recorded in the phone's results (steps,
// checks, iterations, failures by cause).
//
// The host tells the plug-in through the environment: kScriptVariable names the script, and the
// others its iterations and its per-phone data (HostInterface.h).
//
// Threads: UI thread only. Screen changes and server commands are handed to the script from the
// event loop, never inside the controller's own callbacks, so a script that closes the application
// never pulls the session from under the code that told it.
#include "common/script/UserScript.h"
#include "plugin/core/HostInterface.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class CNamedEvent;

namespace ORVA
{
class CORVAPlugin;

class CScriptedUser final : public Script::IScriptPhone, public Script::IScriptResults
{
public:
    // Null when the environment names no script. A script or data file that does not load is logged
    // and recorded as a script_error failure, and null is returned: the phone runs without a user.
    static std::unique_ptr<CScriptedUser> FromEnvironment(CORVAPlugin& phone);
    // Before the phone's first request: the user, password and hwid columns of the phone's data row
    // become its identity (the others are the script's).
    static void TakeIdentityFromData();
    ~CScriptedUser() override;

    void Start();
    // The phone showed a picture; `changes` is the session's count of updates that changed its
    // frame, `received` when the last of them came.
    void OnPicture(std::uint64_t changes, std::chrono::steady_clock::time_point received);
    // A server command of this type was carried out.
    void OnServerCommand(std::uint32_t type);

    // Script::IScriptPhone
    Script::ActionError PressKey(std::string_view name, bool down) override;
    Script::ActionError Click(int x, int y) override;
    Script::ActionError HostKey(std::string_view name) override;
    Script::ActionError Dial(std::string_view number) override;
    Script::ActionError OpenApplication(int position) override;
    Script::ActionError OpenApplication(std::string_view name) override;
    Script::ActionError BackToList() override;
    const QImage* Screen() const override;
    void Log(std::string_view line) override;

    // Script::IScriptResults
    int StepIndex(std::string_view name) override;
    void StepStarted(int step) override;
    void StepEnded(int step, std::int64_t elapsedUs, const Script::Failure* failure) override;
    void Checked(std::string_view name, bool passed) override;
    void IterationEnded(std::int64_t elapsedUs, const Script::Failure* failure, bool recorded) override;

    // The server command's name as scripts wait for it ("dial", "stream1_start" ...).
    static std::string CommandName(std::uint32_t type);
    // How often the user looks whether the tester has ended the run.
    static constexpr int kStopWatchMs = 500;
    // The longest the script waits for the application's first picture before it starts anyway.
    static constexpr int kFirstPictureWaitMs = 10000;

private:
    CScriptedUser(CORVAPlugin& phone, Script::PhoneInfo info, Script::ScriptOptions options);
    Script::ActionError OpenIndex(int index);
    // The script's first iteration starts: the first picture came, or its wait ended.
    void StartScript();

    CORVAPlugin& m_phone;
    Script::CUserScript m_script;
    QObject m_context; // queued deliveries to the script end with this object
    // The tester's end of the run: set, the user finishes its iteration and starts no other.
    std::unique_ptr<CNamedEvent> m_pStopEvent;
    QTimer m_stopWatch;
    QTimer m_firstPictureWait;
    bool m_bAwaitingFirstPicture = false;
    mutable QImage m_screen;
    mutable std::uint64_t m_nScreenOf = UINT64_MAX; // the change count m_screen was made at
    std::uint64_t m_nChangesSeen = 0;
    // When the script's last key or click went out: a picture received before it is no answer.
    std::chrono::steady_clock::time_point m_lastInput{};
    bool m_bWarnedChecks = false;
};
} // namespace ORVA
