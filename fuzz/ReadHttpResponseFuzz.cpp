// The response framing of both connections over memory: the header-only read and the full read must
// never consume more than arrived, and a body is exactly the accepted Content-Length.
#include "FuzzCommon.h"
#include "plugin/control/HttpResponse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace ORVA;
using ORVA::Fuzz::Check;
using ORVA::Fuzz::MemoryReceive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        MemoryReceive source{data, size};
        HttpResponse response;
        const HttpReadResult result = ReadHttpHeader(std::ref(source), response);
        Check(source.pos <= size);
        if (result == HttpReadResult::Ok)
        {
            Check(response.header.size() == source.pos);
            Check(response.header.ends_with("\r\n\r\n"));
            Check(response.body.empty());
        }
    }
    MemoryReceive source{data, size};
    HttpResponse response;
    const HttpReadResult result = ReadHttpResponse(std::ref(source), response);
    Check(source.pos <= size);
    if (result == HttpReadResult::Ok)
    {
        Check(response.nContentLength >= 0 && response.nContentLength <= kMaxContentLength);
        Check(response.body.size() == static_cast<std::size_t>(response.nContentLength) ||
              response.nStatus == 0);
        Check(response.header.size() + response.body.size() == source.pos);
    }
    else
    {
        Check(response.nStatus == 0 && response.body.empty());
    }
    bool valid = true;
    (void)ScanContentLength(response.header, valid);
    return 0;
}
