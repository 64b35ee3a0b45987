// The APPCONFIG body reader as the control session runs it, icons decoded by QImage, and the list
// copy handed to the UI thread.
#include "plugin/control/ControlSession.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace ORVA;

namespace
{
class CNullHandler : public IControlSessionEventHandler
{
public:
    void OnControlSessionClosed() override {}
    void OnControlValue1(int) override {}
    void OnControlValue2(int) override {}
    void OnControlMessage(std::unique_ptr<CControlMessage>) override {}
};

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

volatile std::size_t g_sink;
} // namespace

// The image format plug-ins (JPEG, GIF, ICO) are found through the application's library paths.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CNullHandler handler;
    // Without a connection manager the session makes no connection.
    CControlSession session(&handler);
    session.ParseApplications(std::span<const BYTE>(data, size));
    Check(session.GetAppListReadyEvent().Wait(0));
    std::size_t sum = 0;
    for (const AppDataPtr& app : session.GetApplications())
    {
        Check(app != nullptr);
        sum += app->GetId().size() + static_cast<std::size_t>(app->GetName().size()) +
               static_cast<std::size_t>(app->GetText3().size() + app->GetText4().size()) + app->GetFlag5() +
               app->GetFlag6() + static_cast<std::size_t>(app->GetImage().width()) +
               static_cast<std::size_t>(app->GetMask().isNull());
    }
    g_sink = sum;
    return 0;
}
