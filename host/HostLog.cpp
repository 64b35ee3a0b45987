#include "host/HostLog.h"

#include "platform/Log.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdlib>

namespace Host
{

namespace
{
void OnQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QByteArray text = message.toLocal8Bit();
    if (IsOffscreenNoise(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))))
        return;
    static constexpr const char* kKinds[] = {"debug", "warning", "critical", "fatal", "info"};
    const int kind = static_cast<int>(type);
    LogLine("Qt %s: %s", kind >= 0 && kind < 5 ? kKinds[kind] : "message", text.constData());
    if (type == QtFatalMsg)
        std::abort();
}
} // namespace

bool IsOffscreenNoise(std::string_view message)
{
    // The offscreen platform cannot size windows by hint, and a host started without a session has no
    // runtime directory: neither matters to a phone, and a thousand hosts would repeat them.
    return message == "This plugin does not support propagateSizeHints()" ||
           message.starts_with("QStandardPaths: XDG_RUNTIME_DIR not set");
}

void InstallHostLog(int phoneIndex)
{
    SetLogPhone(phoneIndex);
    qInstallMessageHandler(OnQtMessage);
}

} // namespace Host
