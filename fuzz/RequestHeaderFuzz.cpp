// The test server's request header parser over any text: a header it takes is an APPCONFIG or
// APPCONNECT request with every identity header in the form the phones send.
#include "FuzzCommon.h"

#include "appserver/RequestHeader.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using ORVA::Fuzz::Check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    AppServer::CRequestHeader header;
    std::string error;
    if (!header.Parse(text, error))
    {
        Check(!error.empty());
        return 0;
    }
    Check(text.ends_with("\r\n\r\n"));
    if (header.Kind() == AppServer::ERequestKind::AppConfig)
        Check(text.starts_with("APPCONFIG / HTTP/1.0\r\n"));
    else
        Check(text.starts_with("APPCONNECT ") && !header.Application().empty());
    Check(header.HardwareId().size() == 20 && header.Firmware().size() == 7 &&
          !header.Get("x-ittype").empty());
    Check(header.Get("x-username").data() == header.UserName().data());
    return 0;
}
