#pragma once
// CORVATestApp: finds the settings file (settings.ini next to the tester, or in the user's folder when the
// tester's is not writable, or --settings FILE), makes it the profile and runs the dialog modally, or the
// headless load run. Main thread.
#include "tester/TesterOptions.h"

#include <memory>
#include <string>

class CProfile;

namespace Tester
{

class CClientProcesses;

class CORVATestApp
{
public:
    explicit CORVATestApp(TesterOptions options);
    ~CORVATestApp();

    // Needs the Qt application object for the dialog; returns the program's exit status.
    int InitInstance();

    const std::string& GetModuleDir() const { return m_strModuleDir; }
    const std::string& GetSettingsPath() const { return m_strSettingsPath; }
    // The client host the tester starts: orva in the tester's own folder unless a test names another.
    std::string GetHostPath() const;
    // The hosts' output files: logs/ next to the settings file, or the user's when that folder is not
    // writable.
    const std::string& GetLogDir() const { return m_strLogDir; }

private:
    TesterOptions m_options;
    std::string m_strModuleDir;
    std::string m_strSettingsPath;
    std::string m_strLogDir;
    bool m_bUserFolders = false; // the tester's folder is not writable: settings and logs are the user's
};

} // namespace Tester
