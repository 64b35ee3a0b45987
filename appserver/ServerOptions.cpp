/*
 * Turns the command line into a SERVER_OPTIONS. AddOptions ties the options to its fields;
 * ParseCommandLine runs the parse and then makes the checks that depend on more than one option.
 * UsageText is built from the same AddOptions, so the help and the parser share one definition.
 * Values with a restricted form go through callbacks that hand CommandLine::Fail the message to
 * show, and the endpoint parsers write their outputs only on success.
 */
#include "appserver/ServerOptions.h"

#include "common/cli/CommandLine.h"

#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace AppServer
{
namespace
{
constexpr double kMaxDurationSeconds = 7 * 24 * 3600.0; // a run is bounded; a week is plenty
constexpr int kMaxFps = 60;
// The error and help texts of --key-delay spell out 60000, so they have to change together with
// this.
constexpr int kMaxKeyDelayMs = 60000;
} // namespace

namespace
{
// Accepts what strtod takes to the last character: "1.5" and "1e3" pass, while "10s" stops at the
// s and gives nullopt. strtod also reads "inf" and "nan", hence the isfinite test. Zero is
// refused, because a dDurationSeconds of 0 already means running until a signal.
std::optional<double> ParseSeconds(const std::string& text)
{
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > kMaxDurationSeconds)
        return std::nullopt;
    return seconds;
}

// The callbacks and bindings keep references into options, so options has to outlive the parse. An
// option that is not given leaves its field at the default from SERVER_OPTIONS.
void AddOptions(CLI::App& app, SERVER_OPTIONS& options)
{
    CommandLine::Prepare(
        app, "Usage: orva-appserver --listen 127.0.0.1:PORT [options]",
        "A test application server for ORVA phones: answers APPCONFIG with an application "
        "list,\ndrives control commands from a scenario, and serves application screens over "
        "RFB.\n",
        "Walking an application: every screen is a list (the Phonebook's nine entries with their\n"
        "numbers, the other applications a menu of six), six lines to a page. Up/Down move the\n"
        "highlight (wrapping), a digit key 1-9 (KP_1..KP_9 or 1..9) highlights that line, Return or\n"
        "a click on a line opens its own screen. There Escape, BackSpace or F2 (the Back soft key)\n"
        "return to the list with the line still highlighted; on a Phonebook entry Return or F1 (the\n"
        "Dial soft key) sends the phone a dial command (type 6) with the entry's number on its\n"
        "control connection (the one with the same x-hwid) and shows 'Calling NUMBER'. Other keys\n"
        "change nothing. Each key-down is answered by the next update that leaves after its delay;\n"
        "the stats file lists each key's arrival and answer ('keys', the last 100000).\n"
        "\n"
        "Exit status: 0 after a normal stop, 2 for a bad command line or input file.\n");
    app.add_option_function<std::string>(
           "--listen",
           [&options](const std::string& value)
           {
               // Only the form is checked here; the loopback rule depends on another option and
               // waits for ParseCommandLine.
               if (!ParseEndpoint(value, true, options.strListenHost, options.nListenPort))
                   CommandLine::Fail("--listen takes an address A.B.C.D:PORT, not '" + value + "'");
               // The host has a default and port 0 is a valid value, so neither can tell a given
               // --listen from a missing one; this flag does.
               options.bListenGiven = true;
           },
           "loopback address to listen on; port 0 picks a free port.\n"
           "Prints 'listening 127.0.0.1:<port>' once it listens.")
        ->option_text("127.0.0.1:PORT");
    app.add_flag("--allow-nonloopback", options.bAllowNonLoopback,
                 "let --listen take an address outside 127.0.0.0/8 (e.g. a\n"
                 "test network namespace's); without it such an address is\nrefused.");
    app.add_option("--apps", options.strAppsFile,
                   "applications, one a line: id|name|text3|text4|flag5|flag6|icon.png\n"
                   "(icon relative to FILE's folder, empty for a generated icon;\n"
                   "'#' comments). Default: Phonebook (flag6), Messages (flag5),\nSettings.")
        ->option_text("FILE");
    app.add_option("--scenario", options.strScenarioFile,
                   "control commands sent to every phone after its list, one a\n"
                   "line: DELAY_MS TYPE [field=value ...]; DELAY_MS after the line\n"
                   "before. Fields: type 6 number=TEXT; type 7 route= coding=\n"
                   "option= local= remote= address=A.B.C.D; type 12 seconds=N;\n"
                   "type 13 flags= kind= name= value=; type 15 address=A.B.C.D\n"
                   "port=N; any type payload=HEX (raw payload) and length=N (an\n"
                   "nLength differing from the payload). Values may be quoted.")
        ->option_text("FILE");
    app.add_option("--stats", options.strStatsFile, "JSON counters, rewritten every second and at exit.")
        ->option_text("FILE");
    // Builds the callback for an option that takes seconds. The returned lambda keeps the name as
    // a bare pointer, so it must be a string literal or live as long. Capturing out by reference
    // binds to the options field itself and not to the parameter, so it stays valid after this
    // outer lambda has returned.
    const auto seconds = [](const char* name, double& out)
    {
        return [name, &out](const std::string& value)
        {
            const std::optional<double> parsed = ParseSeconds(value);
            // Fail must not return, since parsed is dereferenced right after it.
            if (!parsed)
                CommandLine::Fail(std::string(name) + " takes seconds above 0 (at most a week), not '" +
                                  value + "'");
            out = *parsed;
        };
    };
    app.add_option_function<std::string>("--duration", seconds("--duration", options.dDurationSeconds),
                                         "stop after this long (default: on SIGTERM/SIGINT only).")
        ->option_text("SECONDS");
    app.add_option_function<std::string>(
           "--user",
           [&options](const std::string& value)
           {
               options.strUser = value;
               // Recorded apart from the text, so ParseCommandLine can check the pair without
               // reading a meaning into an empty string.
               options.bUserGiven = true;
           },
           "credentials phones must send, with --password (default:\n"
           "UserName/Password of section Settings in orva-defaults.ini\nnext to this program).")
        ->option_text("U");
    app.add_option_function<std::string>(
           "--password",
           [&options](const std::string& value)
           {
               options.strPassword = value;
               options.bPasswordGiven = true;
           },
           "the password that goes with --user.")
        ->option_text("P");
    app.add_option_function<std::string>(
           "--rfb-version",
           [&options](const std::string& value)
           {
               if (value != "3.3" && value != "3.8")
                   CommandLine::Fail("--rfb-version takes 3.3 or 3.8, not '" + value + "'");
               options.nRfbMinor = value == "3.3" ? 3 : 8;
           },
           "ProtocolVersion offered on screen connections (default 3.3;\n"
           "a 3.3 answer is accepted either way).")
        ->option_text("3.3|3.8");
    app.add_option_function<std::string>(
           "--fps",
           [&options](const std::string& value)
           {
               // The lower bound of 1 matters beyond the message: the screens' clock is described
               // in steps of 1/nFps seconds, which has no value for 0.
               const std::optional<int> fps = CommandLine::ParseNumber(value, 1, kMaxFps);
               if (!fps)
                   CommandLine::Fail("--fps takes 1 to " + std::to_string(kMaxFps) + ", not '" + value + "'");
               options.nFps = *fps;
           },
           "screen updates per second at most (default 2, 1 to 60).")
        ->option_text("N");
    app.add_flag("--changing", options.bChanging,
                 "the screens change for every update: their clock counts in\n"
                 "steps of 1/N s (N of --fps), not in seconds.\n"
                 "SIGUSR1 holds every screen still, the next SIGUSR1 lets them\n"
                 "change again (with or without --changing).");
    app.add_option_function<std::string>(
           "--rfb-upstream",
           [&options](const std::string& value)
           {
               // Port 0 is refused because nUpstreamPort 0 means no relay: CreateScreenHandler
               // would then serve our own screens.
               if (!ParseLoopbackEndpoint(value, false, options.strUpstreamHost, options.nUpstreamPort))
                   CommandLine::Fail("--rfb-upstream takes a loopback address 127.x.x.x:PORT, not '" + value +
                                     "'");
           },
           "relay screen connections to this loopback RFB server instead\nof serving our own screens.")
        ->option_text("HOST:PORT");
    app.add_option_function<std::string>("--header-timeout",
                                         seconds("--header-timeout", options.dHeaderTimeoutSeconds),
                                         "close a connection that has not sent a complete request header\n"
                                         "this long after it was accepted (default 30).")
        ->option_text("SECONDS");
    app.add_option_function<std::string>(
           "--key-delay",
           [&options](const std::string& v)
           {
               // Splits at the first colon: "200:50" gives a delay of 200 and a jitter of 50.
               // Without a colon, find returns npos, substr(0, npos) takes the whole text and the
               // jitter stays 0. "200:" is refused, because the jitter part is then present but
               // empty.
               const auto colon = v.find(':');
               // from_chars skips no leading space and takes no plus sign, and it reports overflow
               // through ec. The test on p refuses trailing text such as "200ms", and a negative
               // number is caught by the range.
               const auto number = [](std::string_view text, int& out)
               {
                   auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
                   return !text.empty() && ec == std::errc() && p == text.data() + text.size() && out >= 0 &&
                          out <= kMaxKeyDelayMs;
               };
               int delay = 0, jitter = 0;
               // A jitter above the delay is refused so that delay minus jitter cannot fall below
               // 0, an answer before its key. The widest case, "50:50", spans 0 to 100 ms.
               if (!number(std::string_view(v).substr(0, colon), delay) ||
                   (colon != std::string::npos && !number(std::string_view(v).substr(colon + 1), jitter)) ||
                   jitter > delay)
                   CommandLine::Fail(
                       "--key-delay takes MS[:JITTER_MS], 0 to 60000 with JITTER at most MS, not '" + v +
                       "'");
               options.nKeyDelayMs = delay;
               options.nKeyJitterMs = jitter;
           },
           "the answer to each key leaves MS milliseconds after the key\n"
           "came, plus or minus up to JITTER (uniform; JITTER at most MS,\n"
           "MS at most 60000; default 0), and at once then, whatever\n"
           "--fps allows. Keys are answered in the order they came.")
        ->option_text("MS[:JITTER]");
}
} // namespace

// The text is a function-local static, built on the first call, so the returned pointer stays
// valid for the rest of the run and must not be freed.
const char* UsageText()
{
    static const std::string text = CommandLine::HelpOf<SERVER_OPTIONS>(AddOptions);
    return text.c_str();
}

bool IsLoopbackAddress(const std::string& host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Parses into locals and copies them out after both tests, so a well-formed address outside 127/8
// also leaves host and port untouched.
bool ParseLoopbackEndpoint(const std::string& text, bool allowZero, std::string& host, std::uint16_t& port)
{
    std::string h;
    std::uint16_t p = 0;
    if (!ParseEndpoint(text, allowZero, h, p) || !IsLoopbackAddress(h))
        return false;
    host = h;
    port = p;
    return true;
}

bool ParseEndpoint(const std::string& text, bool allowZero, std::string& host, std::uint16_t& port)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string h = text.substr(0, colon);
    in_addr address{};
    if (inet_pton(AF_INET, h.c_str(), &address) != 1)
        return false;
    // Wider than the port type, so 65536 arrives as a number that can be refused and not as a
    // wrapped 0. For an unsigned type from_chars takes no minus sign, so "-1" fails too.
    unsigned value = 0;
    const char* begin = text.c_str() + colon + 1;
    const char* end = text.c_str() + text.size();
    auto [p, ec] = std::from_chars(begin, end, value);
    if (begin == end || ec != std::errc() || p != end || value > 65535 || (!allowZero && value == 0))
        return false;
    host = h;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Gives Run only when the options are complete and fit together. After an Error, options may
// already hold values from the arguments that were read, so a caller has to go by the result and
// not by the fields.
EParseResult ParseCommandLine(int argc, char** argv, SERVER_OPTIONS& options, std::string& error)
{
    CLI::App app;
    AddOptions(app, options);
    // Only Run leaves the switch and reaches the checks below, so a request for help is answered
    // even without --listen.
    switch (CommandLine::Parse(app, argc, argv, error))
    {
    case CommandLine::EResult::Help:
        return EParseResult::Help;
    case CommandLine::EResult::Error:
        return EParseResult::Error;
    case CommandLine::EResult::Run:
        break;
    }
    if (!options.bListenGiven)
    {
        error = "--listen 127.0.0.1:PORT is required (see --help)";
        return EParseResult::Error;
    }
    // Checked once every argument is read, so the flag may come before or after --listen.
    if (!options.bAllowNonLoopback && !IsLoopbackAddress(options.strListenHost))
    {
        error = "--listen " + options.strListenHost +
                " is not a loopback address 127.x.x.x; add --allow-nonloopback to listen on it";
        return EParseResult::Error;
    }
    // The flags differ just when one of the two was given alone; both or neither pass.
    if (options.bUserGiven != options.bPasswordGiven)
    {
        error = "--user and --password go together";
        return EParseResult::Error;
    }
    return EParseResult::Run;
}
} // namespace AppServer
