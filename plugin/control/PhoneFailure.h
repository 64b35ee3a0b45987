#pragma once
// How the phone's sessions report a failure: one log line that names the cause, and the same cause
// text recorded in the phone's results as the failure's example (errno text, HTTP status line, RFB
// reason), so the summary's example and the log say the same thing.
//
// Threads: any (the recorder is lock-free and LogLine writes one line in one call).
#include "common/results/ResultsModel.h"

#include <string_view>

namespace ORVA
{
// Logs "<what>: <example>" and records the failure of `phase` with `example`.
void ReportFailure(Results::Phase phase, Results::CauseKey cause, std::string_view what,
                   std::string_view example);
// A failed connect, from its errno (GetConnectError inside OnClose; 0: no server address):
// refused, timed out, or unreachable for every other error.
void ReportConnectFailure(Results::Phase phase, std::string_view what, int error);
Results::Cause ConnectFailureCause(int error);
// The first line of a response header, without its line end.
std::string_view StatusLine(std::string_view header);
} // namespace ORVA
