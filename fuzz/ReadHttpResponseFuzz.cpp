// The response framing of both connections over memory: the header-only read and the full read must
// never consume more than arrived, and a body is exactly the accepted Content-Length.
#include "FuzzCommon.h"
#include "plugin/control/HttpResponse.h"
#include "tests/support/ChunkedDataReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace ORVA;
using ORVA::Fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        MemoryDataReader source(data, static_cast<std::uint32_t>(size));
        HttpResponse response;
        const HttpReadResult result = ReadHttpHeader(source, response);
        Check(source.GetPosition() <= size);
        if (result == HttpReadResult::Ok)
        {
            // Nothing after the blank line is taken.
            Check(response.header.size() == source.GetPosition());
            Check(response.header.ends_with("\r\n\r\n"));
            Check(response.body.empty());
        }
    }
    MemoryDataReader source(data, static_cast<std::uint32_t>(size));
    HttpResponse response;
    const HttpReadResult result = ReadHttpResponse(source, response);
    Check(source.GetPosition() <= size);
    if (result == HttpReadResult::Ok)
    {
        Check(response.nContentLength >= 0 && response.nContentLength <= kMaxContentLength);
        Check(response.body.size() == static_cast<std::size_t>(response.nContentLength) ||
              response.nStatus == 0);
        Check(response.header.size() + response.body.size() == source.GetPosition());
    }
    else
    {
        Check(response.nStatus == 0 && response.body.empty() && source.Failed());
    }
    if (size > 0)
    {
        // The same bytes in the pieces a socket's refills could bring: the same response, the same rest.
        Testing::ChunkedDataReader chunked(data, size, {1u + data[0] % 7u, 1u + data[0] / 7u});
        HttpResponse pieces;
        Check(ReadHttpResponse(chunked, pieces) == result);
        Check(pieces.nStatus == response.nStatus && pieces.header == response.header &&
              pieces.body == response.body);
        Check(result != HttpReadResult::Ok || chunked.GetPosition() == source.GetPosition());
        // And one piece per turn, the response given again after each NeedMore, as a session does.
        Testing::ChunkedDataReader turns(data, size, {1u + data[0] % 7u, 1u + data[0] / 7u},
                                         Testing::Arrival::OnePerTurn);
        HttpResponse resumed;
        HttpReadResult last = HttpReadResult::NeedMore;
        for (std::size_t turn = 0; turn <= size && last == HttpReadResult::NeedMore; ++turn)
        {
            turns.Resume();
            last = ReadHttpResponse(turns, resumed);
        }
        Check(last == result && resumed.nStatus == response.nStatus && resumed.header == response.header &&
              resumed.body == response.body);
        Check(result != HttpReadResult::Ok || turns.GetPosition() == source.GetPosition());
    }
    bool valid = true;
    (void)ScanContentLength(response.header, valid);
    return 0;
}
