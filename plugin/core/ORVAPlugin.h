#pragma once
// ORVA::CORVAPlugin: the controller behind the host interface, one per process (GetModule().Init).
// This is its first form: the hidden window, the plug-in's name and description from the language
// module, and the language reload. It runs no phone yet, so Connect reports that no application
// screen was opened.
//
// Threads: every operation on the host's UI thread.
#include "platform/Wnd.h"
#include "plugin/core/HostInterface.h"

#include <cstdint>
#include <string>

namespace ORVA
{
inline constexpr const char* kPluginWindowClass = "ORVAPluginWindow";

class CORVAPlugin : public CWnd, public C4700Plugin
{
public:
    CORVAPlugin();
    ~CORVAPlugin() override;

    int Slot7() override { return 1; }
    int Connect(std::uint32_t address, int port, CWnd* hostWindow) override;
    QString GetName() override;
    QString GetDescription() override;
    void OnHostWindowPosChanged(HWND hostWindow, int state, int x, int y, int width, int height) override;
    void OnLanguageChanged(int language) override;

private:
    CWnd* m_pHostWnd = nullptr; // not owned
    HWND m_hHostWnd = nullptr;
    std::string m_strServerAddress;
    int m_nServerPort = 0;
};
} // namespace ORVA
