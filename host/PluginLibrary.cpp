/*
 * Open loads the library and resolves its three exports as a unit: if one is missing, Close undoes
 * everything, so the function pointers are either all set or all null.
 */
#include "host/PluginLibrary.h"

#include <dlfcn.h>

namespace Host
{

bool CPluginLibrary::Open(const std::string& path, std::string& error)
{
    Close();
    m_hLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_hLibrary == nullptr)
    {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    auto bind = [&](const char* name) -> void*
    {
        void* symbol = dlsym(m_hLibrary, name);
        // Keeps the first missing name; later misses do not overwrite it.
        if (symbol == nullptr && error.empty())
            error = path + " has no export " + name;
        return symbol;
    };
    // An empty error means success below, so text left by the caller would fail a good load.
    error.clear();
    ConfigInit = reinterpret_cast<PFN_ConfigInit>(bind("ConfigInit"));
    Init = reinterpret_cast<PFN_Init>(bind("Init"));
    Term = reinterpret_cast<PFN_Term>(bind("Term"));
    if (!error.empty())
    {
        Close();
        return false;
    }
    return true;
}

void CPluginLibrary::Close()
{
    ConfigInit = nullptr;
    Init = nullptr;
    Term = nullptr;
    if (m_hLibrary != nullptr)
    {
        dlclose(m_hLibrary);
        m_hLibrary = nullptr;
    }
}

} // namespace Host
