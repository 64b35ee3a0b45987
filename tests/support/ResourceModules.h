#pragma once
// Shared by the dialog, session window and platform dialog tests: the Qt application, an event loop that runs
// until a condition holds, the real language module in the resource chain, and small modules of our own made
// with Qt's rcc.
#include "platform/Resources.h"

#include "tests/support/QtLoop.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace dialogtest
{
using namespace ORVA::Testing; // the Qt application, the event loop and the wait time-out

// A module in the resource chain for as long as it lives.
struct CChainedModule
{
    explicit CChainedModule(const std::string& path) : hModule(LoadResourceModule(path)), entry(hModule) {}
    ~CChainedModule()
    {
        entry.SetModule(nullptr);
        FreeResourceModule(hModule);
    }
    CChainedModule(const CChainedModule&) = delete;
    CChainedModule& operator=(const CChainedModule&) = delete;
    HMODULE hModule;
    CResourceChainEntry entry;
};

// The language module the programs ship.
inline std::unique_ptr<CChainedModule> ChainLanguageModule()
{
    return std::make_unique<CChainedModule>(ORVA_BIN_DIR "/orva.res.rcc");
}

#ifdef ORVA_RCC_PATH
// Builds a module from {path inside the module: contents} with rcc; returns its path, empty on failure.
inline std::string BuildModule(const QTemporaryDir& dir, const QString& name,
                               const std::map<QString, QByteArray>& files)
{
    const QString root = dir.filePath(name + QStringLiteral(".src"));
    QString qrc = QStringLiteral("<RCC><qresource prefix=\"/\">");
    for (const auto& [file, contents] : files)
    {
        const QString path = root + QLatin1Char('/') + file;
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return {};
        out.write(contents);
        qrc += QStringLiteral("<file>") + file + QStringLiteral("</file>");
    }
    qrc += QStringLiteral("</qresource></RCC>");
    QFile qrcFile(root + QStringLiteral("/module.qrc"));
    if (!qrcFile.open(QIODevice::WriteOnly))
        return {};
    qrcFile.write(qrc.toUtf8());
    qrcFile.close();
    const QString output = dir.filePath(name + QStringLiteral(".res.rcc"));
    QProcess rcc;
    rcc.start(QStringLiteral(ORVA_RCC_PATH),
              {QStringLiteral("--binary"), qrcFile.fileName(), QStringLiteral("-o"), output});
    if (!rcc.waitForFinished(kWaitMs) || rcc.exitCode() != 0)
        return {};
    return output.toStdString();
}
#endif
} // namespace dialogtest
