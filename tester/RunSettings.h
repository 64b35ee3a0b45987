#pragma once
// What a headless run takes from the settings file, said before anything starts: names nothing reads
// (a typo reads as a missing setting), switches the phones would read as false although they say
// something else, and the settings the run goes with, marking those the command line did not set.
#include "tester/TesterOptions.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CProfile;

namespace Tester
{

// One warning a line: a key of [Settings] that neither the tester nor the phones read, with the
// nearest known name; a file without a [Settings] section, with the nearest section there is.
std::vector<std::string> UnknownSettingNames(const CProfile& profile);

// An error text when a switch the phones read (UseLightClient, OneTimeConnection, FullScreen) holds
// anything but true or false, and no flag of the run sets it: the phones take only the exact word
// "true" for on.
std::optional<std::string> CheckSettingSwitches(const CProfile& profile, const TesterOptions& options);

// The settings the hosts read (`hosts`: after the run's flags were applied) in one line, those that
// came from `savedFile` and not from a flag marked with '*'; then a hint when the phones would wait
// for a Connect that this run never sets.
std::vector<std::string> DescribeRunSettings(const CProfile& hosts, const TesterOptions& options,
                                             const std::string& savedFile);

} // namespace Tester
