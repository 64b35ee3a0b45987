#include "tester/RunSettings.h"

#include "platform/Profile.h"
#include "plugin/base/DeviceModels.h"
#include "tester/TesterSettings.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace Tester
{

using namespace TesterSettings;

namespace
{
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::size_t EditDistance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Edits that turn a section name into "Settings" and still make it a typo of it, as [Setting].
constexpr std::size_t kMisspeltSection = 3;

// How many edits farther a key the file lacks may be than the nearest key and still be proposed.
constexpr std::size_t kAbsentKeyPreference = 2;

struct Switch
{
    std::string_view key;
    const std::optional<bool> TesterOptions::*flag; // null: no flag sets it
    const char* flagName;
};
constexpr Switch kSwitches[] = {
    {kUseLightClient, &TesterOptions::bLightClient, "--light-client"},
    {kOneTimeConnection, &TesterOptions::bOneTimeConnection, "--one-time-connection"},
    {kFullScreen, nullptr, nullptr},
};
} // namespace

namespace
{
// The candidate nearest to `name` by edit distance, ignoring case; the first on a tie; empty for none.
std::string_view NearestName(std::string_view name, const std::vector<std::string_view>& candidates)
{
    std::string_view nearest;
    std::size_t best = std::string_view::npos;
    for (std::string_view candidate : candidates)
    {
        if (const std::size_t distance = EditDistance(name, candidate); distance < best)
        {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}
} // namespace

std::vector<std::string> UnknownSettingNames(const CProfile& profile)
{
    std::vector<std::string> warnings;
    const std::string where = " of " + profile.GetPath();
    const std::vector<std::string> sections = profile.GetSectionNames();
    if (std::none_of(sections.begin(), sections.end(),
                     [](const std::string& section) { return EqualsNoCase(section, kSection); }))
    {
        // Only a near miss is worth a word: other sections may be anybody's.
        const std::string_view nearest = NearestName(kSection, {sections.begin(), sections.end()});
        if (!nearest.empty() && EditDistance(nearest, kSection) <= kMisspeltSection)
            warnings.push_back("no section [Settings] in " + profile.GetPath() + ", but [" +
                               std::string(nearest) + "]: misspelt?");
        return warnings;
    }
    const std::vector<std::string> keys = profile.GetKeyNames(kSection);
    // A misspelt key usually stands for one the file lacks: one of those a little farther off is
    // proposed before a key the file has (ServerAdress: ServerIP when it is missing, not ServerPort).
    std::vector<std::string_view> absent;
    for (std::string_view known : kKnownKeys)
    {
        if (std::none_of(keys.begin(), keys.end(),
                         [&](const std::string& key) { return EqualsNoCase(key, known); }))
            absent.push_back(known);
    }
    const std::vector<std::string_view> every(std::begin(kKnownKeys), std::end(kKnownKeys));
    for (const std::string& key : keys)
    {
        if (std::any_of(every.begin(), every.end(),
                        [&](std::string_view known) { return EqualsNoCase(key, known); }))
            continue;
        std::string_view nearest = NearestName(key, every);
        const std::string_view nearestAbsent = NearestName(key, absent);
        if (!nearestAbsent.empty() &&
            EditDistance(key, nearestAbsent) <= EditDistance(key, nearest) + kAbsentKeyPreference)
            nearest = nearestAbsent;
        warnings.push_back("unknown key \"" + key + "\" in [Settings]" + where +
                           ", read by nothing (nearest: " + std::string(nearest) + ")");
    }
    return warnings;
}

std::optional<std::string> CheckSettingSwitches(const CProfile& profile, const TesterOptions& options)
{
    for (const Switch& entry : kSwitches)
    {
        if (entry.flag != nullptr && options.*entry.flag)
            continue; // the run's flag replaces the file's value
        const std::string value = profile.GetProfileString(kSection, entry.key);
        if (value.empty() || value == BoolText(true) || value == BoolText(false))
            continue;
        std::string error = std::string(entry.key) + " \"" + value + "\" in " + profile.GetPath() +
                            " is neither true nor false; the phones take only the exact word true for on";
        error += entry.flag != nullptr
                     ? " (write true or false, or set it with " + std::string(entry.flagName) + "[=BOOL])"
                     : " (write true or false)";
        return error;
    }
    return std::nullopt;
}

std::vector<std::string> DescribeRunSettings(const CProfile& hosts, const TesterOptions& options,
                                             const std::string& savedFile)
{
    struct Shown
    {
        std::string_view key;
        bool fromFlag;
        std::string unset; // what the phones take when the key is not there
    };
    const Shown shown[] = {
        {kServerIP, options.strServer.has_value(), ""},
        {kServerPort, options.strPort.has_value(), ""},
        {kNumberCopies, options.nCopies.has_value(), "0"},
        {kSetType, options.nType.has_value(), std::to_string(ORVA::kDefaultDeviceType)},
        {kDefaultApp, options.strDefaultApp.has_value(), "0"},
        {kUseLightClient, options.bLightClient.has_value(), "false"},
        {kOneTimeConnection, options.bOneTimeConnection.has_value(), "false"},
        {kFullScreen, false, "false"},
    };
    std::string line = "this run:";
    bool anyFromFile = false;
    for (const Shown& entry : shown)
    {
        std::string value;
        std::string error;
        const bool found =
            hosts.LookUpProfileString(kSection, entry.key, value, error) == EProfileLookup::Found;
        line += " " + std::string(entry.key) + "=" + (found ? value : entry.unset);
        if (!found)
            line += " (unset)";
        else if (!entry.fromFlag)
        {
            line += "*";
            anyFromFile = true;
        }
    }
    if (anyFromFile)
        line += "; * from " + savedFile + ", not from this command line";
    if (options.bNoSave)
        line += "; --no-save: nothing of it saved";
    std::vector<std::string> lines{line};
    if (IsTrue(hosts.GetProfileString(kSection, kOneTimeConnection)) && !options.bConnect)
        lines.push_back("OneTimeConnection is true and this run never sets Connect: the phones wait until "
                        "they are closed (add --connect to release them)");
    return lines;
}

} // namespace Tester
