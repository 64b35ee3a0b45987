#pragma once
// The emulated phone models the tester offers, in the order they are added to the type list. Codes,
// names and screen sizes agree with the plug-in's model table.
#include <array>
#include <string_view>

struct DeviceTypeRow
{
    int nCode;
    std::string_view strName;
    std::string_view strLabel; // for z3815 the label without Full Screen
};

constexpr int kDefaultDeviceType = 3815;
constexpr int kFullScreenDeviceType = 3815;
constexpr std::string_view kFullScreenLabel = "240x320";

constexpr std::array<DeviceTypeRow, 6> kDeviceTypes = {{
    {4700, "i4700", "240x255"},
    {6450, "6450k", "240x160"},
    {6430, "6430k", "240x80"},
    {6460, "6460k", "240x160"},
    {6475, "6475k", "320x240"},
    {3815, "z3815", "240x255"},
}};

// The row with this code or this name; null when there is none.
constexpr const DeviceTypeRow* FindDeviceType(int code)
{
    for (const DeviceTypeRow& row : kDeviceTypes)
    {
        if (row.nCode == code)
            return &row;
    }
    return nullptr;
}

constexpr const DeviceTypeRow* FindDeviceType(std::string_view name)
{
    for (const DeviceTypeRow& row : kDeviceTypes)
    {
        if (row.strName == name)
            return &row;
    }
    return nullptr;
}
