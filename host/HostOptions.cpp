#include "host/HostOptions.h"

#include "platform/MessageBox.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace
{
// The tester starts every host with this one fixed argument.
constexpr std::string_view kPhoneArgument = "phone";

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0); // decimal or 0x hex
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max)
        return false;
    out = value;
    return true;
}

bool ParseCodes(const std::string& list, std::set<unsigned>& codes)
{
    std::size_t start = 0;
    while (start <= list.size())
    {
        const std::size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned long code = 0;
        if (!ParseNumber(item, 0xFFFFFFFFul, code))
            return false;
        codes.insert(static_cast<unsigned>(code));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}
} // namespace

const char* HostUsage()
{
    return "Usage: orva [options] [phone]\n"
           "Client host of the ORVA phone emulator: loads libi4700ORVA.so from its own folder and\n"
           "connects the emulated phone to the server named in the settings (section \"Settings\",\n"
           "keys \"ServerIP\" and \"ServerPort\").\n"
           "\n"
           "Options:\n"
           "  --settings FILE     settings file (default: settings.ini next to orva, or in\n"
           "                      $XDG_CONFIG_HOME/orva, ~/.config/orva, when that folder is not writable)\n"
           "  --headless          no windows on screen (also when there is no display)\n"
           "  --refuse CODE[,..]  answer 1 instead of 0 to these event codes (decimal or 0x hex)\n"
           "  --answer yes|no     what headless message boxes answer\n"
           "  --choose N|cancel   what the headless application chooser picks (0 is the first)\n"
           "  --snapshot FILE     where the session window saves its picture\n"
           "  --results FILE      started by hand, without a tester: record what the phone does and\n"
           "                      write its summary (phases, failures, state) as JSON when the host\n"
           "                      ends (window closed, SIGINT or SIGTERM)\n"
           "  --help              this text\n"
           "  phone               the fixed argument the tester passes; accepted and ignored\n"
           "\n"
           "Environment (set by the tester for the hosts it starts):\n"
           "  ORVA_PHONE_INDEX=N          launch number, 1-based: the window's cell on the screen\n"
           "                              and the phone's results slot\n"
           "  ORVA_TESTER_RECT=x,y,w,h    the tester dialog's frame: host windows leave it uncovered\n"
           "\n"
           "Exit codes:\n"
           "  0    the main window was closed\n"
           "  1    bad command line\n"
           "  2    settings file missing or without a usable ServerIP / ServerPort\n"
           "  3    plug-in, one of its exports or its controller missing\n"
           "  4    --results: the results cannot be recorded or the file's folder is not writable\n"
           "  130  ended by SIGINT\n"
           "  143  ended by SIGTERM\n";
}

bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0)
        {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos)
            {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        auto value = [&](std::string& out)
        {
            if (inlineValue)
            {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= argc)
            {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto noValue = [&]()
        {
            if (inlineValue)
                error = arg + " takes no value";
            return !inlineValue;
        };

        std::string v;
        if (arg == "--help" || arg == "-h")
        {
            if (!noValue())
                return false;
            options.bHelp = true;
        }
        else if (arg == "--headless")
        {
            if (!noValue())
                return false;
            options.bHeadless = true;
        }
        else if (arg == "--settings")
        {
            if (!value(options.strSettings))
                return false;
            if (options.strSettings.empty())
            {
                error = "--settings needs a file name";
                return false;
            }
        }
        else if (arg == "--refuse")
        {
            if (!value(v))
                return false;
            if (!ParseCodes(v, options.refusedCodes))
            {
                error = "--refuse expects event codes such as 0x3002,0x5003, not \"" + v + "\"";
                return false;
            }
        }
        else if (arg == "--answer")
        {
            if (!value(v))
                return false;
            if (v == "yes")
                options.nAnswer = IDYES;
            else if (v == "no")
                options.nAnswer = IDNO;
            else
            {
                error = "--answer expects yes or no, not \"" + v + "\"";
                return false;
            }
        }
        else if (arg == "--choose")
        {
            if (!value(v))
                return false;
            unsigned long n = 0;
            if (v == "cancel")
                options.nChoice.reset();
            else if (ParseNumber(v, 0x7FFFFFFFul, n))
                options.nChoice = static_cast<int>(n);
            else
            {
                error = "--choose expects a position or cancel, not \"" + v + "\"";
                return false;
            }
            options.bChooseSet = true;
        }
        else if (arg == "--snapshot")
        {
            if (!value(options.strSnapshot))
                return false;
        }
        else if (arg == "--results")
        {
            if (!value(options.strResults))
                return false;
            if (options.strResults.empty())
            {
                error = "--results needs a file name";
                return false;
            }
        }
        else if (arg == kPhoneArgument)
        {
        }
        else
        {
            error = "unknown argument \"" + arg + "\"";
            return false;
        }
    }
    return true;
}
