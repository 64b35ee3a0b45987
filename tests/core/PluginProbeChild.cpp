// A minimal host for the plug-in tests: loads the library given on the command line like the client
// host does (application object first, then dlopen) and runs the commands that follow, printing one
// line per command on standard output. Tests copy it into a folder of their own, because the plug-in
// looks for its language modules next to the executable.
#include "platform/App.h"
#include "platform/Resources.h"
#include "plugin/core/HostInterface.h"

#include <QApplication>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Turns a call from the plug-in into a line on standard output, so a test can prove that the sink
// was reached, or that it was not.
class CPrintingSink : public CEvents
{
public:
    int OnEvent(unsigned code, std::intptr_t first, std::intptr_t second, void*, void*) override
    {
        std::printf("sink-event 0x%x %lld %lld\n", code, static_cast<long long>(first),
                    static_cast<long long>(second));
        return 0;
    }
};

// Flushes after the line because standard output is a pipe under the tests, and lines left in the
// buffer would be lost if a later command crashed the process.
void Print(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
} // namespace

// The exit code tells where a run ended: 2 for no library argument, 3 for a failed load, 4 for a
// missing export, 5 for a command that needs an object when there is none, 6 for an unknown
// command, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: PluginProbeChild LIBRARY [COMMAND]...\n");
        return 2;
    }
    platform::SelectQtPlatform(true);
    QApplication app(argc, argv);

    const std::string library = argv[1];
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call; RTLD_LOCAL keeps
    // the library's symbols out of the global lookup, so the entry points are fetched with dlsym.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    auto configInit = reinterpret_cast<PFN_ConfigInit>(dlsym(handle, "ConfigInit"));
    auto init = reinterpret_cast<PFN_Init>(dlsym(handle, "Init"));
    auto term = reinterpret_cast<PFN_Term>(dlsym(handle, "Term"));
    if (configInit == nullptr || init == nullptr || term == nullptr)
    {
        std::fprintf(stderr, "missing export\n");
        return 4;
    }

    // Declared outside the loop so that it is still alive at both dlclose calls, when the library
    // may destroy a controller that was given this sink.
    CPrintingSink sink;
    C4700Plugin* plugin = nullptr;
    for (int i = 2; i < argc; ++i)
    {
        const std::string command = argv[i];
        if (command == "configinit")
            Print("configinit " + std::to_string(configInit(nullptr)));
        else if (command == "init")
        {
            const int rc = init(&plugin);
            char address[32];
            std::snprintf(address, sizeof address, "%p", static_cast<void*>(plugin));
            // The word "null" keeps the line at four fields when there is no object.
            Print("init " + std::to_string(rc) + " " + address + " " +
                  (plugin ? plugin->GetInstanceText().toStdString() : std::string("null")));
        }
        else if (command == "term")
            Print("term " + std::to_string(term()));
        else if (plugin == nullptr && command != "chain5000" && command != "unload")
        {
            // The commands tested above work without an object, and so do chain5000 and unload;
            // the others would go through a null pointer.
            std::fprintf(stderr, "no plug-in object for %s\n", command.c_str());
            return 5;
        }
        else if (command == "addref")
        {
            plugin->AddRef();
            Print("addref");
        }
        else if (command == "release")
        {
            // The term command leaves the pointer alone, so a release after it still acts on the
            // same object.
            const int rc = plugin->Release();
            Print("release " + std::to_string(rc));
            // With the pointer cleared, a further object command exits with 5 until init supplies
            // a new object.
            if (rc == 0)
                plugin = nullptr; // destroyed
        }
        else if (command == "count")
            Print("count " + std::to_string(plugin->GetRefCount()));
        else if (command == "name")
            Print("name " + plugin->GetName().toStdString());
        else if (command == "desc")
            Print("desc " + plugin->GetDescription().toStdString());
        else if (command == "lang")
        {
            plugin->OnLanguageChanged(0);
            Print("lang");
        }
        else if (command == "chain5000")
            Print("chain5000 " + AfxLoadString(5000).toStdString());
        else if (command == "sink")
        {
            plugin->SetEventSink(&sink);
            Print("sink");
        }
        else if (command == "slots")
        {
            // The first argument needs more than 32 bits, so the call depends on the parameter
            // being as wide as a pointer.
            const int onEvent =
                plugin->OnEvent(0x3002, static_cast<std::intptr_t>(0x7F0000001234), 1, nullptr, nullptr);
            Print("slots " + std::to_string(plugin->Slot7()) + " " + std::to_string(plugin->Slot10()) + " " +
                  std::to_string(plugin->Slot18()) + " " + std::to_string(plugin->Slot19()) + " " +
                  std::to_string(plugin->Slot16(1, 2, 3)) + " " + std::to_string(plugin->Slot17(1, 2)) + " " +
                  std::to_string(onEvent) + " " + std::to_string(plugin->GetPropertyPages()->size()) + " " +
                  std::to_string(plugin->GetPropertyPageInfos()->size()));
        }
        else if (command == "unload")
        {
            // A controller still held is the module's to destroy now; the host side forgets it.
            plugin = nullptr;
            dlclose(handle);
            // RTLD_NOLOAD loads nothing: it gives a handle only if the library is still in the
            // process, so null means that it is really gone.
            const bool gone = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
            Print(std::string("unloaded ") + (gone ? "yes" : "no"));
            // Keeps the dlclose after the loop from closing the handle twice. The loop ends here
            // because the function pointers led into the unloaded library, so commands after
            // unload are not run.
            handle = nullptr;
            break;
        }
        else
        {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 6;
        }
    }
    if (handle != nullptr)
        dlclose(handle);
    return 0;
}
