#pragma once
// The phone keypad: which key number each character of a number to dial presses. Pure functions,
// any thread.
#include <optional>
#include <string_view>
#include <vector>

namespace ORVA
{
inline constexpr int kKeyStar = 10;
inline constexpr int kKeyHash = 11;
inline constexpr int kKeyDialEnd = 31; // pressed after the last digit
inline constexpr int kKeyStreamToggle = 27;

// "0"-"9" give 0-9, "*" 10, "#" 11, letters the digit of their keypad key in either case; nothing
// for any other character.
std::optional<int> DialKeyForCharacter(char c);
// The keys of a whole text, in order, skipping the characters that have none.
std::vector<int> DialKeys(std::string_view text);
} // namespace ORVA
