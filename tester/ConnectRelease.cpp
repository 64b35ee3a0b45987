#include "tester/ConnectRelease.h"

namespace Tester
{

CConnectRelease::~CConnectRelease()
{
    Stop();
}

void CConnectRelease::Finish(Outcome outcome)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome = std::move(outcome);
}

std::optional<CConnectRelease::Outcome> CConnectRelease::Finished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
}

void CConnectRelease::Stop()
{
    // Raised before the join, which would otherwise last as long as the wait itself.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void CConnectRelease::StartAtInstant(Release::EpochMicros instant, SetConnect setConnect)
{
    m_thread = std::thread(
        [this, instant, setConnect = std::move(setConnect)]
        {
            const Release::InstantWait wait = Release::WaitUntilInstant(instant, &m_bStop);
            Outcome outcome;
            outcome.dueUs = instant;
            // ending keeps its default, Stopped, and setUs stays 0 because the callback did not
            // run.
            if (!wait.reached)
            {
                outcome.error = "stopped before the release instant " + Release::FormatInstant(instant);
                Finish(std::move(outcome));
                return;
            }
            outcome.setUs = setConnect();
            outcome.ending = Ending::Released;
            Finish(std::move(outcome));
        });
}

void CConnectRelease::StartOnBarrier(Release::BarrierAddress address, int testers,
                                     std::chrono::seconds timeout, SetConnect setConnect)
{
    m_thread = std::thread(
        [this, address = std::move(address), testers, timeout, setConnect = std::move(setConnect)]
        {
            Release::CRedisBarrier barrier(address, testers, timeout);
            const Release::CRedisBarrier::Result result =
                barrier.Arrive(&m_bStop, [this](int arrived, int) { m_nArrived = arrived; });
            Outcome outcome;
            outcome.arrived = result.arrived;
            m_nArrived = result.arrived;
            using Barrier = Release::CRedisBarrier;
            if (result.outcome == Barrier::Outcome::Released)
            {
                outcome.dueUs = Release::WallClockNow();
                outcome.setUs = setConnect();
                outcome.ending = Ending::Released;
            }
            else
            {
                outcome.ending = result.outcome == Barrier::Outcome::TimedOut  ? Ending::TimedOut
                                 : result.outcome == Barrier::Outcome::Stopped ? Ending::Stopped
                                                                               : Ending::Failed;
                outcome.error = result.error;
                outcome.failure = result.failure;
            }
            Finish(std::move(outcome));
        });
}

} // namespace Tester
