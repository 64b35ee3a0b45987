#include "common/cli/CommandLine.h"

#include <algorithm>
#include <charconv>

namespace CommandLine
{
namespace
{
class CHelpFormatter : public CLI::Formatter
{
public:
    CHelpFormatter(std::string usage, std::string footer, std::size_t column)
        : m_strUsage(std::move(usage)), m_strFooter(std::move(footer)), m_nColumn(column)
    {
    }

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        std::string out = m_strUsage + "\n" + app->get_description();
        for (const std::string& group : app->get_groups())
        {
            std::vector<const CLI::Option*> options =
                app->get_options([&](const CLI::Option* option) { return option->get_group() == group; });
            // --help is made with the application, before any option: it closes its group instead.
            std::stable_partition(options.begin(), options.end(),
                                  [app](const CLI::Option* option) { return option != app->get_help_ptr(); });
            if (group.empty() || options.empty())
                continue; // an empty group is CLI11's hidden one
            out += "\n" + group + ":\n";
            for (const CLI::Option* option : options)
                out += OptionLines(*option);
        }
        return out + (m_strFooter.empty() ? "" : "\n" + m_strFooter);
    }

private:
    std::string OptionLines(const CLI::Option& option) const
    {
        std::string name = option.get_positional() ? option.get_name() : "--" + option.get_lnames().front();
        const std::string& text = option.get_option_text();
        if (!text.empty())
            name += text.starts_with("[=") ? text : " " + text; // --light-client[=BOOL]
        std::string out = "  " + name;
        const std::string indent(m_nColumn, ' ');
        if (out.size() + 1 > m_nColumn)
            out += "\n" + indent;
        else
            out.append(m_nColumn - out.size(), ' ');
        for (const char c : option.get_description())
            out += c == '\n' ? "\n" + indent : std::string(1, c);
        return out + "\n";
    }

    std::string m_strUsage;
    std::string m_strFooter;
    std::size_t m_nColumn;
};

// CLI11 reports a missing value as "NAME: 1 required TYPE missing".
std::optional<std::string> MissingValueOption(const CLI::ParseError& error)
{
    const std::string_view text = error.what();
    const std::size_t colon = text.find(": ");
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) == nullptr || colon == std::string_view::npos ||
        !text.ends_with(" missing"))
        return std::nullopt;
    return std::string(text.substr(0, colon));
}
} // namespace

void Prepare(CLI::App& app, std::string usage, std::string description, std::string footer,
             std::size_t column)
{
    app.description(std::move(description));
    app.formatter(std::make_shared<CHelpFormatter>(std::move(usage), std::move(footer), column));
    app.set_help_flag("-h,--help", "this text");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Unknown arguments are kept and named by Parse, in our words.
    app.allow_extras();
}

EResult Parse(CLI::App& app, int argc, char** argv, std::string& error, std::string_view seeHelp)
{
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp&)
    {
        return EResult::Help;
    }
    catch (const CLI::ConversionError& e)
    {
        // Only the on/off flags convert: "Could not convert: --headless = x".
        const std::string_view text = e.what();
        const std::size_t start = text.find("--");
        const std::size_t equals = text.find(" = ");
        error = start != std::string_view::npos && equals != std::string_view::npos
                    ? std::string(text.substr(start, equals - start)) + " takes no value, not " +
                          Quoted(text.substr(equals + 3))
                    : std::string(text);
        return EResult::Error;
    }
    catch (const CLI::ParseError& e)
    {
        const std::optional<std::string> option = MissingValueOption(e);
        error = option ? *option + " needs a value" : std::string(e.what());
        return EResult::Error;
    }
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty())
    {
        error = "unknown argument " + Quoted(extras.front()) + std::string(seeHelp);
        return EResult::Error;
    }
    return EResult::Run;
}

void Fail(std::string message)
{
    throw CLI::ValidationError(std::move(message));
}

std::optional<int> ParseNumber(std::string_view text, int low, int high)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

std::string Quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}
} // namespace CommandLine
