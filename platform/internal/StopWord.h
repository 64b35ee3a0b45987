#pragma once
// Between the stop request and the waits of the platform library only: the futex word a futex-based
// wait watches besides its own, 0 until the process is asked to stop.
#include <atomic>
#include <cstdint>

namespace platform::detail
{
std::atomic<std::uint32_t>& StopFutexWord();
} // namespace platform::detail
