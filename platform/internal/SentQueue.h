#pragma once
// Between the windows and the waits of the platform library only: the descriptor a wait on this thread
// must watch besides its own, so it can serve messages other threads send to this thread's windows.

#include <atomic>
#include <cstdint>

namespace platform::detail
{
// Readable while messages sent to the calling thread's windows wait; -1 when the calling thread owns no
// window (then nobody can send to it).
int SentQueueFdOfCurrentThread();
// The same queue as a futex word, for a wait that sleeps on a futex: it changes with every message
// queued. Null when the calling thread owns no window.
std::atomic<std::uint32_t>* SentQueueWordOfCurrentThread();
} // namespace platform::detail
