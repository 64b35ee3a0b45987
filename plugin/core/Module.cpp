#include "plugin/core/Module.h"

#include "common/results/PhoneRecorder.h"
#include "platform/Log.h"
#include "plugin/core/LanguageManager.h"
#include "plugin/core/ORVAPlugin.h"

#include <exception>

namespace
{
constexpr WORD kLanguageNeutralDefault = 0xFFFF;
}

CI4700ORVA::CI4700ORVA()
{
    // Made before the module object, so destroyed after it: the controller the module may still have
    // to destroy at unload records its end into the phone's slot.
    Results::CPhoneRecorder::Get();
}

CI4700ORVA::~CI4700ORVA()
{
    m_langExtModule.reset();
    m_pLanguageManager.reset();
    if (m_pPlugin != nullptr)
    {
        // The host may be gone already: nothing it is told about this destruction may reach it.
        LogLine("unloading with a controller the host never released; destroying it");
        ORVA::CORVAPlugin* plugin = m_pPlugin;
        m_pPlugin = nullptr;
        plugin->SetEventSink(nullptr);
        delete plugin;
    }
}

CI4700ORVA& GetModule()
{
    static CI4700ORVA module;
    return module;
}

bool CI4700ORVA::Attach()
{
    m_pLanguageManager = std::make_unique<CLanguageManager>();
    m_pLanguageManager->LoadLanguageModule("orva");
    m_pLanguageManager->SelectLanguage(kLanguageNeutralDefault);
    m_langExtModule = std::make_unique<CResourceChainEntry>(m_pLanguageManager->GetLanguageModule());
    return true;
}

void CI4700ORVA::Detach()
{
    // The chain entry goes first, so no lookup meets the module while it is being freed.
    m_langExtModule.reset();
    m_pLanguageManager.reset();
}

HMODULE CI4700ORVA::GetResourceHandle() const
{
    return m_pLanguageManager ? m_pLanguageManager->GetLanguageModule() : nullptr;
}

const HMODULE* CI4700ORVA::GetResourceHandleVariable() const
{
    return m_pLanguageManager ? &m_pLanguageManager->GetLanguageModuleVariable() : nullptr;
}

bool CI4700ORVA::LoadLanguage(std::string_view baseName)
{
    if (!m_pLanguageManager)
        return false;
    const bool loaded = m_pLanguageManager->LoadLanguageModule(baseName);
    if (m_langExtModule)
        m_langExtModule->SetModule(m_pLanguageManager->GetLanguageModule());
    return loaded;
}

int CI4700ORVA::Init(C4700Plugin** plugin)
{
    if (m_pPlugin == nullptr)
    {
        // Nothing may be thrown through the export: a controller that cannot be made is a null one.
        try
        {
            m_pPlugin = new ORVA::CORVAPlugin();
        }
        catch (const std::exception& error)
        {
            LogLine("the plug-in controller could not be created: %s", error.what());
        }
    }
    if (plugin != nullptr)
        *plugin = m_pPlugin; // the C4700Plugin part of the controller
    return 1;
}

int CI4700ORVA::Term()
{
    m_pPlugin = nullptr;
    return 1;
}

void CI4700ORVA::ForgetPlugin(const ORVA::CORVAPlugin* plugin)
{
    if (m_pPlugin == plugin)
        m_pPlugin = nullptr;
}
