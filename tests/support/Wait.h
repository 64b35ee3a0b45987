#pragma once
// The one time-out of the tests' waits. Generous: a loaded 2-core machine must never make a test fail
// by waiting too little; a passing test never waits it out.
namespace ORVA::Testing
{
inline constexpr int kWaitMs = 30000;
// For waits on whole programs that start, load the plug-in and stop.
inline constexpr int kProcessWaitMs = 2 * kWaitMs;
} // namespace ORVA::Testing
