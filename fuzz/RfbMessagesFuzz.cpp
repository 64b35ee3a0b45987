// Server messages after ServerInit, as the protocol reads them, and what the session and controller do
// with an update: merge it into the frame, extract and convert the pixels, or load them as an image.
#include "FuzzCommon.h"

#include "common/BitmapEx.h"
#include "plugin/base/RfbWire.h"
#include "plugin/rfb/ServerMessages.h"

#include <string>

using namespace ORVA;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 1u << 24)
        return 0;
    const Fuzz::Model model = Fuzz::PickModel(data[0]);
    const RFBPixelFormat format = Fuzz::PickFormat(data[1]);
    SetDeviceTypeCode(model.nDeviceType);
    MemoryDataReader reader(data + 2, static_cast<std::uint32_t>(size - 2));
    RFBRectangle frame;
    bool first = true;
    for (int messages = 0; messages < 64; ++messages)
    {
        std::uint8_t type = 0;
        if (!reader.Read(&type, 1))
            break;
        EReadResult result = EReadResult::Failed;
        if (type == kMsgFramebufferUpdate)
        {
            FramebufferUpdateMsg msg(format, model.nWidth, model.nHeight, model.nDeviceType);
            result = msg.Read(reader);
            if (result == EReadResult::Ok && !msg.m_Rectangles.empty())
            {
                if (first)
                    frame = msg.GetRectangle(0);
                else
                    for (const RFBRectangle& r : msg.m_Rectangles)
                        frame.Blit(r);
                first = false;
                std::vector<std::uint8_t> bytes;
                if (frame.ExtractPixels(bytes) && !ConvertPixels(frame.m_PixelFormat, 32, bytes))
                {
                    CBitmapEx bitmap;
                    bitmap.LoadFromImage(frame.m_Pixels.data(), frame.m_Pixels.size());
                    bitmap.ScaleNearest(37, 21);
                    bitmap.ConvertTo565();
                }
            }
        }
        else if (type == kMsgSetColourMapEntries)
        {
            SetColourMapEntriesMsg msg;
            result = msg.Read(reader);
        }
        else if (type == kMsgBell)
        {
            result = EReadResult::Ok;
        }
        else if (type == kMsgServerCutText)
        {
            ServerCutTextMsg msg;
            result = msg.Read(reader);
        }
        else
        {
            reader.Fail(EReadFailure::Unsupported, "unsupported server message type");
        }
        // A failed message leaves the reader failed; only a dropped update lets the stream go on.
        Fuzz::Check((result == EReadResult::Failed) == reader.Failed());
        if (result == EReadResult::Failed)
            break;
    }
    return 0;
}
