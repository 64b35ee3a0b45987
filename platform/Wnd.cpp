#include "platform/Wnd.h"

#include "platform/Log.h"
#include "platform/Sync.h"
#include "platform/internal/SentQueue.h"
#include "platform/internal/TsanAnnotations.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
// As on Windows, a shorter interval is raised to this (a 0 ms Qt timer would spin the event loop).
constexpr UINT kMinTimerMs = 10;

// The event type that carries a posted message to a window's bridge.
const QEvent::Type kPostedMessageEvent = static_cast<QEvent::Type>(QEvent::User + 0x0400);

class CPostedMessage : public QEvent
{
public:
    CPostedMessage(UINT message, WPARAM wParam, LPARAM lParam, bool coalesced = false)
        : QEvent(kPostedMessageEvent), m_message(message), m_wParam(wParam), m_lParam(lParam),
          m_bCoalesced(coalesced)
    {
    }
    UINT m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
    bool m_bCoalesced; // posted by PostMessageCoalesced: its window's mark goes when it is handled
};

// One message sent from another thread, waiting for its owner thread.
struct SentMessage
{
    HWND hWnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;     // written by the owner thread before `done` is set
    CEvent* done = nullptr; // the sender's: it waits until this is set, so the event outlives its use
};

// The events a thread waits on in SendMessage, made once and reused: one per nesting level, as a
// message served during the wait may send again.
thread_local std::vector<std::unique_ptr<CEvent>> t_sendEvents;

// The sent-message queue of one thread. Senders keep it alive while they wait, so it outlives the
// thread when it must: a thread that ends answers everything still queued with 0.
struct ThreadQueue
{
    std::mutex mutex;
    std::deque<std::shared_ptr<SentMessage>> pending; // guarded by mutex
    bool closed = false;                              // guarded by mutex; the thread has ended
    int fd = -1;                                      // eventfd: readable while something may be pending
    std::atomic<std::uint32_t> sequence{0};           // futex word: changes with every message queued
    std::thread::id thread = std::this_thread::get_id();
    int windows = 0;                           // owner thread only: windows of this thread
    std::unique_ptr<QSocketNotifier> notifier; // owner thread only: serves the queue from Qt's loop

    ThreadQueue()
    {
        fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            LogLine("window: eventfd failed: %s", std::strerror(errno));
    }
    ~ThreadQueue()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Caller holds `mutex`. Wakes the owner in a poll (the eventfd) or in a futex wait (the word).
    void Signal()
    {
        const std::uint64_t one = 1;
        if (fd >= 0)
        {
            while (::write(fd, &one, sizeof one) < 0 && errno == EINTR)
            {
            }
        }
        sequence.fetch_add(1);
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
    }

    void Drain()
    {
        std::uint64_t value = 0;
        if (fd >= 0)
        {
            while (::read(fd, &value, sizeof value) < 0 && errno == EINTR)
            {
            }
        }
    }

    // Answers every queued message for `hWnd` (all when null) with 0.
    void Discard(HWND hWnd)
    {
        std::deque<std::shared_ptr<SentMessage>> dropped;
        {
            std::lock_guard lock(mutex);
            for (auto it = pending.begin(); it != pending.end();)
            {
                if (hWnd == nullptr || (*it)->hWnd == hWnd)
                {
                    dropped.push_back(std::move(*it));
                    it = pending.erase(it);
                }
                else
                    ++it;
            }
            if (pending.empty())
                Drain(); // nothing left to serve: a waiting owner need not wake
        }
        for (auto& m : dropped)
        {
            m->result = 0;
            m->done->SetEvent();
        }
    }
};

// The calling thread's queue, made when it creates its first window and closed when the thread ends.
struct ThreadQueueHolder
{
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadQueueHolder()
    {
        if (!queue)
            return;
        {
            std::lock_guard lock(queue->mutex);
            queue->closed = true;
        }
        queue->Discard(nullptr);
        // The notifier belongs to this thread's event dispatcher, which may already be gone at exit.
        (void)queue->notifier.release();
    }
};
thread_local ThreadQueueHolder t_queue;

ThreadQueue& CurrentQueue()
{
    if (!t_queue.queue)
        t_queue.queue = std::make_shared<ThreadQueue>();
    return *t_queue.queue;
}

std::mutex g_classMutex;
std::set<std::string, std::less<>> g_classes; // guarded by g_classMutex
} // namespace

// The process-wide table of live windows. Handle lookup and everything done with what it finds
// (posting, queueing a sent message) happen under `mutex`, and a window leaves the table under it before
// its bridge dies, so nothing ever reaches a destroyed window.
struct WndRegistry
{
    struct Entry
    {
        CWnd* pWnd;
        QObject* bridge;
        std::shared_ptr<ThreadQueue> queue;
        std::vector<UINT> coalesced = {}; // posted by PostMessageCoalesced and not yet handled
    };
    static WndRegistry& Instance()
    {
        static WndRegistry* registry = new WndRegistry; // never destroyed: windows may outlive main
        return *registry;
    }

    std::mutex mutex;
    std::map<std::uintptr_t, Entry> windows; // guarded by mutex
    std::uintptr_t nextHandle = 0;           // guarded by mutex; handles are never reused

    static HWND ToHandle(std::uintptr_t id) { return reinterpret_cast<HWND>(id); }
    static std::uintptr_t ToId(HWND hWnd) { return reinterpret_cast<std::uintptr_t>(hWnd); }
};

// The Qt side of a window: receives posted messages and timers on the owner thread.
struct CWnd::Bridge : public QObject
{
    explicit Bridge(CWnd* pWnd) : m_pWnd(pWnd) {}

    bool event(QEvent* e) override
    {
        // Pairs with the release in PostMessage, before the event is read at all.
        platform::internal::TsanAcquire(e);
        if (e->type() == kPostedMessageEvent)
        {
            auto* posted = static_cast<CPostedMessage*>(e);
            CWnd* pWnd = m_pWnd.load();
            if (posted->m_bCoalesced && pWnd != nullptr)
                ForgetCoalesced(pWnd->GetSafeHwnd(), posted->m_message);
            if (pWnd != nullptr)
                pWnd->WindowProc(posted->m_message, posted->m_wParam, posted->m_lParam);
            return true;
        }
        return QObject::event(e);
    }

    void timerEvent(QTimerEvent* e) override
    {
        UINT_PTR id = 0;
        {
            std::lock_guard lock(m_timerMutex);
            auto it = m_byQtId.find(e->timerId());
            if (it == m_byQtId.end())
                return;
            id = it->second;
        }
        if (CWnd* pWnd = m_pWnd.load())
            pWnd->WindowProc(WM_TIMER, id, 0);
    }

    // Before the handler runs: a post from now on is a new message.
    static void ForgetCoalesced(HWND hWnd, UINT message);

    std::atomic<CWnd*> m_pWnd; // null once the window is destroyed from another thread
    mutable std::mutex m_timerMutex;
    std::map<UINT_PTR, int> m_byId;   // guarded by m_timerMutex: caller id -> Qt timer id
    std::map<int, UINT_PTR> m_byQtId; // guarded by m_timerMutex
};

void CWnd::Bridge::ForgetCoalesced(HWND hWnd, UINT message)
{
    auto& registry = WndRegistry::Instance();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(WndRegistry::ToId(hWnd));
    if (it != registry.windows.end())
        std::erase(it->second.coalesced, message);
}

namespace
{
// The thread that owns `bridge` is the caller's.
bool OnOwnerThread(const QObject* bridge)
{
    return bridge != nullptr && bridge->thread() == QThread::currentThread();
}

void AddWindowToThread(ThreadQueue& queue)
{
    if (++queue.windows == 1 && !queue.notifier && queue.fd >= 0 && QAbstractEventDispatcher::instance())
    {
        queue.notifier = std::make_unique<QSocketNotifier>(queue.fd, QSocketNotifier::Read);
        QObject::connect(queue.notifier.get(), &QSocketNotifier::activated, [] { ServeSentMessages(); });
    }
}

void RemoveWindowFromThread(ThreadQueue& queue)
{
    if (queue.windows > 0 && --queue.windows == 0)
        queue.notifier.reset();
}
} // namespace

namespace platform::detail
{
int SentQueueFdOfCurrentThread()
{
    const auto& queue = t_queue.queue;
    if (!queue || queue->windows == 0)
        return -1;
    return queue->fd;
}

std::atomic<std::uint32_t>* SentQueueWordOfCurrentThread()
{
    const auto& queue = t_queue.queue;
    if (!queue || queue->windows == 0)
        return nullptr;
    return &queue->sequence;
}
} // namespace platform::detail

// ---------------------------------------------------------------------------------------------------

bool RegisterWindowClass(std::string_view className)
{
    if (className.empty())
        return false;
    std::lock_guard lock(g_classMutex);
    g_classes.emplace(className);
    return true;
}

bool IsWindowClassRegistered(std::string_view className)
{
    std::lock_guard lock(g_classMutex);
    return g_classes.find(className) != g_classes.end();
}

CWnd::CWnd() = default;

CWnd::~CWnd()
{
    DestroyWindow();
}

bool CWnd::CreateMessageWindow(std::string_view className)
{
    if (m_hWnd != nullptr)
        return false;
    if (!IsWindowClassRegistered(className))
    {
        LogLine("window: class \"%.*s\" is not registered", static_cast<int>(className.size()),
                className.data());
        return false;
    }
    ThreadQueue& queue = CurrentQueue();
    m_bridge = std::make_unique<Bridge>(this);
    auto& registry = WndRegistry::Instance();
    {
        std::lock_guard lock(registry.mutex);
        const std::uintptr_t id = ++registry.nextHandle;
        m_hWnd = WndRegistry::ToHandle(id);
        registry.windows.emplace(id, WndRegistry::Entry{this, m_bridge.get(), t_queue.queue});
    }
    AddWindowToThread(queue);
    return true;
}

bool CWnd::AttachWidget(QWidget* widget)
{
    if (widget == nullptr || m_hWnd != nullptr)
        return false;
    if (widget->thread() != QThread::currentThread())
    {
        LogLine("window: a widget is attached on its own thread only");
        return false;
    }
    m_pWidget = widget;
    ThreadQueue& queue = CurrentQueue();
    m_bridge = std::make_unique<Bridge>(this);
    auto& registry = WndRegistry::Instance();
    {
        std::lock_guard lock(registry.mutex);
        const std::uintptr_t id = ++registry.nextHandle;
        m_hWnd = WndRegistry::ToHandle(id);
        registry.windows.emplace(id, WndRegistry::Entry{this, m_bridge.get(), t_queue.queue});
    }
    AddWindowToThread(queue);
    return true;
}

void CWnd::DestroyWindow()
{
    if (m_hWnd == nullptr)
        return;
    const HWND hWnd = m_hWnd;
    std::shared_ptr<ThreadQueue> queue;
    auto& registry = WndRegistry::Instance();
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.windows.find(WndRegistry::ToId(hWnd));
        if (it != registry.windows.end())
        {
            queue = it->second.queue;
            registry.windows.erase(it);
        }
        if (m_bridge)
            m_bridge->m_pWnd = nullptr;
    }
    m_hWnd = nullptr;
    m_pWidget = nullptr;
    // Senders waiting for this window get 0 now rather than never.
    if (queue)
        queue->Discard(hWnd);

    if (m_bridge)
    {
        bool ownerEnded = false;
        if (queue)
        {
            std::lock_guard lock(queue->mutex);
            ownerEnded = queue->closed;
        }
        if (OnOwnerThread(m_bridge.get()) || ownerEnded || QCoreApplication::instance() == nullptr)
            m_bridge.reset(); // its timers and posted messages go with it
        else
            m_bridge.release()->deleteLater(); // a QObject with timers dies on its own thread
    }
    if (queue && queue->thread == std::this_thread::get_id())
        RemoveWindowFromThread(*queue);
    else if (queue)
        LogLine("window: destroyed from another thread than its owner");
}

bool CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse)
{
    if (m_hWnd == nullptr || !m_bridge)
        return 0;
    if (!OnOwnerThread(m_bridge.get()))
    {
        LogLine("window: SetTimer(%lu) called off the owner thread; ignored", static_cast<unsigned long>(id));
        return 0;
    }
    KillTimer(id);
    const UINT interval = std::clamp<UINT>(elapse, kMinTimerMs, INT32_MAX);
    // Precise: a tick never comes before its interval, as with Windows timers (a coarse Qt timer may
    // fire up to 5 % early).
    const int qtId = m_bridge->startTimer(static_cast<int>(interval), Qt::PreciseTimer);
    if (qtId == 0)
        return 0;
    std::lock_guard lock(m_bridge->m_timerMutex);
    m_bridge->m_byId[id] = qtId;
    m_bridge->m_byQtId[qtId] = id;
    return id;
}

bool CWnd::KillTimer(UINT_PTR id)
{
    if (!m_bridge || !OnOwnerThread(m_bridge.get()))
        return false;
    int qtId = 0;
    {
        std::lock_guard lock(m_bridge->m_timerMutex);
        auto it = m_bridge->m_byId.find(id);
        if (it == m_bridge->m_byId.end())
            return false;
        qtId = it->second;
        m_bridge->m_byId.erase(it);
        m_bridge->m_byQtId.erase(qtId);
    }
    m_bridge->killTimer(qtId);
    return true;
}

bool CWnd::IsTimerRunning(UINT_PTR id) const
{
    if (!m_bridge)
        return false;
    std::lock_guard lock(m_bridge->m_timerMutex);
    return m_bridge->m_byId.count(id) != 0;
}

void CWnd::OnMessage(UINT message, Handler handler)
{
    if (handler)
        m_handlers[message] = std::move(handler);
    else
        m_handlers.erase(message);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    auto it = m_handlers.find(message);
    if (it != m_handlers.end())
    {
        // A copy: the handler may replace itself or destroy the window.
        Handler handler = it->second;
        return handler(wParam, lParam);
    }
    if (message == WM_TIMER)
        OnTimer(static_cast<UINT_PTR>(wParam));
    return 0;
}

// ---------------------------------------------------------------------------------------------------

namespace
{
bool Post(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, bool coalesced)
{
    if (hWnd == nullptr || QCoreApplication::instance() == nullptr)
        return false;
    auto& registry = WndRegistry::Instance();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(WndRegistry::ToId(hWnd));
    if (it == registry.windows.end())
        return false;
    if (coalesced)
    {
        std::vector<UINT>& waiting = it->second.coalesced;
        if (std::ranges::find(waiting, message) != waiting.end())
            return true; // the one still waiting stands for this one too
        waiting.push_back(message);
    }
    auto* posted = new CPostedMessage(message, wParam, lParam, coalesced);
    // Qt's event queue hands the message over under locks ThreadSanitizer cannot see (futexes in an
    // uninstrumented library): what the poster wrote before posting is visible to the handler.
    platform::internal::TsanRelease(posted);
    QCoreApplication::postEvent(it->second.bridge, posted);
    return true;
}
} // namespace

bool PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return Post(hWnd, message, wParam, lParam, false);
}

bool PostMessageCoalesced(HWND hWnd, UINT message)
{
    return Post(hWnd, message, 0, 0, true);
}

LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr)
        return 0;
    auto& registry = WndRegistry::Instance();
    auto sent = std::make_shared<SentMessage>();
    if (t_sendEvents.empty())
        t_sendEvents.push_back(std::make_unique<CEvent>(true, false));
    std::unique_ptr<CEvent> done = std::move(t_sendEvents.back());
    t_sendEvents.pop_back();
    // Back to the thread's pool however this ends, unsignalled for the next send.
    struct GiveBack
    {
        std::unique_ptr<CEvent>& event;
        ~GiveBack()
        {
            event->ResetEvent();
            t_sendEvents.push_back(std::move(event));
        }
    } giveBack{done};
    sent->done = done.get();
    sent->hWnd = hWnd;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    CWnd* direct = nullptr;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.windows.find(WndRegistry::ToId(hWnd));
        if (it == registry.windows.end())
            return 0;
        ThreadQueue& queue = *it->second.queue;
        if (queue.thread == std::this_thread::get_id())
            direct = it->second.pWnd;
        else
        {
            std::lock_guard queueLock(queue.mutex);
            if (queue.closed)
                return 0;
            queue.pending.push_back(sent);
            queue.Signal();
        }
    }
    if (direct != nullptr)
        return direct->WindowProc(message, wParam, lParam);
    // Waits serving this thread's own sent queue, so two threads sending to each other do not deadlock.
    sent->done->Wait(INFINITE);
    return sent->result;
}

bool IsWindow(HWND hWnd)
{
    if (hWnd == nullptr)
        return false;
    auto& registry = WndRegistry::Instance();
    std::lock_guard lock(registry.mutex);
    return registry.windows.count(WndRegistry::ToId(hWnd)) != 0;
}

CWnd* FromHandle(HWND hWnd)
{
    if (hWnd == nullptr)
        return nullptr;
    auto& registry = WndRegistry::Instance();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(WndRegistry::ToId(hWnd));
    return it == registry.windows.end() ? nullptr : it->second.pWnd;
}

void ServeSentMessages()
{
    const auto queue = t_queue.queue;
    if (!queue)
        return;
    queue->Drain();
    auto& registry = WndRegistry::Instance();
    for (;;)
    {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard lock(queue->mutex);
            if (queue->pending.empty())
                return;
            sent = std::move(queue->pending.front());
            queue->pending.pop_front();
        }
        CWnd* pWnd = nullptr;
        {
            std::lock_guard lock(registry.mutex);
            auto it = registry.windows.find(WndRegistry::ToId(sent->hWnd));
            if (it != registry.windows.end())
                pWnd = it->second.pWnd;
        }
        sent->result = pWnd != nullptr ? pWnd->WindowProc(sent->message, sent->wParam, sent->lParam) : 0;
        sent->done->SetEvent();
    }
}
