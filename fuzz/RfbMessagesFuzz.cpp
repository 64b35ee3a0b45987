// Server messages after ServerInit, as the protocol reads them, and what the session and controller do
// with an update: merge it into the frame, extract and convert the pixels, or load them as an image.
#include "FuzzCommon.h"

#include "common/BitmapEx.h"
#include "plugin/base/RfbWire.h"
#include "plugin/rfb/ServerMessages.h"
#include "tests/support/ChunkedDataReader.h"

#include <string>

using namespace ORVA;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::Quiet();
    return 0;
}

namespace
{
// The message read again from a socket-like stream that brings one piece per turn: it resumes until
// its bytes are all there, and must end as the read from memory did.
EReadResult ReadResumed(ServerMessage& msg, DataReader& reader, std::size_t size)
{
    EReadResult result = EReadResult::NeedMore;
    for (std::size_t turn = 0; turn <= size && result == EReadResult::NeedMore; ++turn)
    {
        reader.Resume();
        result = msg.Read(reader);
    }
    return result;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 1u << 24)
        return 0;
    const Fuzz::Model model = Fuzz::PickModel(data[0]);
    const RFBPixelFormat format = Fuzz::PickFormat(data[1]);
    SetDeviceTypeCode(model.nDeviceType);
    MemoryDataReader reader(data + 2, static_cast<std::uint32_t>(size - 2));
    Testing::ChunkedDataReader pieces(data + 2, size - 2, {1u + data[1] % 97u, 1u + data[0] % 13u},
                                      Testing::Arrival::OnePerTurn);
    RFBRectangle frame;
    bool first = true;
    for (int messages = 0; messages < 64; ++messages)
    {
        std::uint8_t type = 0;
        if (!reader.Read(&type, 1))
            break;
        pieces.Resume();
        std::uint8_t same = 0;
        Fuzz::Check(pieces.Read(&same, 1) && same == type);
        EReadResult result = EReadResult::Failed;
        if (type == kMsgFramebufferUpdate)
        {
            FramebufferUpdateMsg msg(format, model.nWidth, model.nHeight, model.nDeviceType);
            result = msg.Read(reader);
            FramebufferUpdateMsg resumed(format, model.nWidth, model.nHeight, model.nDeviceType);
            Fuzz::Check(ReadResumed(resumed, pieces, size) == result);
            Fuzz::Check(resumed.m_Rectangles.size() == msg.m_Rectangles.size());
            for (std::size_t i = 0; i < msg.m_Rectangles.size(); ++i)
                Fuzz::Check(resumed.m_Rectangles[i].m_Pixels == msg.m_Rectangles[i].m_Pixels);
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
            SetColourMapEntriesMsg resumed;
            Fuzz::Check(ReadResumed(resumed, pieces, size) == result);
        }
        else if (type == kMsgBell)
        {
            result = EReadResult::Ok;
        }
        else if (type == kMsgServerCutText)
        {
            ServerCutTextMsg msg;
            result = msg.Read(reader);
            ServerCutTextMsg resumed;
            Fuzz::Check(ReadResumed(resumed, pieces, size) == result && resumed.m_strText == msg.m_strText);
        }
        else
        {
            reader.Fail(EReadFailure::Unsupported, "unsupported server message type");
        }
        // A failed message leaves the reader failed; only a dropped update lets the stream go on.
        Fuzz::Check((result == EReadResult::Failed) == reader.Failed());
        Fuzz::Check(result == EReadResult::Failed || pieces.GetPosition() == reader.GetPosition());
        if (result == EReadResult::Failed)
            break;
    }
    return 0;
}
