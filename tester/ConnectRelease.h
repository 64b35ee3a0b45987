#pragma once
// Setting Connect together with other testers: at an agreed wall-clock instant, or when a barrier in
// Redis lets every tester go. The wait runs on a thread of its own, which sets Connect itself the
// moment the wait ends, so the release is not held up by the run's 100 ms counting pass while the
// main thread goes on counting and reporting.
//
// Started and read on the run's main thread; the Connect callback runs on the release thread.
#include "tester/release/RedisBarrier.h"
#include "tester/release/ReleaseInstant.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Tester
{

class CConnectRelease
{
public:
    // Marks and sets Connect; returns the wall clock, epoch microseconds, when it was set.
    using SetConnect = std::function<Release::EpochMicros()>;

    enum class Ending
    {
        Released, // Connect was set
        TimedOut, // the other testers did not all arrive in time
        Failed,   // the barrier could not be used
        Stopped,  // Stop() came first
    };
    struct Outcome
    {
        Ending ending = Ending::Stopped;
        Release::EpochMicros dueUs = 0; // the instant, or when the barrier let this tester go
        Release::EpochMicros setUs = 0; // when Connect was set
        int arrived = 0;                // testers at the barrier when its wait ended
        Release::CRedisBarrier::Failure failure = Release::CRedisBarrier::Failure::None; // when Failed
        std::string error; // for every ending but Released; never holds the password
        std::int64_t SkewUs() const { return setUs - dueUs; }
    };

    CConnectRelease() = default;
    CConnectRelease(const CConnectRelease&) = delete;
    CConnectRelease& operator=(const CConnectRelease&) = delete;
    ~CConnectRelease();

    // At most one of these, once.
    void StartAtInstant(Release::EpochMicros instant, SetConnect setConnect);
    void StartOnBarrier(Release::BarrierAddress address, int testers, std::chrono::seconds timeout,
                        SetConnect setConnect);

    bool Started() const { return m_thread.joinable(); }
    // Testers at the barrier so far (about once a second while waiting there).
    int Arrived() const { return m_nArrived.load(); }
    // The outcome once the wait has ended; nullopt before.
    std::optional<Outcome> Finished() const;
    // Ends a wait that has not ended yet (within 200 ms) and joins the thread.
    void Stop();

private:
    void Finish(Outcome outcome);

    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nArrived{0};
    mutable std::mutex m_mutex;
    std::optional<Outcome> m_outcome; // guarded by m_mutex
    std::thread m_thread;
};

} // namespace Tester
