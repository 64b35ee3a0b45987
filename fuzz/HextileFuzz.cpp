// Hextile over memory for every model. For the raw-pixel models the fast composing decoder must give
// exactly the bytes of the plain one (every tile and subrectangle a rectangle of its own).
#include "FuzzCommon.h"

#include "plugin/rfb/HextileDecoder.h"
#include "tests/support/ReferenceHextileDecoder.h"

#include <cstdlib>

using namespace ORVA;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6 || size > 1u << 22)
        return 0;
    const Fuzz::Model model = Fuzz::PickModel(data[0]);
    const RFBPixelFormat format = Fuzz::PickFormat(data[1]);
    // Any size up to the framebuffer, as the message reader lets through.
    const auto width = static_cast<std::uint16_t>(ReadBE16(data + 2) % (model.nWidth + 1));
    const auto height = static_cast<std::uint16_t>(ReadBE16(data + 4) % (model.nHeight + 1));
    SetDeviceTypeCode(model.nDeviceType);
    const std::uint8_t* body = data + 6;
    const auto bodySize = static_cast<std::uint32_t>(size - 6);

    MemoryDataReader reader(body, bodySize);
    std::vector<std::uint8_t> fast;
    const bool ok = HextileDecoder(format, model.nDeviceType).Decode(reader, fast, width, height, 0, 0);
    if (HextileDecodingOf(model.nDeviceType) == EHextileDecoding::Compose)
    {
        MemoryDataReader plainReader(body, bodySize);
        std::vector<std::uint8_t> plain;
        const bool plainOk = Testing::ReferenceHextileDecode(plainReader, plain, format, width, height);
        if (ok != plainOk || fast != plain || (ok && reader.GetPosition() != plainReader.GetPosition()))
            std::abort();
    }
    return 0;
}
