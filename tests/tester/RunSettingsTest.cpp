// What a headless run says of the settings file before it starts, as a real ORVATest process with
// stand-in hosts: the settings it runs with, typos, switches the phones would misread, --no-save.
#include "TesterFixture.h"

#include "tests/support/Permissions.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QProcess>
#include <QTest>

namespace
{
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run RunTester(const QStringList& arguments, const QString& program = QStringLiteral(ORVA_BIN_DIR "/ORVATest"),
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    return RunWhenNoOtherTester<Run>(
        [&]
        {
            QProcess tester;
            tester.setProcessEnvironment(environment);
            tester.start(program, arguments);
            Run run;
            if (!tester.waitForFinished(ORVA::Testing::kProcessWaitMs))
            {
                tester.kill();
                tester.waitForFinished(ORVA::Testing::kProcessWaitMs);
                return run;
            }
            run.exitCode = tester.exitStatus() == QProcess::NormalExit ? tester.exitCode() : -1;
            run.out = tester.readAllStandardOutput();
            run.err = tester.readAllStandardError();
            return run;
        });
}

QStringList Headless(const TesterFolder& folder, const QStringList& more)
{
    return QStringList{"--headless",
                       "--settings",
                       QString::fromStdString(folder.SettingsPath()),
                       "--host",
                       QString::fromStdString(StandInPath()),
                       "--run",
                       "1"}
           << more;
}

QByteArray ReadAll(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class RunSettingsTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { EndStandIns(); }

    // A dialog saved 300 phones of type 4700 earlier: the run says so, marking what the command line
    // did not set.
    void effectiveSettingsMarkWhatCameFromTheFile()
    {
        TesterFolder folder;
        folder.WriteSettings("ServerIP=127.0.0.1\nServerPort=9\nNumberCopies=300\nSetType=4700\n"
                             "UseLightClient=false\nDefaultApp=0\nOneTimeConnection=false\n");
        const Run run = RunTester(Headless(folder, {"--copies", "1", "--server", "127.0.0.2"}));
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("this run: ServerIP=127.0.0.2 ServerPort=9* NumberCopies=1 SetType=4700* "
                                  "DefaultApp=0* UseLightClient=false* OneTimeConnection=false* "
                                  "FullScreen=false (unset); * from " +
                                  QByteArray::fromStdString(folder.SettingsPath()) +
                                  ", not from this command line"),
                 run.err.constData());
        QVERIFY(!run.err.contains("OneTimeConnection is true"));
    }

    // --no-save: the hosts get the flags, the file stays byte for byte as it was.
    void noSaveLeavesTheFileAsItWas()
    {
        TesterFolder folder;
        folder.WriteSettings("ServerIP=127.0.0.1\nServerPort=9\nNumberCopies=5\n");
        const QByteArray before = ReadAll(folder.SettingsPath());
        const Run run = RunTester(Headless(folder, {"--no-save", "--copies", "1", "--server", "127.0.0.3"}));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ReadAll(folder.SettingsPath()), before);
        QVERIFY2(folder.HostLog(1).contains("server=127.0.0.3"), folder.HostLog(1).constData());
        QVERIFY2(run.err.contains("--no-save: nothing of it saved"), run.err.constData());
    }

    // The phones read only the exact word "true": anything else that is not "false" stops the run
    // before it starts, unless the run's flag replaces it.
    void switchesThePhonesWouldMisreadStopTheRun_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("yes") << QByteArray("UseLightClient=yes") << QStringList{}
                             << QByteArray("UseLightClient \"yes\" in ");
        QTest::newRow("capital") << QByteArray("OneTimeConnection=True") << QStringList{}
                                 << QByteArray("OneTimeConnection \"True\" in ");
        QTest::newRow("no flag for it")
            << QByteArray("FullScreen=1") << QStringList{} << QByteArray("FullScreen \"1\" in ");
        QTest::newRow("replaced by the flag")
            << QByteArray("UseLightClient=yes") << QStringList{"--light-client=false"} << QByteArray();
    }
    void switchesThePhonesWouldMisreadStopTheRun()
    {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, flags);
        QFETCH(QByteArray, message);
        TesterFolder folder;
        folder.WriteSettings("ServerIP=127.0.0.1\nServerPort=9\n" + line + "\n");
        const Run run = RunTester(Headless(folder, QStringList{"--copies", "1"} << flags));
        if (message.isEmpty())
        {
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(!folder.HostLog(1).isEmpty(), run.err.constData());
            return;
        }
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message) && run.err.contains("neither true nor false"),
                 run.err.constData());
        QVERIFY(folder.HostLog(1).isEmpty());
    }

    // A misspelt key or section is named, with what it probably meant, before the error it causes.
    void misspeltNamesAreWarnedWithTheNearestKnownOne_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("warning");
        QTest::newRow("key") << QByteArray("[Settings]\nServerAdress=127.0.0.1\nServerPort=9\n")
                             << QByteArray("unknown key \"ServerAdress\" in [Settings] of ");
        QTest::newRow("section") << QByteArray("[Setting]\nServerIP=127.0.0.1\nServerPort=9\n")
                                 << QByteArray("no section [Settings] in ");
    }
    void misspeltNamesAreWarnedWithTheNearestKnownOne()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, warning);
        TesterFolder folder;
        QFile out(QString::fromStdString(folder.SettingsPath()));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
        out.close();
        const Run run = RunTester(Headless(folder, {"--copies", "1"}));
        QCOMPARE(run.exitCode, 2); // ServerIP is missing for the phones
        const int at = run.err.indexOf(warning);
        QVERIFY2(at >= 0, run.err.constData());
        QVERIFY2(run.err.indexOf("ServerIP \"\"") > at, run.err.constData());
        const QByteArray line = run.err.mid(at, run.err.indexOf('\n', at) - at);
        QVERIFY2(
            line.contains(QTest::currentDataTag() == QByteArray("key") ? "nearest: ServerIP)" : "[Setting]"),
            line.constData());
    }

    // An installed tester's folder is not the user's to write: settings and the phones' logs go to the
    // user's folders, said in one line, and nothing is lost.
    void readOnlyProgramFolderUsesTheUsersFolders_data()
    {
        QTest::addColumn<bool>("xdgSet");
        QTest::newRow("XDG folders named") << true;
        QTest::newRow("only HOME") << false;
    }
    void readOnlyProgramFolderUsesTheUsersFolders()
    {
        if (!ORVA::Testing::FolderModesHold())
            QSKIP("root writes into the program's folder, as the package's owner would");
        QFETCH(bool, xdgSet);
        QTemporaryDir root;
        const QString programs = root.filePath("lib/orva");
        QVERIFY(QDir().mkpath(programs));
        for (const char* file : {"ORVATest", "libORVAPlatform.so"})
            QVERIFY(QFile::copy(QStringLiteral(ORVA_BIN_DIR "/") + file, programs + "/" + file));
        QVERIFY(QFile::setPermissions(programs, QFile::ReadOwner | QFile::ExeOwner));
        const QString home = root.filePath("home");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.remove("XDG_CONFIG_HOME");
        environment.remove("XDG_STATE_HOME");
        QString config = home + "/.config/orva/";
        QString logs = home + "/.local/state/orva/logs/";
        if (xdgSet)
        {
            environment.insert("XDG_CONFIG_HOME", root.filePath("config"));
            environment.insert("XDG_STATE_HOME", root.filePath("state"));
            config = root.filePath("config/orva/");
            logs = root.filePath("state/orva/logs/");
        }
        const Run run = RunTester({"--headless", "--host", QString::fromStdString(StandInPath()), "--server",
                                   "127.0.0.1", "--port", "9", "--copies", "1", "--run", "1"},
                                  programs + "/ORVATest", environment);
        QFile::setPermissions(programs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.count("is not writable"), 1);
        QVERIFY2(run.err.contains(
                     ("settings in " + config + "settings.ini, the phones' logs in " + logs).toUtf8()),
                 run.err.constData());
        QVERIFY2(!run.err.contains("lock") && !run.err.contains("cannot"), run.err.constData());
        QCOMPARE(
            CProfile((config + "settings.ini").toStdString()).GetProfileString("Settings", "NumberCopies"),
            "1");
        QFile log(logs + QString::fromStdString(StandInName()) + "-1.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(log.readAll().contains("started settings=" + (config + "settings.ini").toUtf8()),
                 qPrintable(log.fileName()));
        QCOMPARE(QDir(programs).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
    }

    // Phones told to wait for Connect in a run that never sets it: a hint, not an error (a run of
    // waiting phones is a way to measure them).
    void oneTimeConnectionWithoutConnectSaysWhatToAdd()
    {
        TesterFolder folder;
        folder.WriteSettings("ServerIP=127.0.0.1\nServerPort=9\n");
        const Run run = RunTester(Headless(folder, {"--copies", "1", "--one-time-connection"}));
        QCOMPARE(run.exitCode, 1); // its phone waited to the end: it never got the list
        QVERIFY2(run.err.contains("add --connect"), run.err.constData());
    }
};

QTEST_GUILESS_MAIN(RunSettingsTest)
#include "RunSettingsTest.moc"
