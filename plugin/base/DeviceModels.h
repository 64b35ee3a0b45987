#pragma once
// The emulated phone models, in one table for the plug-in, the tester, the test server and the fuzz
// targets: what each model is called, how large its screen is and how its screen updates decode.
#include <string_view>

namespace ORVA
{
inline constexpr int kDefaultDeviceType = 3815;

// The screen picture of a device-image model.
enum class EDeviceImageKind
{
    Grey240x160,
    Grey240x80,
    Colour320x240
};

// How a model's Hextile rectangles decode; Raw rectangles decode alike for every model.
enum class EHextileDecoding
{
    None,       // codes outside the table: Hextile cannot be decoded
    Compose,    // raw-pixel models: tiles composed into pixels of the session's pixel format
    DeviceImage // tiles drawn into the model's device image
};

struct DeviceModel
{
    int nCode;
    const char* pszName;     // window title prefix and the tester's type name; "" outside the table
    const char* pszFirmware; // seven characters, no terminating zero is ever relied on
    int nWidth, nHeight;     // screen size
    int nFullScreenHeight;   // screen height with FullScreen "true"; 0 when the model has no such mode
    int nBitsPerPixel;       // of the screen: the 5-6-5 pixels of raw-pixel models, else the image's
    EHextileDecoding eHextile;
    EDeviceImageKind eDeviceImage; // meaningful only with EHextileDecoding::DeviceImage
};

// In the order the tester lists them.
inline constexpr DeviceModel kDeviceModels[] = {
    {4700, "i4700", "3908K2R", 240, 255, 0, 16, EHextileDecoding::Compose, EDeviceImageKind::Grey240x160},
    {6450, "6450k", "3914K7P", 240, 160, 0, 8, EHextileDecoding::DeviceImage, EDeviceImageKind::Grey240x160},
    {6430, "6430k", "3913K7W", 240, 80, 0, 8, EHextileDecoding::DeviceImage, EDeviceImageKind::Grey240x80},
    {6460, "6460k", "3915K7T", 240, 160, 0, 8, EHextileDecoding::DeviceImage, EDeviceImageKind::Grey240x160},
    {6475, "6475k", "3916K7M", 320, 240, 0, 24, EHextileDecoding::DeviceImage,
     EDeviceImageKind::Colour320x240},
    {3815, "z3815", "3908K2R", 240, 255, 320, 16, EHextileDecoding::Compose, EDeviceImageKind::Grey240x160},
};
// What a code outside the table gets (with that code): raw pixels on a 240 x 320 screen.
inline constexpr DeviceModel kOtherDeviceModel = {
    0, "", "3908K2R", 240, 320, 0, 16, EHextileDecoding::None, EDeviceImageKind::Grey240x160};

// The row with this code, name or firmware code (the first of the rows that share it); null when
// there is none.
constexpr const DeviceModel* FindDeviceModel(int code)
{
    for (const DeviceModel& model : kDeviceModels)
        if (model.nCode == code)
            return &model;
    return nullptr;
}
constexpr const DeviceModel* FindDeviceModel(std::string_view name)
{
    for (const DeviceModel& model : kDeviceModels)
        if (name == model.pszName)
            return &model;
    return nullptr;
}
constexpr const DeviceModel* FindDeviceModelByFirmware(std::string_view firmware)
{
    for (const DeviceModel& model : kDeviceModels)
        if (firmware == model.pszFirmware)
            return &model;
    return nullptr;
}

// How Hextile decodes for this code; what the decoders ask rather than the codes themselves.
constexpr EHextileDecoding HextileDecodingOf(int code)
{
    const DeviceModel* model = FindDeviceModel(code);
    return model ? model->eHextile : EHextileDecoding::None;
}
} // namespace ORVA
