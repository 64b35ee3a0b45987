#include "plugin/core/LanguageManager.h"

#include "platform/App.h"
#include "platform/MessageBox.h"

namespace
{
constexpr WORD kLanguageUsEnglish = 1033;
}

CLanguageManager::~CLanguageManager()
{
    if (m_hModule != nullptr)
        FreeResourceModule(m_hModule);
}

std::string CLanguageManager::ModulePath(std::string_view baseName)
{
    std::string dir = platform::GetExecutableDir();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + std::string(baseName) + ".res.rcc";
}

bool CLanguageManager::LoadLanguageModule(std::string_view baseName)
{
    if (m_hModule != nullptr)
    {
        // Freeing takes the module out of every chain entry at once.
        FreeResourceModule(m_hModule);
        m_hModule = nullptr;
    }
    // The C library's locale is left alone: 8-bit text is decoded by an explicit table.
    m_wLanguage = kLanguageUsEnglish;

    const std::string path = ModulePath(baseName);
    m_hModule = LoadResourceModule(path);
    if (m_hModule != nullptr)
        return true;
    AfxMessageBox(QStringLiteral("Can not load ") + QString::fromStdString(path) + QStringLiteral(" file!"),
                  MB_OK | MB_ICONSTOP);
    return false;
}
