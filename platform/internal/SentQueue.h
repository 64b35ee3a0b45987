#pragma once
// Between the windows and the waits of the platform library only: the descriptor a wait on this thread
// must watch besides its own, so it can serve messages other threads send to this thread's windows.

namespace platform::detail
{
// Readable while messages sent to the calling thread's windows wait; -1 when the calling thread owns no
// window (then nobody can send to it).
int SentQueueFdOfCurrentThread();
} // namespace platform::detail
