#pragma once
// What the tester, the host and the test server share of their command lines: CLI11 set up the way
// they all parse (--help and -h, the last of a repeated option wins, the option named in every error),
// and the help text in our layout: the usage and what the program does, then each group of options
// under its heading, their descriptions in one column.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace CommandLine
{
// The column where option descriptions start, counted from the line's start.
constexpr std::size_t kDescriptionColumn = 28;

// A CLI11 application for `program`: `usage` and `description` open the help, `footer` ends it.
// Option values are shown as the option's option_text ("N", "FILE", "[=BOOL]" right after the name);
// a description's further lines are indented to the column.
void Prepare(CLI::App& app, std::string usage, std::string description, std::string footer,
             std::size_t column = kDescriptionColumn);

enum class EResult
{
    Run,
    Help,
    Error,
};

// Parses `argv` into the options of `app`. Error: `error` says what is wrong, naming the option
// ("--copies needs a value", "unknown argument \"--bogus\" (see --help)", or the text an option's
// check threw through Fail). `seeHelp` follows the message of an unknown argument.
EResult Parse(CLI::App& app, int argc, char** argv, std::string& error,
              std::string_view seeHelp = " (see --help)");

// Ends the parse with `message` as the error: for an option's check.
[[noreturn]] void Fail(std::string message);

// The help text of the options `add` sets up, made on options of its own.
template <typename Options> std::string HelpOf(void (*add)(CLI::App&, Options&))
{
    CLI::App app;
    Options options;
    add(app, options);
    return app.help();
}

// A decimal number from `low` to `high`, the whole text and nothing else.
std::optional<int> ParseNumber(std::string_view text, int low, int high);

// "TEXT" quoted as the messages quote what the user gave.
std::string Quoted(std::string_view text);
} // namespace CommandLine
