#pragma once
// Windows-style scalar types and window-message constants, as the rest of the system spells them.
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using BOOL = int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

// A window handle is an opaque identity that is never reused within a process: a message sent to
// the handle of a destroyed window goes nowhere instead of reaching a newer window.
struct HWND__;
using HWND = HWND__*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr DWORD INFINITE = 0xFFFFFFFFu;

struct RECT
{
    int left = 0, top = 0, right = 0, bottom = 0;
};
struct POINT
{
    int x = 0, y = 0;
};
