#include "tester/TesterOptions.h"

#include "common/cli/CommandLine.h"
#include "common/results/Thresholds.h"
#include "tester/DeviceTypes.h"
#include "tester/TesterSettings.h"

#include "tester/release/ReleaseInstant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Tester
{

namespace
{
// A load run that lasts longer than a day is a typing mistake.
constexpr int kMaxRunSeconds = 86400;
// A run's name goes into summaries, CSV rows and the report's title lines.
constexpr std::size_t kMaxNameLength = 64;
constexpr const char* kRedisPasswordVariable = "ORVA_REDIS_PASSWORD";
// A minute between two launches, or ten thousand launches a second, is past any real run.
constexpr int kMaxLaunchIntervalMs = 60000;
constexpr int kMaxMetricsLingerSeconds = 3600;
// The error text in ParseRamp spells this limit out as 10000, so the two have to change together.
constexpr double kMaxLaunchesPerSecond = 10000;
// Serves twice: as the longest duration a stage may name, and as the duration filled in for a last
// stage that names none.
constexpr auto kMaxRampStage = std::chrono::hours(24);

using CommandLine::ParseNumber;
using CommandLine::Quoted;

// Accepts exactly four parts of one to three digits, each from 0 to 255. Host names and shortened
// forms such as "10.1" are refused.
bool IsDottedAddress(std::string_view text)
{
    int parts = 0;
    std::size_t start = 0;
    // The <= lets the loop run once more when the text ends in a dot: for "1.2.3." start reaches
    // 6, the size, and the empty part found there is refused. After a proper last part, start is
    // size + 1 and the loop ends. An empty text is refused in the same way, on the first round.
    while (start <= text.size())
    {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos)
            dot = text.size();
        const std::string_view part = text.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || !ParseNumber(part, 0, 255))
            return false;
        ++parts;
        start = dot + 1;
    }
    return parts == 4;
}

// "PORT" or "ADDRESS:PORT" into "ADDRESS:PORT"; the address is loopback unless the user names one.
bool ParseListenAddress(std::string_view text, std::string& into, bool& anyAddress)
{
    const std::size_t colon = text.rfind(':');
    const std::string_view address = colon == std::string_view::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (!IsDottedAddress(address) || !ParseNumber(port, 0, 65535))
        return false;
    into = std::string(address) + ":" + std::string(port);
    anyAddress = address.rfind("127.", 0) != 0;
    return true;
}
bool ParseMetricsAddress(std::string_view text, TesterOptions& options)
{
    return ParseListenAddress(text, options.strMetrics, options.bMetricsAnyAddress);
}
bool IsRunName(std::string_view text)
{
    return !text.empty() && text.size() <= kMaxNameLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
}

// Overwrites the user and password of a redis:// URL in place: /proc/PID/cmdline, and so the process
// list, reads the arguments from the process's own memory.
void BlankUrlCredentials(char* url)
{
    // The argument has to be writable and end in a null character, as the strings of argv do. A
    // text without "://" is left untouched.
    char* start = std::strstr(url, "://");
    if (start == nullptr)
        return;
    start += 3;
    const std::string_view authority(start, std::strcspn(start, "/"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        std::fill(start, start + at, '*');
}

// "30s", "500ms" or "2m", at most a day.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text)
{
    // The number is read first and whatever follows it has to be the unit. A bare "30" is refused
    // because its unit is empty, and so is "1.5s", whose rest is ".5s".
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    // This bound is a day in milliseconds, applied before the unit is known. It keeps the
    // conversion from minutes far below the overflow of a 64-bit count; the real limit is checked
    // after the conversion.
    if (ec != std::errc() || end == text.data() || value <= 0 || value > 86400000)
        return std::nullopt;
    std::chrono::milliseconds duration;
    if (unit == "ms")
        duration = std::chrono::milliseconds(value);
    else if (unit == "s")
        duration = std::chrono::seconds(value);
    else if (unit == "m")
        duration = std::chrono::minutes(value);
    else
        return std::nullopt;
    // Catches what the first bound lets through in larger units: "1440m" is exactly a day and
    // passes, "1441m" does not.
    if (duration > kMaxRampStage)
        return std::nullopt;
    return duration;
}
} // namespace

// Walks through the stages, taking from the launch number what each one holds, until the launch
// falls inside a stage. With 10/s:30s,50/s:1m the first stage holds 300 launches, so launch 310 is
// number 10 of the second and is due at 30000 + 10 * 1000 / 50 = 30200 ms. Each rate must be above
// 0, which ParseRamp ensures; a default RampStage has rate 0 and would divide by zero.
std::chrono::milliseconds LaunchPace::Due(int launch) const
{
    if (ramp.empty())
        return interval * launch;
    double startMs = 0;
    // A double because a stage can hold a fraction of a launch: 3/s:500ms holds 1.5. Launch 2 then
    // enters the next stage with 0.5 left, and at 10/s it is due at 500 + 50 = 550 ms.
    double left = launch; // launches before this one that fall in this stage or later
    for (std::size_t i = 0; i < ramp.size(); ++i)
    {
        const RampStage& stage = ramp[i];
        const double inStage = stage.dPerSecond * static_cast<double>(stage.duration.count()) / 1000.0;
        // A launch exactly on the border belongs to the next stage, at its very start. The last
        // stage takes everything that is left, so its own duration plays no part.
        if (left < inStage || i + 1 == ramp.size())
            return std::chrono::milliseconds(std::llround(startMs + left * 1000.0 / stage.dPerSecond));
        left -= inStage;
        startMs += static_cast<double>(stage.duration.count());
    }
    // Not reached, since the last stage always returns; it only gives the function a value on
    // every path.
    return std::chrono::milliseconds(0);
}

// Takes the text apart at the commas and stops at the first bad stage, quoting it in the error. A
// successful result holds at least one stage, because an empty text or a trailing comma leaves an
// empty stage, which has no rate and is refused.
std::optional<std::vector<RampStage>> ParseRamp(std::string_view text, std::string& error)
{
    std::vector<RampStage> stages;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t comma = text.find(',', start);
        const bool last = comma == std::string_view::npos;
        const std::string_view stage = text.substr(start, last ? std::string_view::npos : comma - start);
        const std::size_t perSecond = stage.find("/s");
        RampStage parsed;
        bool rateOk = false;
        if (perSecond != std::string_view::npos && perSecond > 0)
        {
            // The rate is a floating-point number, so 0.5/s, a launch every two seconds, is valid.
            // The number must reach right up to "/s". The range check also turns away "inf" and
            // "nan", which from_chars can read.
            const auto [end, ec] = std::from_chars(stage.data(), stage.data() + perSecond, parsed.dPerSecond);
            rateOk = ec == std::errc() && end == stage.data() + perSecond && parsed.dPerSecond > 0 &&
                     parsed.dPerSecond <= kMaxLaunchesPerSecond;
        }
        if (!rateOk)
        {
            error = "stage \"" + std::string(stage) + "\" needs a rate above 0 and at most 10000, as 10/s";
            return std::nullopt;
        }
        const std::string_view rest = stage.substr(perSecond + 2);
        // Only the last stage may leave its duration out: "10/s:30s,50/s" is valid, "10/s,50/s:1m"
        // is not, as nothing would say when the first stage ends.
        if (rest.empty() && last)
            parsed.duration = kMaxRampStage; // the last stage's rate goes on anyway
        else
        {
            // The size test comes first, so rest[0] is never read from an empty rest. A lone ":"
            // is refused by the same test.
            const std::optional<std::chrono::milliseconds> duration =
                rest.size() > 1 && rest[0] == ':' ? ParseDuration(rest.substr(1)) : std::nullopt;
            if (!duration)
            {
                error = "stage \"" + std::string(stage) +
                        "\" needs a duration after the rate, as :30s, :500ms or :2m (at most a day)";
                return std::nullopt;
            }
            parsed.duration = *duration;
        }
        stages.push_back(parsed);
        if (last)
            return stages;
        start = comma + 1;
    }
}

namespace
{
constexpr const char* kRunGroup =
    "Run options (with --headless; each edits the settings file first, as the dialog would)";
constexpr const char* kResultsGroup =
    "Results (with --headless; every phone measures itself, the tester adds it up)";
constexpr const char* kUserGroup = "A user for every phone (with --headless; a Lua script, see the README)";
constexpr const char* kReleaseGroup =
    "Several testers released together (with --headless; each implies --connect)";

constexpr const char* kFooter =
    "The run prints \"Launched: N\" whenever the count changes and a progress line once a second\n"
    "(elapsed time, phones by state, failures, updates per second, p95 of\n"
    "appconfig and connect_to_screen), \"launching K/N\" while it starts hosts, \"Connect set at MS\"\n"
    "(milliseconds since the epoch) when it fires the connect signal, and the summary table at the end.\n"
    "The settings the hosts read (ServerIP, ServerPort, SetType, DefaultApp and the true/false\n"
    "switches) are checked first, and the settings of the run printed in one line, those from the\n"
    "file marked; the run's own flags hold for the run even when the settings file cannot be written.\n"
    "ORVATest merge A.json B.json ... adds the summaries of several testers (ORVATest merge --help).\n"
    "Exit status: a verdict on a run that happened (0, 1, 99; the summary holds it), or the run could\n"
    "not happen (any other code; a scheduler fails the job on these):\n"
    "  0    every phone reached the state asked for (a screen shown when DefaultApp opens an\n"
    "       application, the application list received otherwise) and every threshold held\n"
    "  1    some phones did not, or fewer copies started than asked (the summary says which and why)\n"
    "  99   a threshold failed (over 1)\n"
    "  2    a wrong command line or wrong settings (nothing is started)\n"
    "  3    an output file (--summary, --csv, --report, --mosaic) could not be written: the error\n"
    "       names it, and the older file is kept\n"
    "  4    nothing started: another tester runs here, or the results area (shared memory) or a\n"
    "       named event could not be made\n"
    "  10   the barrier timed out: fewer testers than --testers arrived (the message says how many)\n"
    "  11   Redis could not be reached within --barrier-timeout\n"
    "  12   Redis refused the login (a wrong or missing ORVA_REDIS_PASSWORD)\n"
    "  13   the barrier's name is in use by a run whose keys still live: use a new run name\n"
    "  14   the barrier failed otherwise (Redis answered what no barrier gets, or stopped answering)\n"
    "  130  interrupted by SIGINT (Ctrl-C), 143 by SIGTERM, whenever it came (every copy started\n"
    "       is closed first)\n";

// What the parse keeps beside the options: which of them were given.
struct Given
{
    std::vector<CLI::Option*> runOptions; // any of them needs --headless
    CLI::Option* launchInterval = nullptr;
    CLI::Option* ramp = nullptr;
    CLI::Option* barrierTimeout = nullptr;
    CLI::Option* script = nullptr;
    std::vector<CLI::Option*> userOptions; // those that need --script
};

// "--name VALUE" whose value goes through `check`, which fails the parse with its message.
template <typename Check>
CLI::Option* AddChecked(CLI::App& app, const char* name, const char* valueText, const char* description,
                        Check check)
{
    return app.add_option_function<std::string>(name, check, description)->option_text(valueText);
}

CLI::Option* AddFile(CLI::App& app, const char* name, const char* valueText, const char* description,
                     std::string& out)
{
    return AddChecked(app, name, valueText, description,
                      [name, &out](const std::string& value)
                      {
                          if (value.empty())
                              CommandLine::Fail(std::string(name) + " needs a file name");
                          out = value;
                      });
}

// "--name N" from `low` to `high`; `what` says what is expected in the message.
CLI::Option* AddNumber(CLI::App& app, const char* name, const char* valueText, const char* description,
                       int low, int high, std::string what, int& out)
{
    return AddChecked(app, name, valueText, description,
                      [name, low, high, what, &out](const std::string& value)
                      {
                          const std::optional<int> number = ParseNumber(value, low, high);
                          if (!number)
                              CommandLine::Fail(std::string(name) + " expects " + what + ", not " +
                                                Quoted(value));
                          out = *number;
                      });
}

// "--name[=BOOL]": true without a value.
CLI::Option* AddSwitch(CLI::App& app, const char* name, const char* description, std::optional<bool>& out)
{
    return app
        .add_option_function<std::string>(
            name,
            [name, &out](const std::string& value)
            {
                if (value.empty() || value == "true")
                    out = true;
                else if (value == "false")
                    out = false;
                else
                    CommandLine::Fail(std::string(name) + " takes true or false, not " + Quoted(value));
            },
            description)
        ->expected(0, 1)
        ->option_text("[=BOOL]");
}

// The options that set what the hosts read and how the run goes; any of them needs --headless.
void AddRunOptions(CLI::App& app, TesterOptions& options, Given& given)
{
    std::vector<CLI::Option*>& run = given.runOptions;
    // A run without phones shows nothing of the server: it is no pass, so it is no run either.
    const std::string copies = "1 to " + std::to_string(TesterSettings::kMaxCopies);
    run.push_back(app.add_flag("--no-save", options.bNoSave,
                               "the run options hold for this run only: the settings file\n"
                               "stays as it is (the hosts read a copy with them)"));
    run.push_back(AddChecked(app, "--copies", "N", "client hosts to start (default: NumberCopies)",
                             [&options, copies](const std::string& value)
                             {
                                 options.nCopies = ParseNumber(value, 1, TesterSettings::kMaxCopies);
                                 if (!options.nCopies)
                                     CommandLine::Fail("--copies expects " + copies + ", not " +
                                                       Quoted(value));
                             }));
    given.launchInterval = AddChecked(
        app, "--launch-interval", "MS", "between two launches (default 100; 0: one after the other)",
        [&options](const std::string& value)
        {
            const std::optional<int> ms = ParseNumber(value, 0, kMaxLaunchIntervalMs);
            if (!ms)
                CommandLine::Fail("--launch-interval expects milliseconds from 0 to " +
                                  std::to_string(kMaxLaunchIntervalMs) + ", not " + Quoted(value));
            options.pace.interval = std::chrono::milliseconds(*ms);
        });
    given.ramp = AddChecked(app, "--ramp", "RATE/s:TIME,...",
                            "launches a second for a time, stage after stage, in place of\n"
                            "--launch-interval: 10/s:30s,50/s:1m (TIME in ms, s or m); the\n"
                            "last stage's rate goes on until every copy is started",
                            [&options](const std::string& value)
                            {
                                std::string why;
                                std::optional<std::vector<RampStage>> ramp = ParseRamp(value, why);
                                if (!ramp)
                                    CommandLine::Fail("--ramp " + Quoted(value) + ": " + why);
                                options.pace.ramp = std::move(*ramp);
                            });
    run.insert(run.end(), {given.launchInterval, given.ramp});
    run.push_back(app.add_flag("--connect", options.bConnect,
                               "fire the connect signal once every copy runs, or when the count\n"
                               "has not grown for --connect-after seconds after the last launch"));
    const std::string seconds = "seconds from 0 to " + std::to_string(kMaxRunSeconds);
    run.push_back(AddNumber(app, "--connect-after", "SECONDS", "(default 10)", 0, kMaxRunSeconds, seconds,
                            options.nConnectAfterSeconds));
    run.push_back(AddNumber(app, "--run", "SECONDS",
                            "how long to run after the last launch and after Connect before\n"
                            "closing every copy (default 10)",
                            0, kMaxRunSeconds, seconds, options.nRunSeconds));
    run.push_back(AddChecked(app, "--server", "A.B.C.D", "ServerIP",
                             [&options](const std::string& value)
                             {
                                 if (!IsDottedAddress(value))
                                     CommandLine::Fail("--server expects a dotted IPv4 address, not " +
                                                       Quoted(value));
                                 options.strServer = value;
                             }));
    run.push_back(AddChecked(app, "--port", "N", "ServerPort",
                             [&options](const std::string& value)
                             {
                                 if (!ParseNumber(value, 1, 65535))
                                     CommandLine::Fail("--port expects 1 to 65535, not " + Quoted(value));
                                 options.strPort = value;
                             }));
    static const std::string typeHelp =
        "SetType: " + DeviceModelList(false, ", ") + "\nor a name: " + DeviceModelList(true, ", ");
    run.push_back(AddChecked(app, "--type", "CODE|NAME", typeHelp.c_str(),
                             [&options](const std::string& value)
                             {
                                 const ORVA::DeviceModel* row = ORVA::FindDeviceModel(value);
                                 if (row == nullptr)
                                 {
                                     if (const std::optional<int> code = ParseNumber(value, 0, 99999))
                                         row = ORVA::FindDeviceModel(*code);
                                 }
                                 if (row == nullptr)
                                     CommandLine::Fail("--type expects one of " +
                                                       DeviceModelList(false, ", ") +
                                                       " (or their names), not " + Quoted(value));
                                 options.nType = row->nCode;
                             }));
    run.push_back(AddSwitch(app, "--light-client", "UseLightClient (true when given without a value)",
                            options.bLightClient));
    run.push_back(AddChecked(app, "--default-app", "N", "DefaultApp (0: none)",
                             [&options](const std::string& value)
                             {
                                 if (!ParseNumber(value, 0, 999999))
                                     CommandLine::Fail(
                                         "--default-app expects an application number (0: none), not " +
                                         Quoted(value));
                                 options.strDefaultApp = value;
                             }));
    run.push_back(AddSwitch(app, "--one-time-connection", "OneTimeConnection: the phones wait for Connect",
                            options.bOneTimeConnection));
    run.push_back(AddNumber(app, "--snapshots", "N",
                            "the first N copies save their screen as PNG beside their log", 0,
                            TesterSettings::kMaxCopies, copies, options.nSnapshots));
    // Not a run option of its own: tests point it at a stand-in for the dialog too.
    AddFile(app, "--host", "FILE", "client host to start in place of orva (for tests)", options.strHost)
        ->group(kRunGroup);
    for (CLI::Option* option : run)
        option->group(kRunGroup);
}

void AddResultOptions(CLI::App& app, TesterOptions& options, Given& given)
{
    const std::vector<CLI::Option*> results = {
        AddFile(app, "--summary", "FILE.json", "the end-of-run summary as JSON", options.strSummaryFile),
        AddFile(app, "--csv", "PREFIX",
                "PREFIX_history.csv (a row a second) and PREFIX_phones.csv (a row a\nphone); with "
                "--script also PREFIX_steps.csv and PREFIX_checks.csv",
                options.strCsvPrefix),
        AddFile(app, "--mosaic", "FILE.png",
                "every phone's screen in a grid, framed by its state; rewritten\nevery few seconds and at "
                "the end",
                options.strMosaicFile),
        AddChecked(app, "--metrics", "[ADDRESS:]PORT",
                   "Prometheus text on http://ADDRESS:PORT/metrics while the run lasts\n"
                   "(ADDRESS 127.0.0.1 unless named; port 0 picks one)",
                   [&options](const std::string& value)
                   {
                       if (!ParseMetricsAddress(value, options))
                           CommandLine::Fail("--metrics expects PORT or A.B.C.D:PORT, not " + Quoted(value));
                   }),
        AddChecked(app, "--metrics-linger", "SECONDS",
                   "keep /metrics up this long after the final figures, so the last\n"
                   "scrape sees them (default 5; a signal ends the wait)",
                   [&options](const std::string& value)
                   {
                       const std::optional<int> seconds = ParseNumber(value, 0, kMaxMetricsLingerSeconds);
                       if (!seconds)
                           CommandLine::Fail("--metrics-linger expects seconds from 0 to " +
                                             std::to_string(kMaxMetricsLingerSeconds) + ", not " +
                                             Quoted(value));
                       options.nMetricsLingerSeconds = *seconds;
                   }),
        app.add_option_function<std::vector<std::string>>(
               "--threshold",
               [&options](const std::vector<std::string>& values)
               {
                   for (const std::string& value : values)
                   {
                       std::string why;
                       if (!Results::ParseThreshold(value, why))
                           CommandLine::Fail("--threshold " + Quoted(value) + ": " + why);
                   }
                   options.thresholds = values;
               },
               "a pass criterion, repeatable: appconfig.p95<100ms,\n"
               "connect_to_screen.max<=2s, failures<1% (of the attempts),\n"
               "failures.appconfig.http_403==0, phones.failed<5%,\n"
               "phones.shown>=990 (phases: release, control_connect, appconfig,\n"
               "screen_connect, first_frame, connect_to_screen, update, key_to_screen);\n"
               "with --script: step:NAME.p95<500ms, checks>99%, checks.NAME>=99.9%,\n"
               "iterations>=1000 (a step that never ran fails)")
            ->take_all()
            ->option_text("EXPR"),
        AddFile(app, "--report", "FILE.html", "the run as one HTML file with charts, readable offline",
                options.strReportFile),
        AddChecked(app, "--web", "[ADDRESS:]PORT",
                   "the report and the mosaic as a live web page on http://ADDRESS:PORT/,\n"
                   "refreshed every second (ADDRESS 127.0.0.1 unless named; port 0 picks one)",
                   [&options](const std::string& value)
                   {
                       if (!ParseListenAddress(value, options.strWeb, options.bWebAnyAddress))
                           CommandLine::Fail("--web expects PORT or A.B.C.D:PORT, not " + Quoted(value));
                   }),
        AddChecked(app, "--name", "NAME", "this tester's name in the summary (default: the host name)",
                   [&options](const std::string& value)
                   {
                       if (!IsRunName(value))
                           CommandLine::Fail("--name expects 1 to " + std::to_string(kMaxNameLength) +
                                             " printable characters without spaces, not " + Quoted(value));
                       options.strName = value;
                   }),
    };
    for (CLI::Option* option : results)
        option->group(kResultsGroup);

    given.runOptions.insert(given.runOptions.end(), results.begin(), results.end());
}

void AddUserOptions(CLI::App& app, TesterOptions& options, Given& given)
{
    std::vector<CLI::Option*> user = {
        AddFile(app, "--script", "FILE.lua",
                "every phone's user: its iteration() runs again and again from the\n"
                "phone's first screen; checked before anything starts",
                options.strScript),
        AddFile(app, "--data", "FILE.csv",
                "per-phone data: the header names the fields, phone K reads row K\n"
                "(wrapping round) as phone.data; user, password and hwid set its identity",
                options.strData),
        app.add_flag("--data-random", options.bDataRandom, "each phone takes a row at random"),
        AddChecked(app, "--data-offset", "K",
                   "this tester's first phone reads row K + 1: testers given distinct\n"
                   "offsets give their phones distinct rows",
                   [&options](const std::string& value)
                   {
                       const std::optional<int> offset = ParseNumber(value, 0, 1'000'000'000);
                       if (!offset)
                           CommandLine::Fail("--data-offset expects a row count from 0, not " +
                                             Quoted(value));
                       options.nDataOffset = *offset;
                   }),
        AddChecked(app, "--iterations", "N", "iterations of each phone (default: until the end of --run)",
                   [&options](const std::string& value)
                   {
                       const std::optional<int> count = ParseNumber(value, 1, 1'000'000'000);
                       if (!count)
                           CommandLine::Fail("--iterations expects a count from 1, not " + Quoted(value));
                       options.nIterations = *count;
                   }),
        AddNumber(app, "--graceful-stop", "SECONDS",
                  "at the end of --run each phone may finish its iteration for this\n"
                  "long before Close All (default 10)",
                  0, kMaxRunSeconds, "seconds from 0 to " + std::to_string(kMaxRunSeconds),
                  options.nGracefulStopSeconds),
        AddChecked(app, "--ramp-down", "RATE/s", "close the phones at this rate instead of all at once",
                   [&options](const std::string& value)
                   {
                       char* end = nullptr;
                       const double rate = std::strtod(value.c_str(), &end);
                       if (end == value.c_str() || std::string_view(end) != "/s" || !(rate > 0) ||
                           rate > 100000)
                           CommandLine::Fail("--ramp-down expects a rate such as 50/s, not " + Quoted(value));
                       options.dRampDownPerSecond = rate;
                   }),
    };
    for (CLI::Option* option : user)
        option->group(kUserGroup);
    given.script = user.front();
    given.userOptions.assign(user.begin() + 1, user.end() - 1);
    given.runOptions.insert(given.runOptions.end(), user.begin(), user.end());
}

void AddReleaseOptions(CLI::App& app, TesterOptions& options, Given& given)
{
    std::vector<CLI::Option*> release = {
        AddChecked(app, "--release-at", "TIME",
                   "set Connect at this wall-clock instant, epoch milliseconds or\n"
                   "ISO 8601 with a zone (2026-12-18T17:40:00.250Z); clocks kept by\n"
                   "NTP/chrony. Copies not running by then are not waited for.",
                   [&options](const std::string& value)
                   {
                       std::string why;
                       options.nReleaseAtUs = Release::ParseReleaseInstant(value, why);
                       if (!options.nReleaseAtUs ||
                           !Release::CheckInstantAhead(*options.nReleaseAtUs, Release::WallClockNow(), why))
                           CommandLine::Fail(why);
                   }),
        AddChecked(app, "--barrier", "redis://[:PASSWORD@]HOST:PORT/NAME",
                   "once the copies run, meet the other testers at a barrier in\n"
                   "Redis and set Connect when all have arrived; the password may\n"
                   "come from ORVA_REDIS_PASSWORD instead (it is never printed)",
                   [&options](const std::string& value)
                   {
                       std::string why;
                       options.barrier =
                           Release::ParseBarrierUrl(value, why, std::getenv(kRedisPasswordVariable));
                       if (!options.barrier)
                           CommandLine::Fail(why);
                   }),
        AddChecked(app, "--testers", "K", "how many testers meet at the barrier (needs --barrier)",
                   [&options](const std::string& value)
                   {
                       std::string why;
                       const std::optional<int> testers = Release::ParseTesterCount(value, why);
                       if (!testers)
                           CommandLine::Fail(why);
                       options.nTesters = *testers;
                   }),
    };
    given.barrierTimeout = AddNumber(app, "--barrier-timeout", "SECONDS",
                                     "how long to wait for them, counted from the first tester's\n"
                                     "arrival (default 120); then the run ends with an error naming\n"
                                     "how many arrived, and exit status 10. Reaching Redis is tried\n"
                                     "again for as long before exit status 11",
                                     1, kMaxRunSeconds, "seconds from 1 to " + std::to_string(kMaxRunSeconds),
                                     options.nBarrierTimeoutSeconds);
    release.push_back(given.barrierTimeout);
    for (CLI::Option* option : release)
        option->group(kReleaseGroup);
    given.runOptions.insert(given.runOptions.end(), release.begin(), release.end());
}

void AddOptions(CLI::App& app, TesterOptions& options, Given& given)
{
    CommandLine::Prepare(
        app,
        "Usage: ORVATest [--settings FILE] [--results-window] [--mosaic-window] [--headless [run "
        "options]]",
        "Load tester of the ORVA phone emulator: edits the settings file the client hosts read,\n"
        "starts copies of the client host orva from its own folder, counts them, releases them to\n"
        "connect at one time and terminates them.\n",
        kFooter);
    AddFile(app, "--settings", "FILE",
            "settings file (default: settings.ini next to ORVATest, or in\n"
            "$XDG_CONFIG_HOME/orva, ~/.config/orva, when that folder is not\n"
            "writable); the phones' logs go to logs/ beside it, or to\n"
            "$XDG_STATE_HOME/orva/logs (~/.local/state/orva/logs)",
            options.strSettings);
    app.add_flag("--headless", options.bHeadless, "no dialog: run a load test from the command line");
    app.add_flag("--no-fork-launch", options.bNoForkLaunch,
                 "start each host from its executable, not forked by the host's\n"
                 "launcher (which loads what every phone needs once)");
    app.add_flag("--results-window", options.bResultsWindow,
                 "(dialog) open the Results window with the live figures at once");
    app.add_flag("--mosaic-window", options.bMosaicWindow,
                 "(dialog) open the Mosaic window (every phone's screen) at once");

    AddRunOptions(app, options, given);
    AddResultOptions(app, options, given);
    AddUserOptions(app, options, given);
    AddReleaseOptions(app, options, given);
}

// /proc/PID/cmdline, and so the process list, reads the arguments from the process's own memory: the
// user and password of a --barrier URL are overwritten there, given well or not.
void BlankBarrierCredentials(int argc, char** argv)
{
    constexpr std::string_view kBarrier = "--barrier";
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == kBarrier && i + 1 < argc)
            BlankUrlCredentials(argv[++i]);
        else if (arg.starts_with(kBarrier) && arg.size() > kBarrier.size() && arg[kBarrier.size()] == '=')
            BlankUrlCredentials(argv[i] + kBarrier.size() + 1);
    }
}
} // namespace

std::string TesterUsage()
{
    CLI::App app;
    TesterOptions options;
    Given given;
    AddOptions(app, options, given);
    return app.help();
}

std::optional<TesterOptions> ParseTesterOptions(int argc, char** argv, std::string& error)
{
    TesterOptions options;
    Given given;
    CLI::App app;
    AddOptions(app, options, given);
    const CommandLine::EResult parsed = CommandLine::Parse(app, argc, argv, error);
    BlankBarrierCredentials(argc, argv);
    if (parsed == CommandLine::EResult::Error)
        return std::nullopt;
    if (parsed == CommandLine::EResult::Help)
    {
        options.bHelp = true;
        return options;
    }
    options.bAnyRunOption = std::any_of(given.runOptions.begin(), given.runOptions.end(),
                                        [](const CLI::Option* option) { return option->count() > 0; });
    if (given.launchInterval->count() > 0 && given.ramp->count() > 0)
        error = "--launch-interval and --ramp both set the launch pace: give one of them";
    else if (options.bAnyRunOption && !options.bHeadless)
        error = "run options need --headless (the dialog edits these settings itself)";
    else if (options.barrier && options.nTesters == 0)
        error = "--barrier needs --testers K: how many testers meet there";
    else if (options.nTesters != 0 && !options.barrier)
        error = "--testers needs --barrier redis://HOST:PORT/NAME";
    else if (given.barrierTimeout->count() > 0 && !options.barrier)
        error = "--barrier-timeout needs --barrier";
    else if (options.nReleaseAtUs && options.barrier)
        error = "--release-at and --barrier exclude each other: release at an instant or on the barrier";
    else if (options.strScript.empty())
    {
        for (const CLI::Option* option : given.userOptions)
            if (option->count() > 0)
                error = option->get_name() + " needs --script FILE.lua";
    }
    if (!error.empty())
        return std::nullopt;
    options.bConnect = options.bConnect || options.nReleaseAtUs || options.barrier;
    return options;
}

} // namespace Tester
