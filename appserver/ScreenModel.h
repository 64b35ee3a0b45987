#pragma once
// What a phone's screen is, from the x-fwvers it sent: raw-pixel models get ordinary RFB pixels,
// the device-image models Hextile whose pixel values are palette indices (grey) or colour bytes.
#include "plugin/base/DeviceModels.h"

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

// The model table's row for the x-fwvers the phone sent. The raw-pixel models share their firmware code
// and the server cannot know the phone's FullScreen setting, so they, and codes outside the table, are
// served as the default model: 240 x 255 is what 3815 and 4700 show.
inline SCREEN_MODEL ModelForFirmware(std::string_view firmware)
{
    const ORVA::DeviceModel* model = ORVA::FindDeviceModelByFirmware(firmware);
    if (model == nullptr || model->eHextile != ORVA::EHextileDecoding::DeviceImage)
        model = ORVA::FindDeviceModel(ORVA::kDefaultDeviceType);
    const EScreenKind kind = model->eHextile != ORVA::EHextileDecoding::DeviceImage ? EScreenKind::Raw
                             : model->eDeviceImage == ORVA::EDeviceImageKind::Colour320x240
                                 ? EScreenKind::Colour
                                 : EScreenKind::Grey;
    return {model->nCode, model->nWidth, model->nHeight, kind};
}
} // namespace AppServer
