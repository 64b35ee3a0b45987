#include "plugin/core/ORVAPlugin.h"

#include "platform/Log.h"
#include "platform/Resources.h"
#include "plugin/core/Module.h"

#include <arpa/inet.h>

namespace ORVA
{
namespace
{
constexpr UINT IDS_PLUGIN_NAME = 5000;
constexpr UINT IDS_PLUGIN_DESCRIPTION = 5001;
} // namespace

CORVAPlugin::CORVAPlugin()
{
    if (!IsWindowClassRegistered(kPluginWindowClass))
        RegisterWindowClass(kPluginWindowClass);
    if (!CreateMessageWindow(kPluginWindowClass))
        LogLine("the plug-in's hidden window could not be created");
}

CORVAPlugin::~CORVAPlugin()
{
    // Destroyed by the host (Delete or the last Release) or at unload: the module must not hand
    // this object out again.
    GetModule().ForgetPlugin(this);
    for (CPropertyPageInfo* info : m_pageInfos)
        delete info;
    m_pageInfos.clear();
    DestroyWindow();
}

int CORVAPlugin::Connect(std::uint32_t address, int port, CWnd* hostWindow)
{
    m_pHostWnd = hostWindow;
    const in_addr addr{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    m_strServerAddress = text;
    m_nServerPort = port & 0xFFFF;
    return 0;
}

QString CORVAPlugin::GetName()
{
    return LoadStringFrom(GetModule().GetResourceHandle(), IDS_PLUGIN_NAME);
}

QString CORVAPlugin::GetDescription()
{
    return LoadStringFrom(GetModule().GetResourceHandle(), IDS_PLUGIN_DESCRIPTION);
}

void CORVAPlugin::OnHostWindowPosChanged(HWND hostWindow, int state, int x, int y, int width, int height)
{
    m_hHostWnd = hostWindow;
}

void CORVAPlugin::OnLanguageChanged(int /*language: always US English*/)
{
    GetModule().LoadLanguage("i4700orva");
}
} // namespace ORVA
