#pragma once
// CLoopLagProbe: how late the phone's event loop serves a timer, as the loop_lag histogram of the
// phone's results. A timer is due every kLoopLagPeriodMs; each time it fires, the time past its due
// moment is one sample. A busy UI thread or a starved process shows here as it does in every phase
// that ends on that thread (a picture shown), apart from the server's own times.
//
// UI thread only: made there (with the application's event loop), and it samples only there.
#include <QTimer>

#include <cstdint>

namespace ORVA
{
inline constexpr int kLoopLagPeriodMs = 100;

class CLoopLagProbe
{
public:
    // Starts at once when made on the application's thread; elsewhere (a test's thread, no
    // application) it stays idle.
    CLoopLagProbe();
    CLoopLagProbe(const CLoopLagProbe&) = delete;
    CLoopLagProbe& operator=(const CLoopLagProbe&) = delete;

    bool IsRunning() const { return m_timer.isActive(); }

private:
    void Arm();
    void Fired();

    QTimer m_timer;
    std::int64_t m_nDueNs = 0;
};
} // namespace ORVA
