#include "plugin/control/LoopLagProbe.h"

#include "common/results/PhoneRecorder.h"

#include <QCoreApplication>
#include <QThread>

namespace ORVA
{
CLoopLagProbe::CLoopLagProbe()
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Fired(); });
    const QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread())
        Arm();
}

void CLoopLagProbe::Arm()
{
    // Re-armed from each firing rather than repeating: a loop that was late once is not counted late
    // again for the timer's catching up.
    m_nDueNs = Results::MonotonicNs() + std::int64_t{kLoopLagPeriodMs} * 1000000;
    m_timer.start(kLoopLagPeriodMs);
}

void CLoopLagProbe::Fired()
{
    Results::CPhoneRecorder::Get().Sample(Results::Phase::LoopLag, Results::MonotonicNs() - m_nDueNs);
    Arm();
}
} // namespace ORVA
