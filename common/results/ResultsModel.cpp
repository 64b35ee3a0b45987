/*
 * Turns names back into enum values by their position in the name tables, which must therefore
 * keep their enums' order, and gives nullopt for an unknown name.
 */
#include "common/results/ResultsModel.h"

#include <charconv>

namespace Results
{
namespace
{
template <typename Enum, std::size_t N>
std::optional<Enum> FromName(const std::array<std::string_view, N>& names, std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i)
    {
        if (names[i] == name)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}
} // namespace

std::optional<Phase> PhaseFromName(std::string_view name)
{
    return FromName<Phase>(kPhaseNames, name);
}

std::optional<PhoneState> StateFromName(std::string_view name)
{
    return FromName<PhoneState>(kStateNames, name);
}

std::optional<CauseKey> CauseFromName(std::string_view name)
{
    constexpr std::string_view kHttpPrefix = "http_";
    if (name.starts_with(kHttpPrefix))
    {
        const std::string_view digits = name.substr(kHttpPrefix.size());
        int status = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
        // The whole rest must be a number from 100 to 999: http_403 gives 403, while http_40x and
        // http_99 are refused.
        if (error != std::errc() || end != digits.data() + digits.size() || status < 100 || status > 999)
            return std::nullopt;
        return CauseKey{Cause::Http, status};
    }
    const std::optional<Cause> cause = FromName<Cause>(kCauseNames, name);
    // A bare http is in the table but lacks its status, so it is refused; CauseName never writes
    // it.
    if (!cause || *cause == Cause::Http)
        return std::nullopt;
    return CauseKey{*cause, 0};
}

std::string CauseName(CauseKey key)
{
    if (key.cause == Cause::Http)
        return "http_" + std::to_string(key.httpStatus);
    return std::string(NameOf(key.cause));
}
} // namespace Results
