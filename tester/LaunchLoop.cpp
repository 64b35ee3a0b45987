#include "tester/LaunchLoop.h"

#include "tester/ClientProcesses.h"

namespace Tester
{

CLaunchLoop::CLaunchLoop(CClientProcesses& processes, int pauseMs, QObject* parent)
    : QObject(parent), m_processes(processes)
{
    m_timer.setInterval(pauseMs);
    connect(&m_timer, &QTimer::timeout, this, &CLaunchLoop::LaunchNext);
}

void CLaunchLoop::Start(int copies)
{
    Stop();
    if (copies <= 0)
        return;
    m_nCopies = copies;
    m_nNumber = 0;
    m_nStarted = 0;
    // Must run before LaunchNext: Stop emits Finished only while the timer is active, and the
    // first launch may already end the loop.
    m_timer.start();
    LaunchNext();
}

void CLaunchLoop::Stop()
{
    if (!m_timer.isActive())
        return;
    m_timer.stop();
    emit Finished();
}

void CLaunchLoop::LaunchNext()
{
    // The tick after the last launch is that launch's pause: the loop ends there.
    if (m_nNumber >= m_nCopies)
    {
        // With 3 copies, launches fall at 0, 1 and 2 pauses and Finished at 3.
        Stop();
        return;
    }
    ++m_nNumber;
    const bool goOn = m_processes.LaunchCopy(m_nNumber, m_nCopies, m_nStarted);
    emit Progress(m_nNumber, m_nCopies);
    if (!goOn)
        Stop();
}

} // namespace Tester
