#pragma once
// Runs PluginProbeChild from a folder of its own, next to the language modules the test puts there,
// against the real libi4700ORVA.so.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>
#include <string>
#include <vector>

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

struct ProbeResult
{
    int nExitCode = -1;
    QStringList lines; // standard output
    QString strErrors; // standard error
    QString strDir;    // the folder the probe ran from, with a trailing '/'
};

// `subdir` is created inside the temporary folder (to test directory names as they are); `modules` are
// file names of language modules copied from the output folder.
ProbeResult RunPluginProbe(const QTemporaryDir& dir, const QString& subdir,
                           const std::vector<QString>& modules, const QStringList& commands);

// The text of `id` in a module's string table, read from the source tree.
QString SourceString(const QString& base, int id);
