#pragma once
// The plug-in library, loaded with dlopen and bound by export name. UI thread only.
#include "plugin/core/HostInterface.h"

#include <string>

namespace Host
{

class CPluginLibrary
{
public:
    CPluginLibrary() = default;
    ~CPluginLibrary() { Close(); }
    CPluginLibrary(const CPluginLibrary&) = delete;
    CPluginLibrary& operator=(const CPluginLibrary&) = delete;

    // False with `error` set when the file cannot be loaded or lacks one of the three exports.
    bool Open(const std::string& path, std::string& error);
    void Close();

    PFN_ConfigInit ConfigInit = nullptr;
    PFN_Init Init = nullptr;
    PFN_Term Term = nullptr;

private:
    void* m_hLibrary = nullptr;
};

} // namespace Host
