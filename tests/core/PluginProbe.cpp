/*
 * Copies the probe executable and the requested language modules into a fresh folder, runs the
 * probe there on the plug-in library and returns its exit code, output lines and errors; a second
 * helper reads one text from a JSON string table in the source tree.
 */
#include "tests/core/PluginProbe.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

ProbeResult RunPluginProbe(const QTemporaryDir& dir, const QString& subdir,
                           const std::vector<QString>& modules, const QStringList& commands)
{
    ProbeResult result;
    const QString folder = dir.path() + QLatin1Char('/') + subdir;
    EXPECT_TRUE(QDir().mkpath(folder));
    result.strDir = QDir(folder).absolutePath() + QLatin1Char('/');
    const QString probe = result.strDir + QStringLiteral("PluginProbeChild");
    EXPECT_TRUE(QFile::copy(QStringLiteral(ORVA_PROBE_PATH), probe));
    // Adds the owner's execute bit to the permissions the copy already has, since the copy is
    // started next.
    QFile::setPermissions(probe, QFile::permissions(probe) | QFileDevice::ExeOwner);
    for (const QString& module : modules)
        EXPECT_TRUE(QFile::copy(QStringLiteral(ORVA_BIN_DIR "/") + module, result.strDir + module))
            << module.toStdString();

    QProcess process;
    QStringList args{QStringLiteral(ORVA_BIN_DIR "/libi4700ORVA.so")};
    args += commands;
    process.start(probe, args);
    EXPECT_TRUE(process.waitForStarted(30000));
    EXPECT_TRUE(process.waitForFinished(90000));
    // After a crash exitCode() means nothing, so -1 stands in and fails a check for 0.
    result.nExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.lines =
        QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.strErrors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The table's keys are decimal text, so id 5000 is looked up as "5000"; an id that is not there
// gives an empty string.
QString SourceString(const QString& base, int id)
{
    QFile file(QStringLiteral(ORVA_SOURCE_DIR "/resources/strings/") + base + QStringLiteral(".json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object().value(QString::number(id)).toString();
}
