#include "platform/Sync.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SharedMemory.h"
#include "platform/StopSignal.h"
#include "platform/Wnd.h"
#include "platform/internal/SentQueue.h"
#include "platform/internal/StopWord.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <vector>

// ---------------------------------------------------------------------------------------------------
// CSingleLock

CSingleLock::CSingleLock(CCriticalSection& cs, bool lockNow) : m_cs(cs)
{
    if (lockNow)
        Lock();
}

CSingleLock::~CSingleLock()
{
    if (m_bLocked)
        Unlock();
}

void CSingleLock::Lock()
{
    if (m_bLocked)
        return;
    m_cs.Lock();
    m_bLocked = true;
}

void CSingleLock::Unlock()
{
    if (!m_bLocked)
        return;
    m_cs.Unlock();
    m_bLocked = false;
}

// ---------------------------------------------------------------------------------------------------
// CEvent

namespace
{
// Milliseconds left until `deadline` for poll(): -1 for ever, never negative otherwise.
int PollTimeout(bool forever, std::uint64_t deadline)
{
    if (forever)
        return -1;
    const std::uint64_t now = GetTickCount64();
    if (now >= deadline)
        return 0;
    return static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX));
}

void DrainEventFd(int fd)
{
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR)
    {
    }
}
} // namespace

struct CEvent::Impl
{
    std::mutex mutex;
    bool signalled = false; // guarded by mutex; the eventfd is readable exactly while it is set
    int fd = -1;
};

CEvent::CEvent(bool manualReset, bool initialState)
    : m_impl(std::make_unique<Impl>()), m_bManualReset(manualReset)
{
    m_impl->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_impl->fd < 0)
        LogLine("event: eventfd failed: %s", std::strerror(errno));
    if (initialState)
        SetEvent();
}

CEvent::~CEvent()
{
    if (m_impl->fd >= 0)
        ::close(m_impl->fd);
}

void CEvent::SetEvent()
{
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->signalled)
        return;
    m_impl->signalled = true;
    const std::uint64_t one = 1;
    if (m_impl->fd >= 0)
    {
        while (::write(m_impl->fd, &one, sizeof one) < 0 && errno == EINTR)
        {
        }
    }
}

void CEvent::ResetEvent()
{
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->signalled)
        return;
    m_impl->signalled = false;
    if (m_impl->fd >= 0)
        DrainEventFd(m_impl->fd);
}

bool CEvent::Wait(DWORD milliseconds)
{
    return WaitFor(milliseconds, false) == WaitResult::Signalled;
}

WaitResult CEvent::WaitUnlessStopped(DWORD milliseconds)
{
    return WaitFor(milliseconds, true);
}

WaitResult CEvent::WaitFor(DWORD milliseconds, bool endsOnStop)
{
    const bool forever = milliseconds == INFINITE;
    const std::uint64_t deadline = forever ? 0 : GetTickCount64() + milliseconds;
    for (;;)
    {
        {
            std::lock_guard lock(m_impl->mutex);
            if (m_impl->signalled)
            {
                if (!m_bManualReset)
                {
                    // Consumed by this waiter: the others see it unsignalled and wait on.
                    m_impl->signalled = false;
                    DrainEventFd(m_impl->fd);
                }
                return WaitResult::Signalled;
            }
        }
        if (endsOnStop && platform::IsStopRequested())
            return WaitResult::Stopped;
        const int timeout = PollTimeout(forever, deadline);
        if (!forever && timeout == 0)
            return WaitResult::TimedOut;
        if (m_impl->fd < 0)
            return WaitResult::TimedOut;

        pollfd fds[3] = {{m_impl->fd, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        const int sentFd = platform::detail::SentQueueFdOfCurrentThread();
        const nfds_t sentAt = count;
        if (sentFd >= 0)
            fds[count++].fd = sentFd;
        if (endsOnStop && platform::StopSignalFd() >= 0)
            fds[count++].fd = platform::StopSignalFd();
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR)
        {
            LogLine("event: poll failed: %s", std::strerror(errno));
            return WaitResult::TimedOut;
        }
        if (sentFd >= 0 && (fds[sentAt].revents & POLLIN))
            ServeSentMessages();
    }
}

// ---------------------------------------------------------------------------------------------------
// CNamedEvent
//
// The event is a small POSIX shared-memory object named after the user and the event. Its state word is
// waited on and woken with a futex, so setting a manual-reset event releases every waiting process at
// once. Liveness: every holder keeps a shared flock on the object; whoever can take it exclusively knows
// that no live holder exists. Create and open are serialised by an exclusive flock on one guard object
// per user, so the liveness check and the (re)initialisation are one step.

namespace
{
// Marks an initialised object of this layout; anything else under the name is refused.
constexpr std::uint32_t kNamedEventMagic = 0x4F525645; // "ORVE"
// Sanitised names longer than this are cut; the hash of the whole name keeps them apart (NAME_MAX 255).
constexpr std::size_t kMaxNamePart = 120;
// Only on a kernel without futex_waitv: a thread that owns windows, or that must notice the stop,
// waits in slices of this length and serves sent messages in between.
constexpr DWORD kServeSliceMs = 20;

struct SharedState
{
    std::atomic<std::uint32_t> magic;
    std::atomic<std::uint32_t> manualReset;
    std::atomic<std::uint32_t> state; // 1 signalled, 0 not; the futex word
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the futex word must be a plain word");

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout)
{
    // Deliberately not the _PRIVATE variants: the word is shared between processes.
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

std::string ShmName(std::string_view name)
{
    std::uint64_t hash = 1469598103934665603ull; // FNV-1a over the exact name
    std::string part;
    for (char c : name)
    {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        if (part.size() < kMaxNamePart)
            part.push_back(plain ? c : '_');
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(hash));
    return "/orva-" + std::to_string(::getuid()) + "-ev-" + part + suffix;
}

std::string GuardName()
{
    return "/orva-" + std::to_string(::getuid()) + "-ev.guard";
}

// Only objects of our own user, never readable by others, are trusted.
bool IsOwnObject(int fd, std::size_t* size)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return false;
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return false;
    *size = static_cast<std::size_t>(st.st_size);
    return true;
}

int Flock(int fd, int op)
{
    int rc;
    while ((rc = ::flock(fd, op)) != 0 && errno == EINTR)
    {
    }
    return rc;
}

// Why an object of ours cannot be used: its name is public, and someone else may have made it first.
std::string TakenBy(const std::string& shmName)
{
    return "its name " + shmName + " is taken by " + DescribeSharedMemoryHolder(shmName);
}

// Holds the per-user guard for the scope of one create, open or close.
class CGuard
{
public:
    CGuard()
    {
        m_fd = ::shm_open(GuardName().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0)
        {
            m_strError = errno == EACCES ? TakenBy(GuardName()) : std::strerror(errno);
            return;
        }
        // Someone else's guard would let them hold every event of ours waiting on it.
        std::size_t size = 0;
        if (!IsOwnObject(m_fd, &size))
            m_strError = TakenBy(GuardName());
        else if (Flock(m_fd, LOCK_EX) != 0)
            m_strError = std::strerror(errno);
        if (!m_strError.empty())
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;
    bool IsHeld() const { return m_fd >= 0; }
    const std::string& GetError() const { return m_strError; }

private:
    int m_fd = -1;
    std::string m_strError;
};
} // namespace

namespace
{
enum class OpenMode
{
    CreateOrOpen,
    OpenOnly
};
} // namespace

struct CNamedEvent::Impl
{
    // Opens (or, when allowed and no live holder exists, creates afresh) the object; null on failure.
    static std::unique_ptr<Impl> OpenShared(std::string_view name, OpenMode mode, bool manualReset,
                                            bool initialState, bool* existed);

    std::string shmName;
    int fd = -1;                   // holds our shared flock while open
    SharedState* shared = nullptr; // mapping of the object

    ~Impl()
    {
        if (shared != nullptr)
            ::munmap(shared, sizeof(SharedState));
        if (fd >= 0)
        {
            CGuard guard;
            ::close(fd);
            fd = -1;
            // The last holder removes the name, so it does not outlive its users.
            if (guard.IsHeld())
            {
                const int probe = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (probe >= 0)
                {
                    if (::flock(probe, LOCK_EX | LOCK_NB) == 0)
                        ::shm_unlink(shmName.c_str());
                    ::close(probe);
                }
            }
        }
    }
};

CNamedEvent::CNamedEvent(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

CNamedEvent::~CNamedEvent() = default;

std::unique_ptr<CNamedEvent> CNamedEvent::Create(std::string_view name, bool manualReset, bool initialState,
                                                 bool* alreadyExists)
{
    bool existed = false;
    auto impl = Impl::OpenShared(name, OpenMode::CreateOrOpen, manualReset, initialState, &existed);
    if (alreadyExists != nullptr)
        *alreadyExists = impl != nullptr && existed;
    if (!impl)
        return nullptr;
    return std::unique_ptr<CNamedEvent>(new CNamedEvent(std::move(impl)));
}

std::unique_ptr<CNamedEvent> CNamedEvent::Open(std::string_view name)
{
    bool existed = false;
    auto impl = Impl::OpenShared(name, OpenMode::OpenOnly, false, false, &existed);
    if (!impl)
        return nullptr;
    return std::unique_ptr<CNamedEvent>(new CNamedEvent(std::move(impl)));
}

std::unique_ptr<CNamedEvent::Impl> CNamedEvent::Impl::OpenShared(std::string_view name, OpenMode mode,
                                                                 bool manualReset, bool initialState,
                                                                 bool* existed)
{
    auto impl = std::make_unique<CNamedEvent::Impl>();
    impl->shmName = ShmName(name);
    const std::string printable(name);

    CGuard guard;
    if (!guard.IsHeld())
    {
        LogLine("named event \"%s\": cannot take the guard: %s", printable.c_str(), guard.GetError().c_str());
        return nullptr;
    }
    // On failure the object is let go here, under the guard already held (its destructor would take it).
    auto fail = [&impl]() -> std::unique_ptr<CNamedEvent::Impl>
    {
        if (impl->shared != nullptr)
            ::munmap(impl->shared, sizeof(SharedState));
        if (impl->fd >= 0)
            ::close(impl->fd);
        impl->shared = nullptr;
        impl->fd = -1;
        return nullptr;
    };
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (mode == OpenMode::CreateOrOpen)
        flags |= O_CREAT;
    const int fd = ::shm_open(impl->shmName.c_str(), flags, 0600);
    if (fd < 0)
    {
        if (errno == EACCES)
            LogLine("named event \"%s\": refused: %s", printable.c_str(), TakenBy(impl->shmName).c_str());
        else if (errno != ENOENT)
            LogLine("named event \"%s\": shm_open failed: %s", printable.c_str(), std::strerror(errno));
        return nullptr;
    }
    impl->fd = fd;
    std::size_t size = 0;
    if (!IsOwnObject(fd, &size))
    {
        LogLine("named event \"%s\": refused: object is not private to this user: %s", printable.c_str(),
                TakenBy(impl->shmName).c_str());
        return fail();
    }

    const bool noLiveHolder = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (noLiveHolder && mode == OpenMode::OpenOnly)
    {
        // Left behind by holders that all died: it no longer exists.
        ::shm_unlink(impl->shmName.c_str());
        return fail();
    }
    if (noLiveHolder)
    {
        // New, or every earlier holder has died: start afresh whatever the object holds.
        if (::ftruncate(fd, 0) != 0)
        {
            LogLine("named event \"%s\": ftruncate failed: %s", printable.c_str(), std::strerror(errno));
            ::shm_unlink(impl->shmName.c_str());
            return fail();
        }
        // The page is reserved now, not at the first touch through the mapping: on a full /dev/shm
        // that touch would be a SIGBUS; here it is an error we can report.
        if (const int rc = ::posix_fallocate(fd, 0, sizeof(SharedState)); rc != 0)
        {
            LogLine("named event \"%s\": cannot reserve its shared memory: %s", printable.c_str(),
                    std::strerror(rc));
            // Ours alone (we hold it exclusively under the guard): nobody else can be using the name.
            ::shm_unlink(impl->shmName.c_str());
            return fail();
        }
        size = sizeof(SharedState);
    }
    if (size < sizeof(SharedState))
    {
        LogLine("named event \"%s\": refused: object too small", printable.c_str());
        return fail();
    }
    void* map = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
    {
        LogLine("named event \"%s\": mmap failed: %s", printable.c_str(), std::strerror(errno));
        return fail();
    }
    impl->shared = static_cast<SharedState*>(map);
    if (noLiveHolder)
    {
        impl->shared->manualReset.store(manualReset ? 1 : 0);
        impl->shared->state.store(initialState ? 1 : 0);
        impl->shared->magic.store(kNamedEventMagic);
    }
    else if (impl->shared->magic.load() != kNamedEventMagic)
    {
        LogLine("named event \"%s\": refused: not an event object", printable.c_str());
        return fail();
    }
    // Exclusive holders exist only under the guard, which we hold: this cannot block.
    if (Flock(fd, LOCK_SH) != 0)
    {
        LogLine("named event \"%s\": flock failed: %s", printable.c_str(), std::strerror(errno));
        return fail();
    }
    *existed = !noLiveHolder;
    return impl;
}

void CNamedEvent::SetEvent()
{
    SharedState* s = m_impl->shared;
    s->state.store(1);
    // Every waiter wakes, also for an automatic-reset event: the one that wins the compare-exchange is
    // released and the others sleep on; waking one only could lose the release to a waiter that dies.
    Futex(&s->state, FUTEX_WAKE, INT_MAX, nullptr);
}

void CNamedEvent::ResetEvent()
{
    m_impl->shared->state.store(0);
}

bool CNamedEvent::IsManualReset() const
{
    return m_impl->shared->manualReset.load() != 0;
}

namespace
{
// The event's word, the thread's sent-message word and the stop word, slept on together: a waiting
// phone wakes only when one of them changes. Null `timeout`: no time limit; else CLOCK_MONOTONIC,
// absolute. False with errno ENOSYS on a kernel without futex_waitv (before 5.16).
bool WaitOnWords(const std::vector<futex_waitv>& words, const timespec* timeout)
{
    const long rc = ::syscall(SYS_futex_waitv, words.data(), static_cast<unsigned>(words.size()), 0u, timeout,
                              CLOCK_MONOTONIC);
    return rc >= 0 || errno != ENOSYS;
}

futex_waitv WaitWord(std::atomic<std::uint32_t>* word, std::uint32_t expected, bool shared)
{
    futex_waitv w{};
    w.val = expected;
    w.uaddr = reinterpret_cast<std::uintptr_t>(word);
    w.flags = FUTEX_32 | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    return w;
}

// Takes the event if it is signalled (an automatic-reset one for this waiter alone).
bool TakeEvent(SharedState* s)
{
    if (s->manualReset.load() != 0)
        return s->state.load() != 0;
    std::uint32_t expected = 1;
    return s->state.compare_exchange_strong(expected, 0);
}
} // namespace

bool CNamedEvent::Wait(DWORD milliseconds)
{
    return WaitFor(milliseconds, false) == WaitResult::Signalled;
}

WaitResult CNamedEvent::WaitUnlessStopped(DWORD milliseconds)
{
    return WaitFor(milliseconds, true);
}

WaitResult CNamedEvent::WaitFor(DWORD milliseconds, bool endsOnStop)
{
    SharedState* s = m_impl->shared;
    const bool forever = milliseconds == INFINITE;
    const std::uint64_t deadline = forever ? 0 : GetTickCount64() + milliseconds;
    static std::atomic<bool> s_bNoWaitv{false}; // the kernel lacks futex_waitv: slices, as before it
    std::vector<futex_waitv> words;
    for (;;)
    {
        if (TakeEvent(s))
            return WaitResult::Signalled;
        if (endsOnStop && platform::IsStopRequested())
            return WaitResult::Stopped;

        // Read before serving: a message queued after the serving changes the word, and the wait
        // below returns at once instead of sleeping on it.
        std::atomic<std::uint32_t>* sentWord = platform::detail::SentQueueWordOfCurrentThread();
        const std::uint32_t sentSeen = sentWord != nullptr ? sentWord->load() : 0;
        if (sentWord != nullptr)
            ServeSentMessages();

        std::uint64_t left = UINT64_MAX;
        if (!forever)
        {
            const std::uint64_t now = GetTickCount64();
            if (now >= deadline)
                return WaitResult::TimedOut;
            left = deadline - now;
        }
        if (!s_bNoWaitv.load())
        {
            words.clear();
            words.push_back(WaitWord(&s->state, 0, true));
            if (sentWord != nullptr)
                words.push_back(WaitWord(sentWord, sentSeen, false));
            if (endsOnStop)
                words.push_back(WaitWord(&platform::detail::StopFutexWord(), 0, false));
            timespec at{};
            if (left != UINT64_MAX)
            {
                ::clock_gettime(CLOCK_MONOTONIC, &at);
                const std::uint64_t ns = static_cast<std::uint64_t>(at.tv_nsec) + (left % 1000) * 1000000ull;
                at.tv_sec += static_cast<time_t>(left / 1000 + ns / 1000000000ull);
                at.tv_nsec = static_cast<long>(ns % 1000000000ull);
            }
            // Returns when a word changes, or at once when one no longer holds what was read.
            if (WaitOnWords(words, left != UINT64_MAX ? &at : nullptr))
                continue;
            s_bNoWaitv.store(true);
        }
        // Without futex_waitv a thread that owns windows or must notice the stop sleeps in slices.
        if (sentWord != nullptr || endsOnStop)
            left = std::min<std::uint64_t>(left, kServeSliceMs);
        timespec ts{};
        const timespec* timeout = nullptr;
        if (left != UINT64_MAX)
        {
            ts.tv_sec = static_cast<time_t>(left / 1000);
            ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
            timeout = &ts;
        }
        // Sleeps only while the word still reads 0, so a SetEvent between the check and here is not lost.
        Futex(&s->state, FUTEX_WAIT, 0, timeout);
    }
}
