// The library's exports and its load and unload steps. Only the shared library holds this file, so
// tests that link the plug-in's classes directly get neither the exports nor the load handler.
#include "platform/Log.h"
#include "plugin/core/HostInterface.h"
#include "plugin/core/Module.h"

#define ORVA_EXPORT extern "C" __attribute__((visibility("default")))

ORVA_EXPORT int ConfigInit(void* /*unused*/)
{
    GetModule();
    return 0;
}

ORVA_EXPORT int Init(C4700Plugin** plugin)
{
    return GetModule().Init(plugin);
}

ORVA_EXPORT int Term()
{
    return GetModule().Term();
}

namespace
{
// Runs when the library is loaded, on the loading thread (the host's UI thread).
__attribute__((constructor)) void OnProcessAttach()
{
    if (!GetModule().Attach())
        LogLine("libi4700ORVA.so: the module could not be initialised");
}

// Runs at dlclose or process exit, before the module object itself is destroyed.
__attribute__((destructor)) void OnProcessDetach()
{
    GetModule().Detach();
}
} // namespace
