#pragma once
// The composing Hextile decoder in its plain form: every tile and every subrectangle is a rectangle of
// its own, filled and copied into its parent. The fast decoder must give the same bytes.
#include "plugin/base/RfbWire.h"
#include "plugin/control/DataReader.h"

#include <cstdint>
#include <vector>

namespace ORVA::Testing
{
bool ReferenceHextileDecode(DataReader& reader, std::vector<std::uint8_t>& output,
                            const RFBPixelFormat& format, std::uint16_t width, std::uint16_t height);
} // namespace ORVA::Testing
