#pragma once
// A decoder of one rectangle's data. Made for one rectangle and destroyed after it, on the thread that
// reads the update (the connection manager's worker, or any thread decoding bytes in memory).
#include "plugin/control/DataReader.h"

#include <cstdint>
#include <vector>

namespace ORVA
{
class IDecoder
{
public:
    virtual ~IDecoder() = default;
    // Reads the rectangle's data and writes its pixels (or device image) into `output`. x and y are
    // not used: pixels are placed relative to the rectangle's own top-left corner.
    virtual bool Decode(DataReader& reader, std::vector<std::uint8_t>& output, std::uint16_t width,
                        std::uint16_t height, std::uint16_t x, std::uint16_t y) = 0;
};
} // namespace ORVA
