#pragma once
// `orva --results FILE.json`: a host started by hand, without a tester, records its phone into a
// results area of its own (one slot, named in the environment before the plug-in loads, exactly as
// the tester does) and writes the phone's summary when it ends, whichever way it ends.
//
// Threads: the main thread only; the summary is written on every way out of main, before the
// plug-in is unwound, so it shows the state the phone ended the run in.
#include "common/results/ResultsArea.h"
#include "common/results/RunSummary.h"

#include <memory>
#include <string>

namespace Host
{

class CHostResults
{
public:
    // Makes the area and names it in the environment; false with `error` set when the area cannot be
    // made or the file's folder cannot be written (checked now, so no run is lost at its end). With
    // `scripted` the area has the phone's script region, so the summary has its steps.
    bool Create(const std::string& path, bool scripted, std::string& error);
    bool IsActive() const { return m_pArea != nullptr; }
    // What the summary says of the run besides the phone.
    void SetRun(const std::string& server, int type);
    // Writes the summary with the host's exit code, once; later calls do nothing.
    bool Write(int exitCode);

private:
    std::unique_ptr<Results::CResultsArea> m_pArea;
    std::string m_strPath;
    Results::RunInfo m_run;
    bool m_bWritten = false;
};

} // namespace Host
