#pragma once
// `ORVATest merge A.json B.json …`: one result from the summaries of several testers (one per
// machine). Histograms and counts add exactly, thresholds are evaluated on the whole, and the exit
// code is a run's (Results::ExitCode): 0 every phone reached its state and every threshold held, 1
// some phones did not, 99 a threshold failed, 3 an output file could not be written, 2 a bad command
// line or a summary that cannot be read or added up.
//
// Runs on the main thread before any Qt application exists; needs none.
#include "common/results/RunSummary.h"

#include <string>
#include <vector>

namespace Tester
{

// argv[1] is "merge".
int RunMerge(int argc, char** argv);
std::string MergeUsage();

// The spread of Connect across testers: the latest tester's Connect minus the earliest's, in ms;
// testers that never set Connect are left out. -1 with fewer than two that did.
std::int64_t ConnectSpreadMs(const std::vector<Results::CRunSummary>& testers);
// The same to the microsecond, from each tester's connect_at_us where its summary has one.
std::int64_t ConnectSpreadUs(const std::vector<Results::CRunSummary>& testers);

} // namespace Tester
