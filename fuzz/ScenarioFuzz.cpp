// The test server's scenario parser over any text: it either names the failing line or gives commands
// that encode to a control header and their payload, with the length the scenario asked for.
#include "FuzzCommon.h"

#include "appserver/Scenario.h"
#include "plugin/base/ControlWire.h"

#include <algorithm>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using ORVA::Fuzz::Check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    AppServer::CScenario scenario;
    std::string error;
    if (!scenario.Parse(text, error))
    {
        Check(error.starts_with("line "));
        return 0;
    }
    for (const AppServer::SCENARIO_COMMAND& command : scenario.Commands())
    {
        const std::vector<std::uint8_t> bytes = command.Encode();
        Check(bytes.size() == ORVA::kControlHeaderSize + command.payload.size());
        const auto header = ORVA::CONTROL_MESSAGE_HEADER::FromWire(bytes.data());
        Check(header.nLength == command.nLength.value_or(static_cast<std::uint32_t>(command.payload.size())));
        Check(header.nType == command.nType && header.nReserved == 0 && header.nValue1 == 0 &&
              header.nValue2 == 0);
        Check(std::equal(command.payload.begin(), command.payload.end(),
                         bytes.begin() + ORVA::kControlHeaderSize));
    }
    return 0;
}
