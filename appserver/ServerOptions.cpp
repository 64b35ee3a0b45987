#include "appserver/ServerOptions.h"

#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <cstring>

namespace AppServer
{
namespace
{
constexpr double kMaxDurationSeconds = 7 * 24 * 3600.0; // a run is bounded; a week is plenty
constexpr int kMaxFps = 60;
constexpr int kMaxKeyDelayMs = 60000;
} // namespace

const char* UsageText()
{
    return "Usage: orva-appserver --listen 127.0.0.1:PORT [options]\n"
           "A test application server for ORVA phones: answers APPCONFIG with an application list,\n"
           "drives control commands from a scenario, and serves application screens over RFB.\n"
           "\n"
           "  --listen 127.0.0.1:PORT   loopback address to listen on; port 0 picks a free port.\n"
           "                            Prints 'listening 127.0.0.1:<port>' once it listens.\n"
           "  --allow-nonloopback       let --listen take an address outside 127.0.0.0/8 (e.g. a\n"
           "                            test network namespace's); without it such an address is\n"
           "                            refused.\n"
           "  --apps FILE               applications, one a line: id|name|text3|text4|flag5|flag6|icon.png\n"
           "                            (icon relative to FILE's folder, empty for a generated icon;\n"
           "                            '#' comments). Default: Phonebook (flag6), Messages (flag5),\n"
           "                            Settings.\n"
           "  --scenario FILE           control commands sent to every phone after its list, one a\n"
           "                            line: DELAY_MS TYPE [field=value ...]; DELAY_MS after the line\n"
           "                            before. Fields: type 6 number=TEXT; type 7 route= coding=\n"
           "                            option= local= remote= address=A.B.C.D; type 12 seconds=N;\n"
           "                            type 13 flags= kind= name= value=; type 15 address=A.B.C.D\n"
           "                            port=N; any type payload=HEX (raw payload) and length=N (an\n"
           "                            nLength differing from the payload). Values may be quoted.\n"
           "  --stats FILE              JSON counters, rewritten every second and at exit.\n"
           "  --duration SECONDS        stop after this long (default: on SIGTERM/SIGINT only).\n"
           "  --user U --password P     credentials phones must send (default: UserName/Password of\n"
           "                            section Settings in orva-defaults.ini next to this program).\n"
           "  --rfb-version 3.3|3.8     ProtocolVersion offered on screen connections (default 3.3;\n"
           "                            a 3.3 answer is accepted either way).\n"
           "  --fps N                   screen updates per second at most (default 2, 1 to 60).\n"
           "  --changing                the screens change for every update: their clock counts in\n"
           "                            steps of 1/N s (N of --fps), not in seconds.\n"
           "                            SIGUSR1 holds every screen still, the next SIGUSR1 lets them\n"
           "                            change again (with or without --changing).\n"
           "  --rfb-upstream HOST:PORT  relay screen connections to this loopback RFB server instead\n"
           "                            of serving our own screens.\n"
           "  --header-timeout SECONDS  close a connection that has not sent a complete request header\n"
           "                            this long after it was accepted (default 30).\n"
           "  --key-delay MS[:JITTER]   the answer to each key leaves MS milliseconds after the key\n"
           "                            came, plus or minus up to JITTER (uniform; JITTER at most MS,\n"
           "                            MS at most 60000; default 0), and at once then, whatever\n"
           "                            --fps allows. Keys are answered in the order they came.\n"
           "\n"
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
           "  --help                    this text.\n"
           "\n"
           "Exit status: 0 after a normal stop, 2 for a bad command line or input file.\n";
}

bool IsLoopbackAddress(const std::string& host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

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

EParseResult ParseCommandLine(int argc, char** argv, SERVER_OPTIONS& options, std::string& error)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return EParseResult::Help;
        auto value = [&](std::string& out) -> bool
        {
            if (i + 1 >= argc)
            {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--listen")
        {
            if (!value(v))
                return EParseResult::Error;
            if (!ParseEndpoint(v, true, options.strListenHost, options.nListenPort))
            {
                error = "--listen takes an address A.B.C.D:PORT, not '" + v + "'";
                return EParseResult::Error;
            }
            options.bListenGiven = true;
        }
        else if (arg == "--allow-nonloopback")
        {
            options.bAllowNonLoopback = true;
        }
        else if (arg == "--apps" || arg == "--scenario" || arg == "--stats")
        {
            if (!value(v))
                return EParseResult::Error;
            (arg == "--apps"       ? options.strAppsFile
             : arg == "--scenario" ? options.strScenarioFile
                                   : options.strStatsFile) = v;
        }
        else if (arg == "--duration")
        {
            if (!value(v))
                return EParseResult::Error;
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(d) || d <= 0 || d > kMaxDurationSeconds)
            {
                error = "--duration takes seconds above 0 (at most a week), not '" + v + "'";
                return EParseResult::Error;
            }
            options.dDurationSeconds = d;
        }
        else if (arg == "--header-timeout")
        {
            if (!value(v))
                return EParseResult::Error;
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(d) || d <= 0 || d > kMaxDurationSeconds)
            {
                error = "--header-timeout takes seconds above 0 (at most a week), not '" + v + "'";
                return EParseResult::Error;
            }
            options.dHeaderTimeoutSeconds = d;
        }
        else if (arg == "--user")
        {
            if (!value(options.strUser))
                return EParseResult::Error;
            options.bUserGiven = true;
        }
        else if (arg == "--password")
        {
            if (!value(options.strPassword))
                return EParseResult::Error;
            options.bPasswordGiven = true;
        }
        else if (arg == "--rfb-version")
        {
            if (!value(v))
                return EParseResult::Error;
            if (v != "3.3" && v != "3.8")
            {
                error = "--rfb-version takes 3.3 or 3.8";
                return EParseResult::Error;
            }
            options.nRfbMinor = v == "3.3" ? 3 : 8;
        }
        else if (arg == "--fps")
        {
            if (!value(v))
                return EParseResult::Error;
            int fps = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), fps);
            if (ec != std::errc() || p != v.data() + v.size() || fps < 1 || fps > kMaxFps)
            {
                error = "--fps takes 1 to 60";
                return EParseResult::Error;
            }
            options.nFps = fps;
        }
        else if (arg == "--key-delay")
        {
            if (!value(v))
                return EParseResult::Error;
            auto colon = v.find(':');
            auto number = [](std::string_view text, int& out)
            {
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
                return !text.empty() && ec == std::errc() && p == text.data() + text.size() && out >= 0 &&
                       out <= kMaxKeyDelayMs;
            };
            int delay = 0, jitter = 0;
            if (!number(std::string_view(v).substr(0, colon), delay) ||
                (colon != std::string::npos && !number(std::string_view(v).substr(colon + 1), jitter)) ||
                jitter > delay)
            {
                error = "--key-delay takes MS[:JITTER_MS], 0 to 60000 with JITTER at most MS, not '" + v + "'";
                return EParseResult::Error;
            }
            options.nKeyDelayMs = delay;
            options.nKeyJitterMs = jitter;
        }
        else if (arg == "--changing")
            options.bChanging = true;
        else if (arg == "--rfb-upstream")
        {
            if (!value(v))
                return EParseResult::Error;
            if (!ParseLoopbackEndpoint(v, false, options.strUpstreamHost, options.nUpstreamPort))
            {
                error = "--rfb-upstream takes a loopback address 127.x.x.x:PORT, not '" + v + "'";
                return EParseResult::Error;
            }
        }
        else
        {
            error = "unknown argument '" + arg + "' (see --help)";
            return EParseResult::Error;
        }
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
    if (options.bUserGiven != options.bPasswordGiven)
    {
        error = "--user and --password go together";
        return EParseResult::Error;
    }
    return EParseResult::Run;
}
} // namespace AppServer
