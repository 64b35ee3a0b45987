#include "tester/TesterOptions.h"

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

namespace
{
// A load run that lasts longer than a day is a typing mistake.
constexpr int kMaxRunSeconds = 86400;
// A run's name goes into summaries, CSV rows and the report's title lines.
constexpr std::size_t kMaxNameLength = 64;
constexpr const char* kRedisPasswordVariable = "ORVA_REDIS_PASSWORD";
// A minute between two launches, or ten thousand launches a second, is past any real run.
constexpr int kMaxLaunchIntervalMs = 60000;
constexpr double kMaxLaunchesPerSecond = 10000;
constexpr auto kMaxRampStage = std::chrono::hours(24);

std::optional<int> ParseNumber(std::string_view text, int low, int high)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

bool IsDottedAddress(std::string_view text)
{
    int parts = 0;
    std::size_t start = 0;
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
bool ParseMetricsAddress(std::string_view text, TesterOptions& options)
{
    const std::size_t colon = text.rfind(':');
    const std::string_view address = colon == std::string_view::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (!IsDottedAddress(address) || !ParseNumber(port, 0, 65535))
        return false;
    options.strMetrics = std::string(address) + ":" + std::string(port);
    options.bMetricsAnyAddress = address.rfind("127.", 0) != 0;
    return true;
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
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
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
    if (duration > kMaxRampStage)
        return std::nullopt;
    return duration;
}
} // namespace

std::chrono::milliseconds LaunchPace::Due(int launch) const
{
    if (ramp.empty())
        return interval * launch;
    double startMs = 0;
    double left = launch; // launches before this one that fall in this stage or later
    for (std::size_t i = 0; i < ramp.size(); ++i)
    {
        const RampStage& stage = ramp[i];
        const double inStage = stage.dPerSecond * static_cast<double>(stage.duration.count()) / 1000.0;
        if (left < inStage || i + 1 == ramp.size())
            return std::chrono::milliseconds(std::llround(startMs + left * 1000.0 / stage.dPerSecond));
        left -= inStage;
        startMs += static_cast<double>(stage.duration.count());
    }
    return std::chrono::milliseconds(0);
}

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
        if (rest.empty() && last)
            parsed.duration = kMaxRampStage; // the last stage's rate goes on anyway
        else
        {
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

std::string TesterUsage()
{
    return "Usage: ORVATest [--settings FILE] [--results-window] [--mosaic-window] [--headless [run "
           "options]]\n"
           "Load tester of the ORVA phone emulator: edits the settings file the client hosts read,\n"
           "starts copies of the client host orva from its own folder, counts them, releases them to\n"
           "connect at one time and terminates them.\n"
           "\n"
           "  --settings FILE           settings file (default: settings.ini next to ORVATest)\n"
           "  --headless                no dialog: run a load test from the command line\n"
           "  --results-window          (dialog) open the Results window with the live figures at once\n"
           "  --mosaic-window           (dialog) open the Mosaic window (every phone's screen) at once\n"
           "  --help                    this text\n"
           "\n"
           "Run options (with --headless; each edits the settings file first, as the dialog would):\n"
           "  --copies N                client hosts to start (default: NumberCopies)\n"
           "  --launch-interval MS      between two launches (default 100; 0: one after the other)\n"
           "  --ramp RATE/s:TIME,...    launches a second for a time, stage after stage, in place of\n"
           "                            --launch-interval: 10/s:30s,50/s:1m (TIME in ms, s or m); the\n"
           "                            last stage's rate goes on until every copy is started\n"
           "  --connect                 fire the connect signal once every copy runs, or when the count\n"
           "                            has not grown for --connect-after seconds after the last launch\n"
           "  --connect-after SECONDS   (default 10)\n"
           "  --run SECONDS             how long to run after the last launch and after Connect before\n"
           "                            closing every copy (default 10)\n"
           "  --server A.B.C.D          ServerIP\n"
           "  --port N                  ServerPort\n"
           "  --type CODE|NAME          SetType: 4700, 6450, 6430, 6460, 6475, 3815 or i4700, 6450k, ...\n"
           "  --light-client[=BOOL]     UseLightClient (true when given without a value)\n"
           "  --default-app N           DefaultApp (0: none)\n"
           "  --one-time-connection[=BOOL]  OneTimeConnection\n"
           "  --snapshots N             the first N copies save their screen as PNG beside their log\n"
           "  --host FILE               client host to start in place of orva (for tests)\n"
           "\n"
           "Results (with --headless; every phone measures itself, the tester adds it up):\n"
           "  --summary FILE.json       the end-of-run summary as JSON\n"
           "  --csv PREFIX              PREFIX_history.csv (a row a second) and PREFIX_phones.csv (a row a "
           "phone)\n"
           "  --mosaic FILE.png         every phone's screen in a grid, framed by its state; rewritten\n"
           "                            every few seconds and at the end\n"
           "  --metrics [ADDRESS:]PORT  Prometheus text on http://ADDRESS:PORT/metrics while the run lasts\n"
           "                            (ADDRESS 127.0.0.1 unless named; port 0 picks one)\n"
           "  --threshold EXPR          a pass criterion, repeatable: appconfig.p95<100ms,\n"
           "                            connect_to_screen.max<=2s, failures<1%, "
           "failures.appconfig.http_403==0,\n"
           "                            phones.shown>=990 (phases: release, control_connect, appconfig,\n"
           "                            screen_connect, first_frame, connect_to_screen, update, "
           "key_to_screen)\n"
           "\n"
           "  --report FILE.html        the run as one HTML file with charts, readable offline\n"
           "  --name NAME               this tester's name in the summary (default: the host name)\n"
           "\n"
           "Several testers released together (with --headless; each implies --connect):\n"
           "  --release-at TIME         set Connect at this wall-clock instant, epoch milliseconds or\n"
           "                            ISO 8601 with a zone (2026-12-18T17:40:00.250Z); clocks kept by\n"
           "                            NTP/chrony. Copies not running by then are not waited for.\n"
           "  --barrier redis://[:PASSWORD@]HOST:PORT/NAME\n"
           "                            once the copies run, meet the other testers at a barrier in\n"
           "                            Redis and set Connect when all have arrived; the password may\n"
           "                            come from ORVA_REDIS_PASSWORD instead (it is never printed)\n"
           "  --testers K               how many testers meet at the barrier (needs --barrier)\n"
           "  --barrier-timeout SECONDS how long to wait for them, counted from the first connect to\n"
           "                            Redis (default 120); then the run ends with an error naming how\n"
           "                            many arrived, and exit status 1\n"
           "\n"
           "The run prints \"Launched: N\" whenever the count changes and once a second, each time followed\n"
           "by a progress line (elapsed time, phones by state, failures, updates per second, p95 of\n"
           "appconfig and connect_to_screen), \"launching K/N\" while it starts hosts, \"Connect set at "
           "MS\"\n"
           "(milliseconds since the epoch) when it fires the connect signal, and the summary table at the "
           "end.\n"
           "The settings the hosts read (ServerIP, ServerPort, SetType, DefaultApp) are checked first; the\n"
           "run's own flags hold for the run even when the settings file cannot be written.\n"
           "Exit status:\n"
           "  0    every phone reached the state asked for (a screen shown when DefaultApp opens an\n"
           "       application, the application list received otherwise) and every threshold held\n"
           "  1    some phones did not, or fewer copies started than asked (the summary says which and "
           "why),\n"
           "       or another tester runs\n"
           "  2    a wrong command line or wrong settings (nothing is started)\n"
           "  99   a threshold failed (over 1)\n"
           "  130  interrupted (every copy started is closed first)\n";
}

std::optional<TesterOptions> ParseTesterOptions(int argc, char** argv, std::string& error)
{
    TesterOptions options;
    bool barrierTimeoutGiven = false;
    bool launchInterval = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos)
        {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        auto value = [&](std::string_view& out)
        {
            if (inlineValue)
            {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= argc)
            {
                error = std::string(arg) + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto flag = [&](std::optional<bool>& out)
        {
            if (!inlineValue || *inlineValue == "true")
                out = true;
            else if (*inlineValue == "false")
                out = false;
            else
            {
                error = std::string(arg) + " takes true or false, not \"" + std::string(*inlineValue) + "\"";
                return false;
            }
            options.bAnyRunOption = true;
            return true;
        };
        std::string_view v;
        if (arg == "--help" || arg == "-h")
            options.bHelp = true;
        else if (arg == "--headless")
            options.bHeadless = true;
        else if (arg == "--settings" || arg == "--host" || arg == "--summary" || arg == "--csv" ||
                 arg == "--report")
        {
            if (!value(v))
                return std::nullopt;
            if (v.empty())
            {
                error = std::string(arg) + " needs a file name";
                return std::nullopt;
            }
            const bool runFile = arg == "--summary" || arg == "--csv" || arg == "--report";
            std::string& file = arg == "--settings" ? options.strSettings
                                : arg == "--host"   ? options.strHost
                                : arg == "--csv"    ? options.strCsvPrefix
                                : arg == "--report" ? options.strReportFile
                                                    : options.strSummaryFile;
            file = std::string(v);
            options.bAnyRunOption = options.bAnyRunOption || runFile;
        }
        else if (arg == "--copies")
        {
            if (!value(v))
                return std::nullopt;
            options.nCopies = ParseNumber(v, 0, TesterSettings::kMaxCopies);
            if (!options.nCopies)
            {
                error = "--copies expects 0 to " + std::to_string(TesterSettings::kMaxCopies) + ", not \"" +
                        std::string(v) + "\"";
                return std::nullopt;
            }
            options.bAnyRunOption = true;
        }
        else if (arg == "--launch-interval")
        {
            if (!value(v))
                return std::nullopt;
            const std::optional<int> ms = ParseNumber(v, 0, kMaxLaunchIntervalMs);
            if (!ms)
            {
                error = "--launch-interval expects milliseconds from 0 to " +
                        std::to_string(kMaxLaunchIntervalMs) + ", not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.pace.interval = std::chrono::milliseconds(*ms);
            launchInterval = true;
            options.bAnyRunOption = true;
        }
        else if (arg == "--ramp")
        {
            if (!value(v))
                return std::nullopt;
            std::string why;
            std::optional<std::vector<RampStage>> ramp = ParseRamp(v, why);
            if (!ramp)
            {
                error = "--ramp \"" + std::string(v) + "\": " + why;
                return std::nullopt;
            }
            options.pace.ramp = std::move(*ramp);
            options.bAnyRunOption = true;
        }
        else if (arg == "--connect")
        {
            options.bConnect = true;
            options.bAnyRunOption = true;
        }
        else if (arg == "--run" || arg == "--connect-after")
        {
            if (!value(v))
                return std::nullopt;
            const std::optional<int> seconds = ParseNumber(v, 0, kMaxRunSeconds);
            if (!seconds)
            {
                error = std::string(arg) + " expects seconds from 0 to " + std::to_string(kMaxRunSeconds) +
                        ", not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            (arg == "--run" ? options.nRunSeconds : options.nConnectAfterSeconds) = *seconds;
            options.bAnyRunOption = true;
        }
        else if (arg == "--server")
        {
            if (!value(v))
                return std::nullopt;
            if (!IsDottedAddress(v))
            {
                error = "--server expects a dotted IPv4 address, not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.strServer = std::string(v);
            options.bAnyRunOption = true;
        }
        else if (arg == "--port")
        {
            if (!value(v))
                return std::nullopt;
            if (!ParseNumber(v, 1, 65535))
            {
                error = "--port expects 1 to 65535, not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.strPort = std::string(v);
            options.bAnyRunOption = true;
        }
        else if (arg == "--type")
        {
            if (!value(v))
                return std::nullopt;
            const ORVA::DeviceModel* row = ORVA::FindDeviceModel(v);
            if (row == nullptr)
            {
                if (const std::optional<int> code = ParseNumber(v, 0, 99999))
                    row = ORVA::FindDeviceModel(*code);
            }
            if (row == nullptr)
            {
                error = "--type expects one of 4700, 6450, 6430, 6460, 6475, 3815 (or their names), not \"" +
                        std::string(v) + "\"";
                return std::nullopt;
            }
            options.nType = row->nCode;
            options.bAnyRunOption = true;
        }
        else if (arg == "--snapshots")
        {
            if (!value(v))
                return std::nullopt;
            const std::optional<int> n = ParseNumber(v, 0, TesterSettings::kMaxCopies);
            if (!n)
            {
                error = "--snapshots expects 0 to " + std::to_string(TesterSettings::kMaxCopies) +
                        ", not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.nSnapshots = *n;
            options.bAnyRunOption = true;
        }
        else if (arg == "--default-app")
        {
            if (!value(v))
                return std::nullopt;
            if (!ParseNumber(v, 0, 999999))
            {
                error =
                    "--default-app expects an application number (0: none), not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.strDefaultApp = std::string(v);
            options.bAnyRunOption = true;
        }
        else if (arg == "--metrics")
        {
            if (!value(v))
                return std::nullopt;
            if (!ParseMetricsAddress(v, options))
            {
                error = "--metrics expects PORT or A.B.C.D:PORT, not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.bAnyRunOption = true;
        }
        else if (arg == "--threshold")
        {
            if (!value(v))
                return std::nullopt;
            std::string why;
            if (!Results::ParseThreshold(std::string(v), why))
            {
                error = "--threshold \"" + std::string(v) + "\": " + why;
                return std::nullopt;
            }
            options.thresholds.emplace_back(v);
            options.bAnyRunOption = true;
        }
        else if (arg == "--release-at")
        {
            if (!value(v))
                return std::nullopt;
            options.nReleaseAtUs = Release::ParseReleaseInstant(v, error);
            if (!options.nReleaseAtUs ||
                !Release::CheckInstantAhead(*options.nReleaseAtUs, Release::WallClockNow(), error))
                return std::nullopt;
            options.bAnyRunOption = true;
        }
        else if (arg == "--barrier")
        {
            if (!value(v))
                return std::nullopt;
            options.barrier = Release::ParseBarrierUrl(v, error, std::getenv(kRedisPasswordVariable));
            BlankUrlCredentials(argv[i] + (v.data() - argv[i]));
            if (!options.barrier)
                return std::nullopt;
            options.bAnyRunOption = true;
        }
        else if (arg == "--testers")
        {
            if (!value(v))
                return std::nullopt;
            const std::optional<int> testers = Release::ParseTesterCount(v, error);
            if (!testers)
                return std::nullopt;
            options.nTesters = *testers;
            options.bAnyRunOption = true;
        }
        else if (arg == "--barrier-timeout")
        {
            if (!value(v))
                return std::nullopt;
            const std::optional<int> seconds = ParseNumber(v, 1, kMaxRunSeconds);
            if (!seconds)
            {
                error = "--barrier-timeout expects seconds from 1 to " + std::to_string(kMaxRunSeconds) +
                        ", not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.nBarrierTimeoutSeconds = *seconds;
            barrierTimeoutGiven = true;
            options.bAnyRunOption = true;
        }
        else if (arg == "--name")
        {
            if (!value(v))
                return std::nullopt;
            if (!IsRunName(v))
            {
                error = "--name expects 1 to " + std::to_string(kMaxNameLength) +
                        " printable characters without spaces, not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
            options.strName = std::string(v);
            options.bAnyRunOption = true;
        }
        else if (arg == "--results-window")
            options.bResultsWindow = true;
        else if (arg == "--mosaic-window")
            options.bMosaicWindow = true;
        else if (arg == "--mosaic")
        {
            if (!value(v))
                return std::nullopt;
            if (v.empty())
            {
                error = "--mosaic needs a file name";
                return std::nullopt;
            }
            options.strMosaicFile = std::string(v);
            options.bAnyRunOption = true;
        }
        else if (arg == "--light-client")
        {
            if (!flag(options.bLightClient))
                return std::nullopt;
        }
        else if (arg == "--one-time-connection")
        {
            if (!flag(options.bOneTimeConnection))
                return std::nullopt;
        }
        else
        {
            error = "unknown argument \"" + std::string(argv[i]) + "\" (see --help)";
            return std::nullopt;
        }
    }
    if (launchInterval && !options.pace.ramp.empty())
    {
        error = "--launch-interval and --ramp both set the launch pace: give one of them";
        return std::nullopt;
    }
    if (options.bAnyRunOption && !options.bHeadless)
    {
        error = "run options need --headless (the dialog edits these settings itself)";
        return std::nullopt;
    }
    if (options.barrier && options.nTesters == 0)
        error = "--barrier needs --testers K: how many testers meet there";
    else if (options.nTesters != 0 && !options.barrier)
        error = "--testers needs --barrier redis://HOST:PORT/NAME";
    else if (barrierTimeoutGiven && !options.barrier)
        error = "--barrier-timeout needs --barrier";
    else if (options.nReleaseAtUs && options.barrier)
        error = "--release-at and --barrier exclude each other: release at an instant or on the barrier";
    if (!error.empty())
        return std::nullopt;
    options.bConnect = options.bConnect || options.nReleaseAtUs || options.barrier;
    return options;
}
