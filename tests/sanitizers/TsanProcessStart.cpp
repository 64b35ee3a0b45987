// Linked into every test program of the ThreadSanitizer build only.
//
// QProcess (Qt 6.4, Linux) starts a child with glibc's clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD):
// the child runs in the parent's memory, on the parent thread's TLS, until it calls exec. The
// sanitizer's clone interceptor treats that child as a forked copy and, because the parent has more
// than one thread, switches the copy into "ignore everything" mode, but the copy's state is the
// parent's own. After the child execs, the parent's thread ignores its own locks and accesses, its
// reports are suppressed, and the parent believes it is a multithreaded fork: its next new thread
// dies ("starting new threads after multi-threaded fork is not supported") or, with die_after_fork=0,
// real races go unreported while locked data is reported as racing.
//
// Dropping CLONE_VM makes the child a copy of the parent's memory, so the interceptor's fork
// handling acts on the copy, as it does for fork(); CLONE_VFORK stays, so the parent still waits until
// the child has exec'd or exited. The process start is otherwise unchanged: Qt's child code only sets
// up descriptors and execs, and a failed exec still comes back through its pipe (a missing program
// gives FailedToStart with execvp's reason, as without the sanitizer).
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    using CloneFunction = int (*)(int (*)(void*), void*, int, void*, pid_t*, void*, pid_t*);
    // The next definition is the sanitizer's interceptor, which then calls glibc's.
    static const auto next = reinterpret_cast<CloneFunction>(::dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK))
        flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
