#pragma once
// The process's request to stop: SIGTERM or SIGINT, caught by InstallStopSignalHandlers. The waits that
// ask for it (CEvent and CNamedEvent WaitUnlessStopped) end at once on every thread, and the program's
// own loop watches StopSignalFd. The handler only stores the number, writes an eventfd and wakes a
// futex, all async-signal-safe.
namespace platform
{
// Installs the handler for SIGTERM and SIGINT; false (errno set) when it cannot.
bool InstallStopSignalHandlers();
// The signal that asked the process to stop; 0 while none has.
int StopSignal();
inline bool IsStopRequested()
{
    return StopSignal() != 0;
}
// Readable from the stop on (it is never drained); -1 before InstallStopSignalHandlers.
int StopSignalFd();
// Asks for the stop as the signal would; the first request's number is kept. Any thread, and the
// signal handler.
void RequestStop(int signal);
} // namespace platform
