#pragma once
// CORVATestApp: finds the settings file (settings.ini next to the tester, or --settings FILE), makes it
// the profile and runs the dialog modally, or the headless load run. Main thread.
#include "tester/TesterOptions.h"

#include <memory>
#include <string>

class CClientProcesses;
class CProfile;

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
    // The hosts' output files: a folder next to the settings file.
    std::string GetLogDir() const;

private:
    TesterOptions m_options;
    std::string m_strModuleDir;
    std::string m_strSettingsPath;
};
