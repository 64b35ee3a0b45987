/*
 * Picks the protocol handler that takes over a screen connection: a relay when an upstream port is
 * set, otherwise our own RFB session.
 */
#include "appserver/ScreenHandler.h"

#include "appserver/AppServer.h"
#include "appserver/RelayHandler.h"
#include "appserver/RfbHandler.h"

namespace AppServer
{
std::unique_ptr<IProtocolHandler> CreateScreenHandler(CConnection& connection, const APP_ENTRY& app,
                                                      const std::string& firmware,
                                                      const std::string& hardwareId)
{
    if (connection.Server().Options().nUpstreamPort != 0)
        return std::make_unique<CRelayHandler>(connection);
    // Unknown firmware still gets a screen, since ModelForFirmware falls back to the default
    // model.
    return std::make_unique<CRfbHandler>(connection, app, ModelForFirmware(firmware), hardwareId);
}
} // namespace AppServer
