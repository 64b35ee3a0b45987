#pragma once
// Locks and events: CCriticalSection / CSingleLock (re-entrant, as the locking design of the plug-in
// requires), CEvent (automatic or manual reset, timed waits) and CNamedEvent (shared by the processes
// of the current user).
#include "platform/Types.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// How a wait that also ends on the process's stop request (platform/StopSignal.h) ended.
enum class WaitResult
{
    Signalled,
    TimedOut,
    Stopped
};

class CCriticalSection
{
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    bool TryLock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Scoped lock on a CCriticalSection; unlocks on destruction if still held.
class CSingleLock
{
public:
    explicit CSingleLock(CCriticalSection& cs, bool lockNow = true);
    ~CSingleLock();
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

    void Lock();
    void Unlock();
    bool IsLocked() const { return m_bLocked; }

private:
    CCriticalSection& m_cs;
    bool m_bLocked = false;
};

// An in-process event. Wait() on a thread that owns windows (see Wnd.h) goes on serving the messages
// that other threads send to those windows, so a worker blocked in SendMessage never deadlocks with a
// UI thread that waits for the worker.
class CEvent
{
public:
    explicit CEvent(bool manualReset = false, bool initialState = false);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // True when the event was signalled within `milliseconds` (INFINITE waits for ever). An
    // automatic-reset event is consumed by the one waiter it releases.
    bool Wait(DWORD milliseconds = INFINITE);
    // As Wait, and ends also when the process is asked to stop (a signalled event still wins).
    WaitResult WaitUnlessStopped(DWORD milliseconds = INFINITE);
    bool IsManualReset() const { return m_bManualReset; }

private:
    WaitResult WaitFor(DWORD milliseconds, bool endsOnStop);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    const bool m_bManualReset;
};

// An event shared by the processes of the current user, found by name. The creator's reset mode
// applies to everyone who opens it. A process that dies while holding it never leaves it unusable,
// and an event whose every holder has died no longer exists. Only the user's own processes can open
// it (a POSIX shared-memory object of mode 0600). Any thread; Wait on a thread that owns windows
// serves their sent messages as they arrive, without waking otherwise.
class CNamedEvent
{
public:
    ~CNamedEvent();
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;

    // Creates the event, or opens it when a live holder already has it (then *alreadyExists is set and
    // the existing reset mode and state stay). Null on failure.
    static std::unique_ptr<CNamedEvent> Create(std::string_view name, bool manualReset, bool initialState,
                                               bool* alreadyExists = nullptr);
    // Opens an existing event; null when no live holder has it.
    static std::unique_ptr<CNamedEvent> Open(std::string_view name);

    void SetEvent();
    void ResetEvent();
    bool Wait(DWORD milliseconds = INFINITE);
    // As Wait, and ends also when the process is asked to stop (a signalled event still wins).
    WaitResult WaitUnlessStopped(DWORD milliseconds = INFINITE);
    bool IsManualReset() const;

private:
    WaitResult WaitFor(DWORD milliseconds, bool endsOnStop);

    struct Impl;
    explicit CNamedEvent(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};
