#pragma once
// For tests that need Qt: one application object for the whole test program (offscreen unless told
// otherwise), and an event loop that runs until a condition holds.
#include "tests/support/Wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

namespace ORVA::Testing
{
inline void EnsureQtApp()
{
    if (QCoreApplication::instance() != nullptr)
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "orva_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives as long as the process
}

// Runs the calling thread's event loop until `done` holds or `timeoutMs` pass; returns `done()`.
inline bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return done();
}
} // namespace ORVA::Testing
