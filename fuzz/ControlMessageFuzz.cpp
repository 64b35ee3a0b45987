// The control message reader over a stream of messages in memory, every accessor of each message read,
// and the cookie message built back from a record of the input's bytes.
#include "FuzzCommon.h"
#include "plugin/control/ControlMessage.h"
#include "plugin/control/CookieStore.h"
#include "tests/support/ChunkedDataReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace ORVA;
using ORVA::Fuzz::Check;

namespace
{

// Keeps the accessors' results observable, so none is optimised away.
volatile std::size_t g_sink;

void Touch(const CControlMessage& message)
{
    std::size_t sum = message.GetType() + message.GetLong0() + message.GetShort4() + message.GetByte4() +
                      message.GetByte5() + message.GetByte6() + message.GetShort16() + message.GetShort18() +
                      message.GetLong20() + message.GetCookieFlags() + message.GetCookieKind();
    const std::string text = message.GetText0();
    Check(text.size() <= 64);
    const std::string name = message.GetCookieName();
    const std::string value = message.GetCookieValue();
    Check(name.size() <= message.GetCookieNameLength() && value.size() <= message.GetCookieValueLength());
    Check(message.GetKeptLength() <= kControlPayloadKept);
    g_sink = sum + text.size() + name.size() + value.size();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemoryDataReader source(data, static_cast<std::uint32_t>(size));
    // The same stream in the pieces a socket's refills could bring must read the same messages.
    Testing::ChunkedDataReader chunked(data, size, {1u + (size > 0 ? data[0] % 23u : 0u)});
    // And one piece per turn: a message not all here takes nothing and is read whole on a later turn.
    Testing::ChunkedDataReader turns(data, size, {1u + (size > 0 ? data[0] % 23u : 0u)},
                                     Testing::Arrival::OnePerTurn);
    // A stream of messages, as the session reads them, until one fails or is refused.
    for (int i = 0; i < 64; ++i)
    {
        CControlMessage message(nullptr);
        const ControlReadResult result = message.Read(source);
        CControlMessage same(nullptr);
        Check(same.Read(chunked) == result && chunked.GetPosition() == source.GetPosition());
        Check(std::memcmp(&same.GetHeader(), &message.GetHeader(), sizeof(CONTROL_MESSAGE_HEADER)) == 0);
        CControlMessage resumed(nullptr);
        ControlReadResult last = ControlReadResult::NeedMore;
        for (std::size_t turn = 0; turn <= size && last == ControlReadResult::NeedMore; ++turn)
        {
            turns.Resume();
            last = resumed.Read(turns);
        }
        Check(last == result && turns.GetPosition() == source.GetPosition());
        Check(result != ControlReadResult::Ok || resumed.GetKeptLength() == message.GetKeptLength());
        Check(source.GetPosition() <= size);
        if (result != ControlReadResult::Ok)
        {
            Check(source.Failed());
            if (result == ControlReadResult::TooLong)
                Check(message.GetHeader().nLength > kMaxControlMessageLength &&
                      source.Failure() == EReadFailure::OverBound);
            break;
        }
        Check(message.Read(source) == ControlReadResult::AlreadyRead);
        Touch(message);
    }

    if (size >= 2)
    {
        COOKIE_RECORD record;
        record.nKind = data[0] & 1;
        record.nScope = data[0] >> 6;
        record.nNameLength = data[1];
        record.nValueLength = static_cast<BYTE>(size > 2 ? data[2] : 0);
        const std::size_t copied = std::min(size, kCookieDataArea);
        std::memcpy(record.data, data, copied);
        const std::size_t nameEnd = std::min<std::size_t>(record.nNameLength, kCookieDataArea);
        record.pName = record.data;
        // Only records whose name and value fit the data area exist (the store drops the others).
        if (record.nNameLength + record.nValueLength <= kCookieDataArea)
        {
            record.pValue = record.data + nameEnd;
            const std::vector<BYTE> bytes = CControlMessage::BuildCookie((data[0] & 2) != 0, &record);
            if (record.nNameLength + record.nValueLength <= kMaxCookieMessageData)
                Check(bytes.size() == kControlHeaderSize + 4 + record.nNameLength + record.nValueLength);
            else
                Check(bytes.empty());
        }
    }
    return 0;
}
