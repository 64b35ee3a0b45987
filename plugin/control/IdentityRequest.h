#pragma once
// The text request that opens both connections of a phone: a request line, the identity headers
// (x-username, x-password, x-hwid, x-fwvers, x-ittype, in this order) and any headers particular to the
// request, each line ended by CR LF, then an empty line. The identity values are fetched anew for every
// request. Called on the connection manager's worker thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ORVA
{
using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// nullopt when a value holds a CR, LF or another control character: it would end its header early and
// let the value write headers of its own (the application identifier comes from the server); nullopt
// too when the user name or password could not be read. why (when given) says which.
std::optional<std::string> BuildIdentityRequest(std::string_view requestLine,
                                                const HeaderList& extraHeaders = {},
                                                std::string* why = nullptr);
} // namespace ORVA
