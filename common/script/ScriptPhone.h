#pragma once
// What a user script acts on and where what it does is recorded. The phone (the plug-in's controller)
// implements IScriptPhone; the phone's recorder implements IScriptResults. Both are called on the UI
// thread only, from inside CUserScript.
#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ORVA::Script
{
// Why a step or an iteration failed: a cause of the run's vocabulary ("screen_timeout",
// "command_timeout", "script_error") and the text a person reads.
struct Failure
{
    std::string cause;
    std::string message;
};

// An action the phone refused: the text the script's error carries.
using ActionError = std::optional<std::string>;

class IScriptPhone
{
public:
    virtual ~IScriptPhone() = default;
    // A key by its key-symbol name ("Down", "Return", "KP_5", "F1"), pressed or released through the
    // session window's own input path, as a person's key would be.
    virtual ActionError PressKey(std::string_view name, bool down) = 0;
    // A click (press and release) at framebuffer coordinates, through the same path.
    virtual ActionError Click(int x, int y) = 0;
    // One of the host's keys, by name ("VolumeUp", "Stream" ...), as the host sends it.
    virtual ActionError HostKey(std::string_view name) = 0;
    virtual ActionError Dial(std::string_view number) = 0;
    // Opens an application by its position in the list (from 1) or by its name.
    virtual ActionError OpenApplication(int position) = 0;
    virtual ActionError OpenApplication(std::string_view name) = 0;
    // Closes the application's screen: the phone shows its list again.
    virtual ActionError BackToList() = 0;
    // The picture the phone shows now; null while there is none.
    virtual const QImage* Screen() const = 0;
    // One line of the phone's log.
    virtual void Log(std::string_view line) = 0;
};

class IScriptResults
{
public:
    virtual ~IScriptResults() = default;
    // The index of a step's phase (from 0); -1 when no further step name fits in the results.
    virtual int StepIndex(std::string_view name) = 0;
    virtual void StepStarted(int step) = 0;
    // A step ended after `elapsedUs` of its own time (think time left out); a failure when it failed.
    virtual void StepEnded(int step, std::int64_t elapsedUs, const Failure* failure) = 0;
    virtual void Checked(std::string_view name, bool passed) = 0;
    // An iteration ended after `elapsedUs` (think time included); `failure` when it ended on a
    // failure, `recorded` when that failure was already recorded as its step's.
    virtual void IterationEnded(std::int64_t elapsedUs, const Failure* failure, bool recorded) = 0;
};
} // namespace ORVA::Script
