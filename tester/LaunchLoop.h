#pragma once
// CLaunchLoop: Start's launching of client hosts, paced by a timer on the UI thread, so the dialog
// keeps handling events (the running count, Close All) while hundreds of hosts start. One host is
// started at once, then one every `pauseMs`; the loop ends on its own after the last one's pause, or
// when Stop is called, after which no further host starts. UI thread only.
#include <QObject>
#include <QTimer>

namespace Tester
{

class CClientProcesses;

class CLaunchLoop : public QObject
{
    Q_OBJECT
public:
    CLaunchLoop(CClientProcesses& processes, int pauseMs, QObject* parent = nullptr);

    // Starts `copies` hosts; a loop already running is stopped first.
    void Start(int copies);
    void Stop();
    bool IsRunning() const { return m_timer.isActive(); }
    // The copy being launched now (from 1) and how many are asked for.
    int GetNumber() const { return m_nNumber; }
    int GetCopies() const { return m_nCopies; }

signals:
    // Copy `number` of `copies` has just been launched (or failed to start).
    void Progress(int number, int copies);
    // The loop is over: every copy launched, too many failures, or stopped.
    void Finished();

private:
    void LaunchNext();

    CClientProcesses& m_processes;
    QTimer m_timer;
    int m_nCopies = 0;
    int m_nNumber = 0;
    int m_nStarted = 0;
};

} // namespace Tester
