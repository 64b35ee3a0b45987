#include "plugin/core/Dialing.h"

namespace ORVA
{
std::optional<int> DialKeyForCharacter(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return kKeyStar;
    if (c == '#')
        return kKeyHash;
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z')
        return std::nullopt;
    // The letters of keys 2 to 9: ABC DEF GHI JKL MNO PQRS TUV WXYZ.
    static constexpr char kKeyOfLetter[] = "22233344455566677778889999";
    return kKeyOfLetter[c - 'A'] - '0';
}

std::vector<int> DialKeys(std::string_view text)
{
    std::vector<int> keys;
    for (char c : text)
    {
        if (const std::optional<int> key = DialKeyForCharacter(c))
            keys.push_back(*key);
    }
    return keys;
}
} // namespace ORVA
