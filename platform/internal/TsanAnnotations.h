#pragma once
// Happens-before edges ThreadSanitizer cannot see by itself: hand-offs through Qt's event queue, whose
// locks are futexes inside a library that is not instrumented. The sender releases on the address of
// what it hands over, the receiver acquires on the same address before it reads. Nothing outside TSan.
#if defined(__SANITIZE_THREAD__)
#define ORVA_TSAN_ENABLED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVA_TSAN_ENABLED 1
#endif
#endif

#ifdef ORVA_TSAN_ENABLED
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace platform::internal
{
inline void TsanRelease(const void* address)
{
#ifdef ORVA_TSAN_ENABLED
    __tsan_release(const_cast<void*>(address));
#else
    (void)address;
#endif
}

inline void TsanAcquire(const void* address)
{
#ifdef ORVA_TSAN_ENABLED
    __tsan_acquire(const_cast<void*>(address));
#else
    (void)address;
#endif
}
} // namespace platform::internal
