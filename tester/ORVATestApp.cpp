#include "tester/ORVATestApp.h"

#include "platform/App.h"
#include "platform/Log.h"
#include "platform/Profile.h"
#include "platform/UserFolders.h"
#include "tester/ClientProcesses.h"
#include "tester/HeadlessRun.h"
#include "tester/ORVATestDlg.h"
#include "tester/RunSettings.h"
#include "tester/TesterSettings.h"

#include <filesystem>

namespace Tester
{

CORVATestApp::CORVATestApp(TesterOptions options) : m_options(std::move(options))
{
    m_strModuleDir = platform::GetExecutableDir();
    if (m_options.strSettings.empty())
        m_strSettingsPath =
            platform::DefaultSettingsFile(m_strModuleDir, std::string(TesterSettings::kSettingsFileName));
    else
    {
        // The hosts get the same file whatever their working directory is.
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(m_options.strSettings, error);
        m_strSettingsPath = error ? m_options.strSettings : absolute.lexically_normal().string();
    }
    // Logs are no settings: beside the user's settings file they would fill the config folder.
    m_bUserFolders = m_options.strSettings.empty() && m_strSettingsPath.rfind(m_strModuleDir, 0) != 0;
    m_strLogDir =
        m_bUserFolders ? platform::UserStateDir() + "logs/" : platform::DefaultLogDir(m_strSettingsPath);
}

CORVATestApp::~CORVATestApp() = default;

std::string CORVATestApp::GetHostPath() const
{
    if (!m_options.strHost.empty())
    {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(m_options.strHost, error);
        return error ? m_options.strHost : absolute.lexically_normal().string();
    }
    // Never looked up on PATH: only the host next to the tester is started.
    return m_strModuleDir + "orva";
}

int CORVATestApp::InitInstance()
{
    // An installed tester's folder is root's: where its files go instead, once.
    const std::string settingsDir = TesterSettings::DirectoryOf(m_strSettingsPath);
    if (m_bUserFolders || m_strLogDir != settingsDir + "logs/")
        LogLine("%s is not writable: settings in %s, the phones' logs in %s",
                m_bUserFolders ? m_strModuleDir.c_str() : settingsDir.c_str(), m_strSettingsPath.c_str(),
                m_strLogDir.c_str());
    CProfile profile(m_strSettingsPath);
    auto processes = std::make_unique<CClientProcesses>(GetHostPath(), m_strSettingsPath,
                                                        platform::IsHeadless(), m_strLogDir);
    processes->SetForkLaunch(!m_options.bNoForkLaunch);
    // A misspelt name reads as a missing setting: said before it shows as a wrong one.
    for (const std::string& warning : UnknownSettingNames(profile))
        LogLine("%s", warning.c_str());
    if (m_options.bHeadless)
    {
        if (const std::optional<std::string> wrong = CheckSettingSwitches(profile, m_options))
        {
            LogLine("%s; nothing started", wrong->c_str());
            return CHeadlessRun::kBadSettings;
        }
        CHeadlessRun run(m_options, profile, *processes);
        return run.Run();
    }
    if (platform::IsHeadless())
        LogLine("no display: the dialog runs unseen (close it with Ctrl-C); --headless runs a load test");
    CORVATestDlg dialog(profile, m_strModuleDir, std::move(processes));
    dialog.SetShowResultsAtStart(m_options.bResultsWindow);
    dialog.SetShowMosaicAtStart(m_options.bMosaicWindow);
    const int result = dialog.DoModal();
    return result == 1 ? 1 : 0;
}

} // namespace Tester
