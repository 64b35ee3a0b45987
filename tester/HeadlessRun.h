#pragma once
// The load run without the dialog: edit the settings, Start, optionally Connect once every copy runs,
// count every 100 ms for the given time, then Close All. Main thread only.
#include "tester/TesterOptions.h"

class CClientProcesses;
class CProfile;

class CHeadlessRun
{
public:
    CHeadlessRun(const TesterOptions& options, CProfile& profile, CClientProcesses& processes);
    // The exit status: 0 when the count reached the number of copies, 1 when it did not or another
    // tester runs, 130 when interrupted (every copy it started is closed first).
    int Run();

private:
    void ApplySettings();
    bool Interrupted() const;
    void Report(int count);

    const TesterOptions& m_options;
    CProfile& m_profile;
    CClientProcesses& m_processes;
    int m_nLastPrinted = -1;
};
