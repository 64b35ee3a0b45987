#pragma once
// The tester's view of the model table: the type names it lists and the resolution beside them.
#include "plugin/base/DeviceModels.h"

#include <string>

// The one model with a full-screen mode.
inline const ORVA::DeviceModel& FullScreenDeviceModel()
{
    for (const ORVA::DeviceModel& model : ORVA::kDeviceModels)
        if (model.nFullScreenHeight != 0)
            return model;
    return ORVA::kDeviceModels[0];
}

// "240x255": the model's screen, its full-screen height where it has that mode and it is chosen.
inline std::string ResolutionLabel(const ORVA::DeviceModel& model, bool fullScreen)
{
    const int height = fullScreen && model.nFullScreenHeight != 0 ? model.nFullScreenHeight : model.nHeight;
    return std::to_string(model.nWidth) + "x" + std::to_string(height);
}
