/*
 * Turns the host's command line into a HostOptions and passes part of it on through environment
 * variables. ParseHostOptions and HostUsage both go through AddOptions, so parsing and help text
 * come from one option table. The handlers in that table vet values and write them straight into
 * the options, and a bad value ends in CommandLine::Fail with a message. CheckRecordPath and
 * ExportScriptOptions work on an already filled HostOptions, where an empty string means that the
 * option was not given.
 */
#include "host/HostOptions.h"

#include "common/cli/CommandLine.h"
#include "platform/MessageBox.h"
#include "plugin/core/HostInterface.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace Host
{

namespace
{
// The tester starts every host with this one fixed argument.
constexpr std::string_view kPhoneArgument = "phone";
// Where the option descriptions start in --help.
constexpr std::size_t kColumn = 22;

// Takes the whole text as one number from 0 to max, or returns false and leaves out as it was.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out)
{
    // strtoul accepts a minus sign and wraps the value around instead of failing, so a leading
    // sign is turned away first.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0); // decimal or 0x hex
    // end stops at the first character not read: for "12x" it points at the x, so the text is
    // refused rather than cut to 12.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max)
        return false;
    out = value;
    return true;
}

// Codes are inserted as they are read, so a false result can leave the set partly filled. In
// "0x3002,0x5003" the first comma is at 6, start moves to 7, and the second item runs to the end.
bool ParseCodes(const std::string& list, std::set<unsigned>& codes)
{
    std::size_t start = 0;
    // start may equal the size: after "7," it is 2, the item is empty and ParseNumber refuses it.
    // With a plain less-than, a trailing comma or an empty list would pass.
    while (start <= list.size())
    {
        const std::size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned long code = 0;
        // The limit is the largest 32-bit value, so the narrowing to unsigned below loses nothing.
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

namespace
{
// The handlers keep references into options, so it must outlive the parse that runs them.
void AddOptions(CLI::App& app, HostOptions& options)
{
    CommandLine::Prepare(
        app, "Usage: orva [options] [phone]",
        "Client host of the ORVA phone emulator: loads libi4700ORVA.so from its own folder and\n"
        "connects the emulated phone to the server named in the settings (section \"Settings\",\n"
        "keys \"ServerIP\" and \"ServerPort\").\n",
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
        "  5    --record: the script's folder is missing or not writable\n"
        "  130  ended by SIGINT\n"
        "  143  ended by SIGTERM\n",
        kColumn);
    // Builds the handler shared by the file options. The handler is run after this call has
    // returned, so it keeps the bare name pointer, which string literals satisfy, and a reference
    // to the field it fills.
    const auto fileName = [](const char* name, std::string& out)
    {
        return [name, &out](const std::string& value)
        {
            // An empty name would later be indistinguishable from an option that was never given.
            if (value.empty())
                CommandLine::Fail(std::string(name) + " needs a file name");
            out = value;
        };
    };
    app.add_option_function<std::string>(
           "--settings", fileName("--settings", options.strSettings),
           "settings file (default: settings.ini next to orva, or in\n"
           "$XDG_CONFIG_HOME/orva, ~/.config/orva, when that folder is not writable)")
        ->option_text("FILE");
    app.add_flag("--headless", options.bHeadless, "no windows on screen (also when there is no display)");
    app.add_flag("--launcher", options.bLauncher,
                 "started by the tester: load once, then fork one phone per request\n"
                 "read from descriptor 3");
    app.add_option_function<std::string>(
           "--refuse",
           [&options](const std::string& value)
           {
               if (!ParseCodes(value, options.refusedCodes))
                   CommandLine::Fail("--refuse expects event codes such as 0x3002,0x5003, not " +
                                     CommandLine::Quoted(value));
           },
           "answer 1 instead of 0 to these event codes (decimal or 0x hex)")
        ->option_text("CODE[,..]");
    app.add_option_function<std::string>(
           "--answer",
           [&options](const std::string& value)
           {
               if (value != "yes" && value != "no")
                   CommandLine::Fail("--answer expects yes or no, not " + CommandLine::Quoted(value));
               options.nAnswer = value == "yes" ? IDYES : IDNO;
           },
           "what headless message boxes answer")
        ->option_text("yes|no");
    app.add_option_function<std::string>(
           "--choose",
           [&options](const std::string& value)
           {
               unsigned long position = 0;
               // The word cancel is stored as an empty nChoice; a position is capped at 0x7FFFFFFF
               // so that it fits an int.
               if (value == "cancel")
                   options.nChoice.reset();
               else if (ParseNumber(value, 0x7FFFFFFFul, position))
                   options.nChoice = static_cast<int>(position);
               else
                   CommandLine::Fail("--choose expects a position or cancel, not " +
                                     CommandLine::Quoted(value));
               // Tells an explicit cancel from an option left out, which an empty nChoice alone
               // could not do.
               options.bChooseSet = true;
           },
           "what the headless application chooser picks (0 is the first)")
        ->option_text("N|cancel");
    app.add_option("--snapshot", options.strSnapshot, "where the session window saves its picture")
        ->option_text("FILE");
    app.add_option_function<std::string>("--results", fileName("--results", options.strResults),
                                         "started by hand, without a tester: record what the phone does and\n"
                                         "write its summary (phases, failures, state) as JSON when the host\n"
                                         "ends (window closed, SIGINT or SIGTERM)")
        ->option_text("FILE");
    constexpr const char* kScriptGroup = "A user for the phone (a Lua script; see the README):";
    app.add_option_function<std::string>("--script", fileName("--script", options.strScript),
                                         "the phone's user: the script's iteration() runs again and again\n"
                                         "once the phone shows its first screen")
        ->option_text("FILE.lua")
        ->group(kScriptGroup);
    app.add_option_function<std::string>("--data", fileName("--data", options.strData),
                                         "per-phone data: a CSV file whose header names the fields; the\n"
                                         "phone reads row ORVA_PHONE_INDEX as phone.data")
        ->option_text("FILE.csv")
        ->group(kScriptGroup);
    app.add_option_function<std::string>(
           "--data-offset",
           [&options](const std::string& value)
           {
               const std::optional<int> offset = CommandLine::ParseNumber(value, 0, 1'000'000'000);
               // Fail must not return here, because the next statement dereferences the optional.
               if (!offset)
                   CommandLine::Fail("--data-offset expects a row count from 0, not " +
                                     CommandLine::Quoted(value));
               options.nDataOffset = *offset;
           },
           "rows the phones of other testers take before this tester's")
        ->option_text("K")
        ->group(kScriptGroup);
    app.add_flag("--data-random", options.bDataRandom, "the phone takes a row at random")
        ->group(kScriptGroup);
    app.add_option_function<std::string>(
           "--iterations",
           [&options](const std::string& value)
           {
               const std::optional<int> count = CommandLine::ParseNumber(value, 1, 1'000'000'000);
               if (!count)
                   CommandLine::Fail("--iterations expects a count from 1, not " +
                                     CommandLine::Quoted(value));
               options.nIterations = *count;
           },
           "iterations to run (default: until the host ends)")
        ->option_text("N")
        ->group(kScriptGroup);
    app.add_option_function<std::string>("--record", fileName("--record", options.strRecord),
                                         "record a person's session with the phone as a user script: keys,\n"
                                         "clicks and think times, and each screen waited for as a picture\n"
                                         "FILE-001.png ... beside it; written when the phone closes")
        ->option_text("FILE.lua")
        ->group(kScriptGroup);
    // The name has no dashes, which makes this a positional argument; its handler only compares
    // the value and stores nothing.
    app.add_option_function<std::string>(
        std::string(kPhoneArgument),
        [](const std::string& value)
        {
            if (value != kPhoneArgument)
                CommandLine::Fail("unknown argument " + CommandLine::Quoted(value));
        },
        "the fixed argument the tester passes; accepted and ignored");
}
} // namespace

// Sets error only when it returns false; without --record there is nothing to check.
bool CheckRecordPath(const HostOptions& options, std::string& error)
{
    if (options.strRecord.empty())
        return true;
    std::error_code failed;
    // A bare "demo.lua" has an empty parent path; made absolute from /tmp/work, it gives the
    // folder /tmp/work to check.
    const std::filesystem::path path = std::filesystem::absolute(options.strRecord, failed);
    const std::filesystem::path folder = path.parent_path();
    // failed still holds the result of absolute when it is tested, before is_directory reuses it.
    // A script file that does not exist yet is fine, since only a folder of that name is refused.
    if (failed || std::filesystem::is_directory(path, failed))
        error = "--record " + options.strRecord + ": names a folder, not a file";
    else if (!std::filesystem::is_directory(folder, failed))
        error = "--record " + options.strRecord + ": the folder " + folder.string() + " does not exist";
    else if (::access(folder.c_str(), W_OK) != 0)
        error = "--record " + options.strRecord + ": the folder " + folder.string() + " is not writable";
    else
        return true;
    return false;
}

// Existing variables are overwritten, but one whose option is absent is not cleared and keeps its
// inherited value. setenv copies its arguments, so passing temporary strings is fine.
void ExportScriptOptions(const HostOptions& options)
{
    if (!options.strRecord.empty())
    {
        std::error_code failed;
        // An absolute path still names the same file after a change of working directory; if it
        // cannot be formed, the name goes out as typed.
        const std::filesystem::path path = std::filesystem::absolute(options.strRecord, failed);
        ::setenv(kRecordVariable, failed ? options.strRecord.c_str() : path.c_str(), 1);
    }
    // The variables below describe a script run, so without a script the data and iteration
    // options have no effect here. Recording does not depend on a script and is exported above.
    if (options.strScript.empty())
        return;
    ::setenv(kScriptVariable, options.strScript.c_str(), 1);
    // Left unset when no count was given, so that the reader can tell no limit from a number.
    if (options.nIterations)
        ::setenv(kScriptIterationsVariable, std::to_string(*options.nIterations).c_str(), 1);
    // Offset and random choice select a row of the data file, so they are exported only together
    // with it.
    if (!options.strData.empty())
    {
        ::setenv(kScriptDataVariable, options.strData.c_str(), 1);
        ::setenv(kScriptDataOffsetVariable, std::to_string(options.nDataOffset).c_str(), 1);
        ::setenv(kScriptDataRandomVariable, options.bDataRandom ? "1" : "0", 1);
    }
}

const char* HostUsage()
{
    // Built on the first call and kept until the program ends, so the returned pointer stays valid
    // for callers.
    static const std::string text = CommandLine::HelpOf<HostOptions>(AddOptions);
    return text.c_str();
}

// Returns true for help as well as for a normal run, so the caller must look at bHelp before
// starting anything. After false, error holds the message and options may be partly filled.
bool ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error)
{
    CLI::App app;
    AddOptions(app, options);
    // main adds where to look.
    switch (CommandLine::Parse(app, argc, argv, error, ""))
    {
    case CommandLine::EResult::Help:
        options.bHelp = true;
        return true;
    case CommandLine::EResult::Error:
        return false;
    case CommandLine::EResult::Run:
        break;
    }
    return true;
}

} // namespace Host
