#pragma once
// A screen connection after a successful APPCONNECT: the RFB session with our own rendered screen,
// or a relay to an upstream RFB server.
#include "appserver/AppCatalog.h"
#include "appserver/Connection.h"

#include <memory>
#include <string>

namespace AppServer
{
std::unique_ptr<IProtocolHandler> CreateScreenHandler(CConnection& connection, const APP_ENTRY& app,
                                                      const std::string& firmware,
                                                      const std::string& hardwareId);
} // namespace AppServer
