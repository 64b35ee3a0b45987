#include "tester/TesterOptions.h"

#include "tester/DeviceTypes.h"
#include "tester/TesterSettings.h"

#include <charconv>
#include <string_view>

namespace
{
// A load run that lasts longer than a day is a typing mistake.
constexpr int kMaxRunSeconds = 86400;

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
} // namespace

std::string TesterUsage()
{
    return "Usage: ORVATest [--settings FILE] [--headless [run options]]\n"
           "Load tester of the ORVA phone emulator: edits the settings file the client hosts read,\n"
           "starts copies of the client host orva from its own folder, counts them, releases them to\n"
           "connect at one time and terminates them.\n"
           "\n"
           "  --settings FILE           settings file (default: settings.ini next to ORVATest)\n"
           "  --headless                no dialog: run a load test from the command line\n"
           "  --help                    this text\n"
           "\n"
           "Run options (with --headless; each edits the settings file first, as the dialog would):\n"
           "  --copies N                client hosts to start, 100 ms apart (default: NumberCopies)\n"
           "  --connect                 fire the connect signal once every copy runs\n"
           "  --run SECONDS             how long to count before closing every copy (default 10)\n"
           "  --server A.B.C.D          ServerIP\n"
           "  --port N                  ServerPort\n"
           "  --type CODE|NAME          SetType: 4700, 6450, 6430, 6460, 6475, 3815 or i4700, 6450k, ...\n"
           "  --light-client[=BOOL]     UseLightClient (true when given without a value)\n"
           "  --default-app N           DefaultApp (0: none)\n"
           "  --one-time-connection[=BOOL]  OneTimeConnection\n"
           "  --snapshots N             the first N copies save their screen as PNG beside their log\n"
           "  --host FILE               client host to start in place of orva (for tests)\n"
           "\n"
           "The run prints \"Launched: N\" whenever the count changes and once a second, and\n"
           "\"Connect set at MS\" (milliseconds since the epoch) when it fires the connect signal.\n"
           "Exit status: 0 the count reached the copies started, 1 it did not (or another tester runs),\n"
           "2 a wrong command line, 130 interrupted (every copy started is closed first).\n";
}

std::optional<TesterOptions> ParseTesterOptions(int argc, char** argv, std::string& error)
{
    TesterOptions options;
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
        else if (arg == "--settings" || arg == "--host")
        {
            if (!value(v))
                return std::nullopt;
            if (v.empty())
            {
                error = std::string(arg) + " needs a file name";
                return std::nullopt;
            }
            (arg == "--settings" ? options.strSettings : options.strHost) = std::string(v);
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
        else if (arg == "--connect")
        {
            options.bConnect = true;
            options.bAnyRunOption = true;
        }
        else if (arg == "--run")
        {
            if (!value(v))
                return std::nullopt;
            const std::optional<int> seconds = ParseNumber(v, 0, kMaxRunSeconds);
            if (!seconds)
            {
                error = "--run expects seconds from 0 to " + std::to_string(kMaxRunSeconds) + ", not \"" +
                        std::string(v) + "\"";
                return std::nullopt;
            }
            options.nRunSeconds = *seconds;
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
    if (options.bAnyRunOption && !options.bHeadless)
    {
        error = "run options need --headless (the dialog edits these settings itself)";
        return std::nullopt;
    }
    return options;
}
