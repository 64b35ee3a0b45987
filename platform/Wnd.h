#pragma once
// CWnd: a message target living on the thread that created it (the hidden windows that receive the
// plug-in's and the tester's messages, and the windows of dialogs). Posted messages arrive in order from any
// thread; SendMessage from another thread blocks until the owner thread has handled the message. Sent
// messages travel in a queue of their own that the owner thread serves from its event loop and inside every
// CEvent wait it makes. Timers carry the caller's identifiers.
//
// Threads: create, attach, destroy, timers, OnMessage and FromHandle on the owner thread; PostMessage,
// SendMessage and IsWindow from any thread. A SendMessage whose window dies before it is handled (or
// whose owner thread ends) returns 0 and never hangs.
#include "platform/Types.h"

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

class QWidget;

class CWnd
{
public:
    using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

    CWnd();
    virtual ~CWnd(); // destroys the window if it still exists
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // A window that is never shown, owned by the calling thread. The class must have been registered
    // with RegisterWindowClass; false when it was not.
    bool CreateMessageWindow(std::string_view className);
    // Makes `widget` this window: messages, timers and the handle then belong to the widget's thread,
    // and geometry calls act on the widget. The widget is not owned.
    bool AttachWidget(QWidget* widget);
    QWidget* GetWidget() const { return m_pWidget; }
    // Ends the window: timers stop, messages still queued for it are discarded, its handle dies.
    void DestroyWindow();

    HWND GetSafeHwnd() const { return m_hWnd; }
    bool IsWindow() const { return m_hWnd != nullptr; }

    bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Starts (or restarts) timer `id`; WM_TIMER with wParam = id arrives every `elapse` ms (at least 10,
    // as on Windows). Returns id, or 0 without a window or off the owner thread.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse);
    bool KillTimer(UINT_PTR id);
    bool IsTimerRunning(UINT_PTR id) const;

    // Handlers by message, looked up by the default WindowProc.
    void OnMessage(UINT message, Handler handler);

    // Called on the owner thread for every message. The default looks up the handlers registered with
    // OnMessage, then turns WM_TIMER into OnTimer; anything else answers 0.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    virtual void OnTimer(UINT_PTR id) {}

private:
    friend struct WndRegistry;
    struct Bridge;
    HWND m_hWnd = nullptr;
    QWidget* m_pWidget = nullptr;
    std::unique_ptr<Bridge> m_bridge;
    std::unordered_map<UINT, Handler> m_handlers;
};

// Handle-based forms; a dead or null handle makes them do nothing (false, or 0).
bool PostMessage(HWND hWnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// Posts `message` (no parameters) unless one posted this way is still waiting for the window: a
// notice that something changed, however often it happens before the window looks.
bool PostMessageCoalesced(HWND hWnd, UINT message);
LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
bool IsWindow(HWND hWnd);
CWnd* FromHandle(HWND hWnd); // owner thread only

// Window classes are names registered once per process.
bool RegisterWindowClass(std::string_view className);
bool IsWindowClassRegistered(std::string_view className);

// Serves the messages that other threads have sent to windows of the calling thread. Called by the
// event loop and by waits; callable by any code that blocks the owner thread in another way.
void ServeSentMessages();
