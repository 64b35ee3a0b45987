#pragma once
// What a phone's screen is, from the x-fwvers it sent: raw-pixel models get ordinary RFB pixels,
// the device-image models Hextile whose pixel values are palette indices (grey) or colour bytes.
#include <string_view>

namespace AppServer
{
enum class EScreenKind
{
    Raw,    // 3815 / 4700: pixels in the client's pixel format
    Grey,   // 6430, 6450, 6460: one byte per pixel value, palette index 0..15
    Colour, // 6475: three bytes per pixel value, red, green, blue (the client reverses them into B G R)
};

struct SCREEN_MODEL
{
    int nCode;
    int nWidth;
    int nHeight;
    EScreenKind eKind;
};

// Firmware codes outside the table are served like 3908K2R.
inline SCREEN_MODEL ModelForFirmware(std::string_view firmware)
{
    if (firmware == "3913K7W")
        return {6430, 240, 80, EScreenKind::Grey};
    if (firmware == "3914K7P")
        return {6450, 240, 160, EScreenKind::Grey};
    if (firmware == "3915K7T")
        return {6460, 240, 160, EScreenKind::Grey};
    if (firmware == "3916K7M")
        return {6475, 320, 240, EScreenKind::Colour};
    // The server cannot know the phone's FullScreen setting; 240 x 255 is what 3815 and 4700 show.
    return {3815, 240, 255, EScreenKind::Raw};
}
} // namespace AppServer
