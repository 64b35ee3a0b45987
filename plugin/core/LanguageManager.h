#pragma once
// CLanguageManager: finds and loads the language module, <host executable's directory>/<base>.res.rcc.
// The directory is taken as it is: file names on Linux are case-sensitive.
//
// Threads: the load handler and the host's UI thread.
#include "platform/Resources.h"
#include "platform/Types.h"

#include <string>
#include <string_view>

class CLanguageManager
{
public:
    CLanguageManager() = default;
    virtual ~CLanguageManager(); // frees the module if one is loaded
    CLanguageManager(const CLanguageManager&) = delete;
    CLanguageManager& operator=(const CLanguageManager&) = delete;

    // Frees the module held, then loads <exe dir>/<base>.res.rcc. On failure shows "Can not load <file>
    // file!" and holds no module.
    bool LoadLanguageModule(std::string_view baseName);
    int SelectLanguage(WORD language) { return 0; } // the language is always US English
    HMODULE GetLanguageModule() const { return m_hModule; }
    // The handle variable itself: it holds whatever module is loaded at the time it is read.
    const HMODULE& GetLanguageModuleVariable() const { return m_hModule; }
    WORD GetLanguage() const { return m_wLanguage; }

    static std::string ModulePath(std::string_view baseName);

private:
    WORD m_wLanguage = 0;
    HMODULE m_hModule = nullptr;
};
