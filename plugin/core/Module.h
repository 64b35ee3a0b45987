#pragma once
// CI4700ORVA: the module object, one per process, reached only through GetModule. It holds the one
// controller and the language manager, and keeps the language module's entry of the resource chain
// pointing at whatever module the manager holds.
//
// Threads: the load/unload handlers and the host's UI thread; no lock.
#include "platform/Resources.h"

#include <memory>
#include <string_view>

class C4700Plugin;
class CLanguageManager;

namespace ORVA
{
class CORVAPlugin;
}

class CI4700ORVA
{
public:
    CI4700ORVA();
    // Runs at unload, after detach. A controller the host never released is destroyed here.
    virtual ~CI4700ORVA();
    CI4700ORVA(const CI4700ORVA&) = delete;
    CI4700ORVA& operator=(const CI4700ORVA&) = delete;

    // Load and unload steps of the library.
    bool Attach();
    void Detach();

    // The language module's handle, or null without a language manager or module.
    HMODULE GetResourceHandle() const;
    // The address of the language manager's own handle variable (it follows every reload), or null
    // without a language manager.
    const HMODULE* GetResourceHandleVariable() const;
    // Loads <base>.res.rcc again and points the chain entry at the result (null on failure).
    bool LoadLanguage(std::string_view baseName);

    // Exports.
    int Init(C4700Plugin** plugin);
    int Term();

    // The controller calls this from its destructor, so the module never hands out a freed one.
    void ForgetPlugin(const ORVA::CORVAPlugin* plugin);
    ORVA::CORVAPlugin* GetPlugin() const { return m_pPlugin; }

private:
    ORVA::CORVAPlugin* m_pPlugin = nullptr; // owned by the host from Init on
    std::unique_ptr<CLanguageManager> m_pLanguageManager;
    // The language module's entry of the resource chain. The plug-in itself holds no resources on
    // Linux, so it has no entry of its own.
    std::unique_ptr<CResourceChainEntry> m_langExtModule;
};

CI4700ORVA& GetModule();
