#pragma once
// The tester's view of the model table: the type names it lists and the resolution beside them.
#include "plugin/base/DeviceModels.h"

#include <string>
#include <string_view>

namespace Tester
{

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

// The table's codes, or its names, as a message lists them: "4700, 6450, ... or 3815".
inline std::string DeviceModelList(bool names = false, std::string_view last = " or ")
{
    std::string list;
    const std::size_t count = std::size(ORVA::kDeviceModels);
    for (std::size_t i = 0; i < count; ++i)
    {
        const ORVA::DeviceModel& model = ORVA::kDeviceModels[i];
        list += (i == 0           ? ""
                 : i + 1 == count ? std::string(last)
                                  : std::string(", ")) +
                (names ? std::string(model.pszName) : std::to_string(model.nCode));
    }
    return list;
}

} // namespace Tester
