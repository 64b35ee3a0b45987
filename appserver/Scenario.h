#pragma once
// The control commands the server sends to every phone once its application list has gone out. One
// command a line: "DELAY_MS TYPE [field=value ...]", '#' starts a comment, blank lines are skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AppServer
{
struct SCENARIO_COMMAND
{
    std::uint32_t nDelayMs = 0; // after the previous command (the first: after the list)
    std::uint32_t nType = 0;
    std::vector<std::uint8_t> payload;
    std::optional<std::uint32_t> nLength; // an nLength that differs from the payload, for tests

    // The whole message: the control header {nLength, nType, 0, 0, 0} and the payload.
    std::vector<std::uint8_t> Encode() const;
};

class CScenario
{
public:
    // Parses a whole scenario text; on failure returns false and sets error to "line N: why".
    bool Parse(std::string_view text, std::string& error);
    bool Load(const std::string& path, std::string& error);

    const std::vector<SCENARIO_COMMAND>& Commands() const { return m_commands; }

    // One line without its comment; false with the reason in error.
    static bool ParseLine(std::string_view line, SCENARIO_COMMAND& command, std::string& error);

private:
    std::vector<SCENARIO_COMMAND> m_commands;
};
} // namespace AppServer
