// The tester's dialog on Qt's offscreen platform: settings in and out, the type label, the Save?
// question, the single-instance guard, the skin and the system menu, and Start / Close All / Connect
// with real stand-in host processes.
#include "TesterFixture.h"

#include "platform/MessageBox.h"
#include "platform/Sync.h"
#include "tests/support/Wait.h"

#include <QAction>
#include <QApplication>
#include <QAreaSeries>
#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <QRegularExpression>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/syscall.h>

#include "tester/IPAddressCtrl.h"
#include "tester/MosaicWindow.h"
#include "tester/ResultsCharts.h"
#include "tester/ResultsWindow.h"
#include "tester/TesterOptions.h"
#include "tester/WindowPlacement.h"

using namespace Tester;

namespace
{
using ORVA::Testing::kWaitMs;

// One line of /proc/<pid>/<file>: its `key` line's text after the key, or the whole first line.
QByteArray ProcLine(pid_t pid, const char* file, const QByteArray& key = {})
{
    // A process that has gone has no such file, so the caller gets an empty result, the same as
    // for a key that is not found.
    QFile proc(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!proc.open(QIODevice::ReadOnly))
        return {};
    // Files under /proc report a size of 0, so the loop reads until readLine gives nothing instead
    // of asking for the end of the file. A blank line still holds its newline and does not stop
    // it.
    for (QByteArray line = proc.readLine(); !line.isEmpty(); line = proc.readLine())
    {
        // An empty key matches the first line, which is how "syscall" is read whole. With the key
        // "State:", the line "State:\tS (sleeping)" gives "S (sleeping)", tab and newline trimmed.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed();
    }
    return {};
}

// Every one of `copies` stand-ins asleep in its wait for Connect: its log says it waits, and its
// process sleeps in the futex wait that follows. Connect is a pulse: a stand-in slow to reach its wait
// (a loaded machine, a sanitizer) would miss it and wait a minute.
bool StandInsWaitForConnect(const TesterFolder& folder, int copies)
{
    // Host logs are numbered from 1, in the order of launch.
    for (int i = 1; i <= copies; ++i)
    {
        // The log line comes before the wait itself, so it is necessary but not enough; the system
        // call checked below settles it.
        if (!folder.HostLog(i).contains("waiting for connect"))
            return false;
    }
    const std::vector<pid_t> pids = HostsNamed(StandInName());
    // Without this check an empty list would pass, since all_of is true for no elements. A wrong
    // count gives false, and the callers poll until it is right.
    if (pids.size() != static_cast<std::size_t>(copies))
        return false;
    return std::all_of(pids.begin(), pids.end(),
                       [](pid_t pid)
                       {
                           // The file starts with the number of the system call the process is
                           // blocked in, followed by its arguments. A process on the CPU shows
                           // "running" instead, which toInt turns into 0, as it does an empty
                           // line; 0 is neither futex call, so the answer is false.
                           const int call = ProcLine(pid, "syscall").split(' ').value(0).toInt();
                           // A wait may go through either call depending on how it is made, so
                           // both count as asleep.
                           return call == SYS_futex_waitv || call == SYS_futex;
                       });
}

// A stop signal (SIGTERM, SIGINT) that `pid` has been sent and not yet taken; true also when the
// process is gone or a zombie.
bool StopSignalled(pid_t pid)
{
    // Asked first because neither a vanished process nor a zombie can be said to run on; callers
    // that want a living, undisturbed host need true for both.
    const QByteArray state = ProcLine(pid, "status", "State:");
    if (state.isEmpty() || state.startsWith('Z'))
        return true;
    // In these masks signal n is bit n-1: SIGTERM, 15, is 0x4000 and SIGINT, 2, is 0x2, so the
    // mask is 0x4002.
    const unsigned long long stops = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    // SigPnd holds signals pending for the thread and ShdPnd those for the whole process. kill()
    // addresses the process, so its signal shows in the second. A signal already handled is in
    // neither.
    for (const char* key : {"SigPnd:", "ShdPnd:"})
    {
        // The kernel prints the masks in hexadecimal without a 0x prefix, hence the explicit base
        // 16.
        if (ProcLine(pid, "status", key).toULongLong(nullptr, 16) & stops)
            return true;
    }
    return false;
}

// A tester dialog over the settings file and folder of one test, with shortcuts to its controls.
// Building it does not initialise the dialog: a test calls OnInitDialog, or DoModal, itself, so it
// can prepare files, flags or a capture first. Each test declares its folder before the Dialog, so
// the folder outlives it.
struct Dialog
{
    explicit Dialog(const TesterFolder& folder)
        : profile(folder.SettingsPath()), dlg(profile, folder.Dir(), folder.Processes())
    {
    }
    // Must stay above dlg: members are built in the order of declaration and the dialog is given
    // this profile. For the same reason the dialog is destroyed first.
    CProfile profile;
    CORVATestDlg dlg;

    // The cast gives null when the control is not a T. The shortcuts below use the result
    // directly, so the id and the type must belong together.
    template <typename T> T* Item(int id) { return qobject_cast<T*>(dlg.GetDlgItem(id)); }
    QString Label() { return Item<QLabel>(CORVATestDlg::IDC_RESOLUTION)->text(); }
    QString Launched() { return Item<QLabel>(CORVATestDlg::IDC_LAUNCHED)->text(); }
    QComboBox* Types() { return Item<QComboBox>(CORVATestDlg::IDC_SET_TYPE); }
    QCheckBox* Check(int id) { return Item<QCheckBox>(id); }
    QLineEdit* Edit(int id) { return Item<QLineEdit>(id); }
    QString Ip() { return dlg.findChild<CIPAddressCtrl*>()->GetWindowText(); }
    // The value the Results window shows for a figure; empty when it has no such row.
    QString Figure(const QString& name)
    {
        // Needs the Results window to exist already, which is so once it has been opened or Start
        // has been pressed.
        QTableWidget* table = dlg.GetResultsWindow()->Table();
        for (int r = 0; r < table->rowCount(); ++r)
        {
            // A cell that was never filled has a null item, so the name cell is checked before it
            // is read. A named row is expected to have its value in column 1.
            if (table->item(r, 0) && table->item(r, 0)->text() == name)
                return table->item(r, 1)->text();
        }
        return {};
    }
};
} // namespace

class ORVATestDlgTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        // An answer that no question used up would otherwise meet the first question of a later
        // test. exitWithoutChangesAsksNothing leaves its IDCANCEL unused whenever it passes.
        platform::SetNextMessageBoxAnswer(0);
        EndStandIns();
    }

    // Reads every field from one file, then saves without an edit to see what goes back.
    void fieldsComeFromTheSettingsFile()
    {
        TesterFolder folder;
        // FullScreen is in capitals on purpose, unlike the other two flags. A DefaultApp other
        // than 0 is expected to tick its box and enable its field.
        folder.WriteSettings("ServerIP=10.1.2.3\nServerPort=5555\nNumberCopies=7\nDefaultApp=12\n"
                             "UseLightClient=true\nSetType=3815\nFullScreen=TRUE\nOneTimeConnection=true\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        QCOMPARE(d.Ip(), QStringLiteral("10.1.2.3"));
        QCOMPARE(d.Edit(CORVATestDlg::IDC_PORT)->text(), QStringLiteral("5555"));
        QCOMPARE(d.Edit(CORVATestDlg::IDC_COPIES)->text(), QStringLiteral("7"));
        QVERIFY(d.Check(CORVATestDlg::IDC_DEFAULT_APP_CHECK)->isChecked());
        QCOMPARE(d.Edit(CORVATestDlg::IDC_DEFAULT_APP)->text(), QStringLiteral("12"));
        QVERIFY(d.Edit(CORVATestDlg::IDC_DEFAULT_APP)->isEnabled());
        QVERIFY(d.Check(CORVATestDlg::IDC_LIGHT_CLIENT)->isChecked());
        QCOMPARE(d.Types()->currentText(), QStringLiteral("z3815"));
        // Only the exact text "true" counts.
        QVERIFY(!d.Check(CORVATestDlg::IDC_FULL_SCREEN)->isChecked());
        // Whether the box is enabled depends on the type, here 3815, and not on the value that was
        // read.
        QVERIFY(d.Check(CORVATestDlg::IDC_FULL_SCREEN)->isEnabled());
        QCOMPARE(d.Label(), QStringLiteral("240x255"));
        QVERIFY(d.Check(CORVATestDlg::IDC_ONE_TIME_CONNECTION)->isChecked());
        // Connect is enabled because OneTimeConnection is true; without that setting it is
        // disabled, as the next test shows.
        QVERIFY(d.dlg.GetDlgItem(CORVATestDlg::IDC_CONNECT)->isEnabled());
        QVERIFY(!d.dlg.IsModified());

        // Saving unchanged fields writes back what was read.
        d.dlg.OnSave();
        QCOMPARE(folder.Read("ServerIP"), "10.1.2.3");
        QCOMPARE(folder.Read("DefaultApp"), "12");
        // The exception to writing back what was read: TRUE was taken as unticked, so Save
        // replaces it with the box's state, "false".
        QCOMPARE(folder.Read("FullScreen"), "false");
        QCOMPARE(folder.Read("SetType"), "3815");
    }

    // With no settings file the text fields stay empty, and initialising the dialog creates a file
    // holding nothing but the skin state. A file that exists but cannot be opened is another case,
    // tested next, with other values.
    void withoutSettingsFileOnlySkinIsWritten()
    {
        TesterFolder folder;
        Dialog d(folder);
        d.dlg.OnInitDialog();
        // Takes the raw file instead of asking key by key, so an extra key written at start would
        // fail the comparison. A file that cannot be opened gives an empty array, which fails too.
        const QByteArray file = [&]
        {
            QFile f(QString::fromStdString(folder.SettingsPath()));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QCOMPARE(file.trimmed(), QByteArray("[Settings]\nSkin=false"));
        QCOMPARE(d.Ip(), QString());
        QCOMPARE(d.Edit(CORVATestDlg::IDC_PORT)->text(), QString());
        QCOMPARE(d.Edit(CORVATestDlg::IDC_COPIES)->text(), QString());
        QCOMPARE(d.Types()->currentText(), QStringLiteral("z3815"));
        QCOMPARE(d.Label(), QStringLiteral("240x255"));
        QVERIFY(d.Check(CORVATestDlg::IDC_FULL_SCREEN)->isEnabled());
        QVERIFY(!d.Check(CORVATestDlg::IDC_FULL_SCREEN)->isChecked());
        QVERIFY(!d.dlg.GetDlgItem(CORVATestDlg::IDC_CONNECT)->isEnabled());
        QVERIFY(!d.Edit(CORVATestDlg::IDC_DEFAULT_APP)->isEnabled());
    }

    // The fallback used when the settings path exists but cannot be opened: a message, then a full
    // set of defaults, where a missing file leaves the fields empty.
    void unreadableSettingsShowsMessageAndDefaults()
    {
        TesterFolder folder;
        // A folder where the file should be: it can be neither read nor written.
        QVERIFY(QDir().mkpath(QString::fromStdString(folder.SettingsPath())));
        Dialog d(folder);
        // Has to exist before OnInitDialog, since the message is written to stderr during that
        // call.
        StderrCapture capture;
        d.dlg.OnInitDialog();
        QVERIFY2(capture.Text().contains("Cannot open settings.ini. Default settings is used"), "no message");
        QCOMPARE(d.Ip(), QStringLiteral("127.0.0.1"));
        QCOMPARE(d.Edit(CORVATestDlg::IDC_PORT)->text(), QStringLiteral("44443"));
        QCOMPARE(d.Edit(CORVATestDlg::IDC_COPIES)->text(), QStringLiteral("1"));
        // The type and the label differ from the missing-file case, which shows z3815 and 240x255.
        // Here the label keeps the text "resolution".
        QCOMPARE(d.Types()->currentText(), QStringLiteral("6430k"));
        QCOMPARE(d.Label(), QStringLiteral("resolution"));
        // Filling in defaults does not count as an edit, so leaving the dialog would not raise the
        // Save question.
        QVERIFY(!d.dlg.IsModified());
    }

    void typeListIsSorted()
    {
        TesterFolder folder;
        Dialog d(folder);
        d.dlg.OnInitDialog();
        QStringList names;
        for (int i = 0; i < d.Types()->count(); ++i)
            names << d.Types()->itemText(i);
        // The order is by text, digits before letters, so i4700 and z3815 come last whatever their
        // numbers. The other tests therefore select a type with findText and not by a fixed index.
        QCOMPARE(names, QStringList({"6430k", "6450k", "6460k", "6475k", "i4700", "z3815"}));
    }

    // Rows cover each type in the list plus an unknown one. The full-screen setting changes the
    // label of 3815, from 240x255 to 240x320, while 4700 keeps 240x255 and a disabled box even
    // with it set to true. The unknown 1234 is shown as 6430k.
    void labelPerType_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("fullScreen");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("fullScreenEnabled");
        QTest::newRow("4700") << QByteArray("4700") << QByteArray("true") << "i4700"
                              << "240x255" << false;
        QTest::newRow("6450") << QByteArray("6450") << QByteArray("false") << "6450k"
                              << "240x160" << false;
        QTest::newRow("6430") << QByteArray("6430") << QByteArray("false") << "6430k"
                              << "240x80" << false;
        QTest::newRow("6460") << QByteArray("6460") << QByteArray("false") << "6460k"
                              << "240x160" << false;
        QTest::newRow("6475 full") << QByteArray("6475") << QByteArray("true") << "6475k"
                                   << "320x240" << false;
        QTest::newRow("3815") << QByteArray("3815") << QByteArray("false") << "z3815"
                              << "240x255" << true;
        QTest::newRow("3815 full") << QByteArray("3815") << QByteArray("true") << "z3815"
                                   << "240x320" << true;
        QTest::newRow("1234") << QByteArray("1234") << QByteArray("false") << "6430k"
                              << "240x80" << false;
    }
    void labelPerType()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, fullScreen);
        QFETCH(QString, name);
        QFETCH(QString, label);
        QFETCH(bool, fullScreenEnabled);
        TesterFolder folder;
        folder.WriteSettings("SetType=" + type + "\nFullScreen=" + fullScreen + "\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        QCOMPARE(d.Types()->currentText(), name);
        QCOMPARE(d.Label(), label);
        QCOMPARE(d.Check(CORVATestDlg::IDC_FULL_SCREEN)->isEnabled(), fullScreenEnabled);
        // Save writes the bare number, so i4700 goes back as 4700. An unknown type is not
        // preserved: 1234 was shown as 6430k and is stored as 6430.
        d.dlg.OnSave();
        QCOMPARE(QByteArray::fromStdString(folder.Read("SetType")),
                 type == "1234" ? QByteArray("6430") : type);
    }

    void selectingTypesAndFullScreen()
    {
        TesterFolder folder;
        folder.WriteSettings("SetType=3815\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        // A selection made in code counts as a change, just like one made by hand.
        d.Types()->setCurrentIndex(d.Types()->findText("6475k"));
        QCOMPARE(d.Label(), QStringLiteral("320x240"));
        QVERIFY(!d.Check(CORVATestDlg::IDC_FULL_SCREEN)->isEnabled());
        QVERIFY(d.dlg.IsModified());
        d.Types()->setCurrentIndex(d.Types()->findText("z3815"));
        QVERIFY(d.Check(CORVATestDlg::IDC_FULL_SCREEN)->isEnabled());
        // The file has no FullScreen key, so the box starts unticked. The three clicks take it on
        // (240x320), off (240x255) and on again, which is why "true" is saved.
        QTest::mouseClick(d.Check(CORVATestDlg::IDC_FULL_SCREEN), Qt::LeftButton);
        QCOMPARE(d.Label(), QStringLiteral("240x320"));
        QTest::mouseClick(d.Check(CORVATestDlg::IDC_FULL_SCREEN), Qt::LeftButton);
        QCOMPARE(d.Label(), QStringLiteral("240x255"));
        QTest::mouseClick(d.Check(CORVATestDlg::IDC_FULL_SCREEN), Qt::LeftButton);
        d.dlg.OnSave();
        QCOMPARE(folder.Read("FullScreen"), "true");
        QCOMPARE(folder.Read("SetType"), "3815");
        // A successful save also clears the modified state.
        QVERIFY(!d.dlg.IsModified());
    }

    // In the settings file DefaultApp=0 means that no default application is chosen. The check box
    // stands for that choice: ticking it puts 1 in the field, and unticking it makes Save store 0.
    void defaultApplicationFillsOne()
    {
        TesterFolder folder;
        folder.WriteSettings("DefaultApp=0\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        QLineEdit* field = d.Edit(CORVATestDlg::IDC_DEFAULT_APP);
        QVERIFY(!d.Check(CORVATestDlg::IDC_DEFAULT_APP_CHECK)->isChecked());
        QVERIFY(!field->isEnabled());
        QTest::mouseClick(d.Check(CORVATestDlg::IDC_DEFAULT_APP_CHECK), Qt::LeftButton);
        QVERIFY(field->isEnabled());
        QCOMPARE(field->text(), QStringLiteral("1"));
        QVERIFY(d.dlg.IsModified());
        d.dlg.OnSave();
        QCOMPARE(folder.Read("DefaultApp"), "1");
        // What is saved follows the box: once it is unticked the field is disabled and 0 goes to
        // the file, though 1 was stored just before.
        QTest::mouseClick(d.Check(CORVATestDlg::IDC_DEFAULT_APP_CHECK), Qt::LeftButton);
        QVERIFY(!field->isEnabled());
        d.dlg.OnSave();
        QCOMPARE(folder.Read("DefaultApp"), "0");
    }

    void editsAreTrackedAndSaved()
    {
        TesterFolder folder;
        folder.WriteSettings("ServerIP=10.0.0.1\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        CIPAddressCtrl* ip = d.dlg.findChild<CIPAddressCtrl*>();
        // Selecting first makes the typing replace the old octet; otherwise the digits would be
        // added to the 1 of 10.0.0.1. Field 0 is the first octet and field 3 the last.
        ip->Field(3)->selectAll();
        QTest::keyClicks(ip->Field(3), "77");
        QVERIFY(d.dlg.IsModified());
        // An octet above 255 cannot be typed.
        ip->Field(0)->selectAll();
        // The 3 and the first 0 are accepted; the second 0 would make 300 and is refused, so 30
        // remains. Together with the 77 above, the address saved is 30.0.0.77.
        QTest::keyClicks(ip->Field(0), "300");
        QCOMPARE(ip->Field(0)->text(), QStringLiteral("30"));
        QTest::mouseClick(d.Check(CORVATestDlg::IDC_LIGHT_CLIENT), Qt::LeftButton);
        QTest::mouseClick(d.Check(CORVATestDlg::IDC_ONE_TIME_CONNECTION), Qt::LeftButton);
        // Ticking the one-time box enables Connect at once, before anything is saved.
        QVERIFY(d.dlg.GetDlgItem(CORVATestDlg::IDC_CONNECT)->isEnabled());
        // The settings have no NumberCopies, so the field starts empty. The letter is refused and
        // the digits are kept, which gives 42.
        QTest::keyClicks(d.Edit(CORVATestDlg::IDC_COPIES), "4x2");
        QTest::mouseClick(d.Item<QPushButton>(CORVATestDlg::IDOK_SAVE), Qt::LeftButton);
        QVERIFY(!d.dlg.IsModified());
        // The Save button stores the fields and leaves the dialog open.
        QVERIFY(d.dlg.isVisible());
        QCOMPARE(folder.Read("ServerIP"), "30.0.0.77");
        QCOMPARE(folder.Read("UseLightClient"), "true");
        QCOMPARE(folder.Read("OneTimeConnection"), "true");
        QCOMPARE(folder.Read("NumberCopies"), "42");
    }

    // The Script field: read from the settings file, an edit counts as a change, and Save writes it
    // for the next dialog to show.
    void scriptFieldIsSavedAndReloaded()
    {
        TesterFolder folder;
        folder.WriteSettings("Script=/srv/users/browse.lua\n");
        {
            // This dialog must be gone before the next one is initialised, or the single-instance
            // guard would end the second one.
            Dialog d(folder);
            d.dlg.OnInitDialog();
            d.dlg.show();
            QLineEdit* script = d.Edit(CORVATestDlg::IDC_SCRIPT);
            QCOMPARE(script->text(), QStringLiteral("/srv/users/browse.lua"));
            QVERIFY(!d.dlg.IsModified());
            // Replaces the whole path; without the selection the new text would be added to the
            // old.
            script->selectAll();
            QTest::keyClicks(script, "/srv/users/dial.lua");
            QVERIFY(d.dlg.IsModified());
            QTest::mouseClick(d.Item<QPushButton>(CORVATestDlg::IDOK_SAVE), Qt::LeftButton);
            QCOMPARE(folder.Read("Script"), "/srv/users/dial.lua");
        }
        Dialog again(folder);
        again.dlg.OnInitDialog();
        // Shows that the saved path is read again by a dialog that shares nothing with the first
        // but the settings folder.
        QCOMPARE(again.Edit(CORVATestDlg::IDC_SCRIPT)->text(), QStringLiteral("/srv/users/dial.lua"));
        QVERIFY(again.Item<QPushButton>(CORVATestDlg::IDC_SCRIPT_BROWSE) != nullptr);
    }

    // Start gives every host the field's script, once it has been checked; one that cannot run
    // starts nothing and says why. Record… starts one host that records into the file picked.
    void startPassesTheScriptAndRecordStartsOneRecordingHost()
    {
        TesterFolder folder;
        const std::string good = folder.Dir() + "user.lua";
        const std::string bad = folder.Dir() + "bad.lua";
        // Each stream is a temporary that closes at the end of its statement, so both scripts are
        // complete on disk before the dialog checks them.
        std::ofstream(good) << "function iteration() think(1) end\n";
        std::ofstream(bad) << "function iteration(\n";
        folder.WriteSettings(QByteArray("NumberCopies=2\nScript=") + bad.c_str() + "\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        {
            StderrCapture capture;
            d.dlg.OnStart();
            QVERIFY2(capture.Text().contains("bad.lua:2:"), qPrintable(capture.Text()));
        }
        QVERIFY(!d.dlg.IsLaunching());
        // The refused start used up no log number either: the next two hosts write logs 1 and 2.
        QVERIFY(folder.HostLog(1).isEmpty());

        // Start takes the script that is in the field now; no Save is needed in between.
        d.Edit(CORVATestDlg::IDC_SCRIPT)->setText(QString::fromStdString(good));
        d.dlg.OnStart();
        for (int i = 1; i <= 2; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(i).contains(QByteArray::fromStdString("script=" + good)),
                                     kWaitMs);
        d.dlg.OnCloseAll();
        // The count has to be back at 0 before recording starts, so that "Launched: 1" further
        // down can mean the recording host alone.
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 0"), kWaitMs);

        // The third launch of the dialog, and the only one of its run.
        const std::string recorded = folder.Dir() + "session.lua";
        // Takes the target path directly, without a file dialog that would wait for a user. Log
        // numbers run on through the dialog's life, so this host writes log 3 after the two above.
        d.dlg.RecordTo(recorded);
        QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(3).contains(QByteArray::fromStdString("record=" + recorded)),
                                 kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 1"), kWaitMs);
        // The field still holds the good script and NumberCopies is still 2, yet the recording
        // host is given no script and starts alone.
        QVERIFY(!folder.HostLog(3).contains("script="));
        QVERIFY(folder.HostLog(4).isEmpty());
        d.dlg.OnCloseAll();
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 0"), kWaitMs);
    }

    // The file holds port 1, and typing 234 makes it 1234. Yes stores the new number, while No and
    // Cancel leave 1 in the file; Cancel also keeps the dialog open.
    void saveQuestionOnExit_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("staysOpen");
        QTest::addColumn<std::string>("port");
        QTest::newRow("yes saves") << IDYES << false << std::string("1234");
        QTest::newRow("no discards") << IDNO << false << std::string("1");
        QTest::newRow("cancel stays") << IDCANCEL << true << std::string("1");
    }
    void saveQuestionOnExit()
    {
        QFETCH(int, answer);
        QFETCH(bool, staysOpen);
        QFETCH(std::string, port);
        TesterFolder folder;
        folder.WriteSettings("ServerPort=1\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        // No selection first: the digits are meant to follow the 1 already there.
        QTest::keyClicks(d.Edit(CORVATestDlg::IDC_PORT), "234");
        // Must be set before the key press, because the question is asked and answered while that
        // key is handled.
        platform::SetNextMessageBoxAnswer(answer);
        StderrCapture capture;
        QTest::keyClick(&d.dlg, Qt::Key_Escape);
        QVERIFY(capture.Text().contains("Do you want to save the changes?"));
        QCOMPARE(d.dlg.isVisible(), staysOpen);
        QCOMPARE(folder.Read("ServerPort"), port);
        // Only the Yes answer saves and so clears the modified state. After No the dialog closes
        // with its edits still marked as unsaved.
        QCOMPARE(d.dlg.IsModified(), answer != IDYES);
    }

    void exitWithoutChangesAsksNothing()
    {
        TesterFolder folder;
        folder.WriteSettings("ServerPort=1\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        // Were the question asked, Cancel would keep the dialog open.
        platform::SetNextMessageBoxAnswer(IDCANCEL);
        d.dlg.close();
        QVERIFY(!d.dlg.isVisible());
        // Closing the window ends the dialog with the same result code as Cancel.
        QCOMPARE(d.dlg.result(), IDCANCEL);
    }

    void secondTesterEndsAtOnce()
    {
        TesterFolder folder;
        folder.WriteSettings("ServerPort=1\n");
        {
            // The scope keeps the first tester alive while the second tries to start, then
            // destroys it so that the third can.
            Dialog first(folder);
            first.dlg.OnInitDialog();
            QVERIFY(!first.dlg.EndedAtStart());
            Dialog second(folder);
            // Nothing here would close a dialog that really opened, so the call has to return by
            // itself; 1 is the result it gives when another tester is running.
            QCOMPARE(second.dlg.DoModal(), 1);
            QVERIFY(second.dlg.EndedAtStart());
        }
        // The guard goes with the first tester.
        Dialog third(folder);
        third.dlg.OnInitDialog();
        QVERIFY(!third.dlg.EndedAtStart());
    }

    void skinSwitchesAndIsStored()
    {
        TesterFolder folder;
        // Puts the skin file into the test's folder. Without it the setting alone does not turn
        // the skin on, as the next test shows.
        folder.CopySkin();
        folder.WriteSettings("Skin=true\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        QVERIFY(d.dlg.IsSkinOn());
        QVERIFY(!d.dlg.styleSheet().isEmpty());
        QCOMPARE(folder.Read("Skin"), "true");
        QAction* skin = nullptr;
        // The entry is found by the command id in its data, so the test does not depend on the
        // menu text.
        for (QAction* a : d.dlg.GetSystemMenu()->actions())
            if (a->data().toInt() == CORVATestDlg::IDM_SKIN)
                skin = a;
        QVERIFY(skin);
        // A QMenu emits this signal just before it opens. The test never opens the menu, so it
        // emits the signal by hand to have the check mark brought up to date.
        emit d.dlg.GetSystemMenu()->aboutToShow();
        QVERIFY(skin->isChecked());
        // The command toggles the skin and stores the new state at once; no Save is involved.
        d.dlg.OnSysCommand(CORVATestDlg::IDM_SKIN);
        QVERIFY(!d.dlg.IsSkinOn());
        QVERIFY(d.dlg.styleSheet().isEmpty());
        QCOMPARE(folder.Read("Skin"), "false");
        emit d.dlg.GetSystemMenu()->aboutToShow();
        QVERIFY(!skin->isChecked());
    }

    // The setting asks for a skin whose file is not there. The dialog comes up without it and
    // corrects the stored value to false, so the file tells the real state.
    void missingSkinFileLeavesSkinOff()
    {
        TesterFolder folder;
        folder.WriteSettings("Skin=true\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        QVERIFY(!d.dlg.IsSkinOn());
        QCOMPARE(folder.Read("Skin"), "false");
        // Asking for it again from the menu fails in the same way: the skin stays off, the style
        // sheet stays empty and false remains stored.
        d.dlg.OnSysCommand(CORVATestDlg::IDM_SKIN);
        QVERIFY(!d.dlg.IsSkinOn());
        QVERIFY(d.dlg.styleSheet().isEmpty());
        QCOMPARE(folder.Read("Skin"), "false");
    }

    void systemMenuItems()
    {
        TesterFolder folder;
        Dialog d(folder);
        d.dlg.OnInitDialog();
        QList<QPair<int, QString>> items;
        // Separators are left out, so the comparison covers the ids, texts and order of the real
        // entries.
        for (QAction* a : d.dlg.GetSystemMenu()->actions())
            if (!a->isSeparator())
                items.append({a->data().toInt(), a->text()});
        const QList<QPair<int, QString>> expected = {{17, QStringLiteral("Help\tF1")},
                                                     {18, QStringLiteral("Skin&ned")},
                                                     {16, QStringLiteral("&About ...")}};
        QCOMPARE(items, expected);
#if __has_include("common/BitmapEx.h")
        // The Help picture is bitmap 131 scaled to the small-icon size: the blue disc and the white mark.
        const QIcon icon = d.dlg.GetSystemMenu()->actions().at(1)->icon();
        QVERIFY(!icon.isNull());
        const int size = d.dlg.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &d.dlg);
        // Checks that the picture was scaled before it was put into the icon. QIcon::pixmap would
        // shrink a larger picture itself and hide the difference.
        QVERIFY(icon.availableSizes().contains(QSize(size, size)));
        const QImage picture = icon.pixmap(size, size).toImage();
        bool disc = false;
        bool mark = false;
        // One pixel of each colour is enough, but the match is exact, so scaling must leave some
        // pixels of both the disc and the mark unblended.
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
            {
                const QColor c = picture.pixelColor(x, y);
                disc = disc || (c.red() == 30 && c.green() == 90 && c.blue() == 200);
                mark = mark || (c.red() == 255 && c.green() == 255 && c.blue() == 255);
            }
        QVERIFY(disc);
        QVERIFY(mark);
#endif
    }

    // Real processes from here on: the stand-in host started from its own folder.
    void startThreeThenCloseAll()
    {
        TesterFolder folder;
        folder.WriteSettings("NumberCopies=3\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 0"), kWaitMs);
        d.dlg.OnStart();
        // The Results window follows the run from Start, unopened, so opened later it has all of it.
        QVERIFY(d.dlg.GetResultsWindow() && !d.dlg.GetResultsWindow()->isVisible());
        // The history has an entry right after Start, before the event loop has run again.
        QVERIFY(!d.dlg.GetResultsWindow()->History().Empty());
        // Start is disabled for as long as a launch goes on, so its return marks the end of the
        // launch.
        QTRY_VERIFY_WITH_TIMEOUT(d.dlg.GetDlgItem(CORVATestDlg::IDC_START)->isEnabled(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 3"), kWaitMs);
        QCOMPARE(d.dlg.GetRunning(), 3);
        for (int i = 1; i <= 3; ++i)
        {
            // A host writes its log at its own pace, so the test polls for "running". The
            // "started" line comes earlier in the log and can then be checked without waiting.
            QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(i).contains("running"), kWaitMs);
            QVERIFY(folder.HostLog(i).contains(QByteArray::fromStdString(
                "started settings=" + folder.SettingsPath() + " headless=1 phone=1")));
        }
        d.dlg.OnCloseAll();
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 0"), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(3).contains("terminated"), kWaitMs);
        // Nothing is left over, not even a zombie.
        QCOMPARE(platform::FindProcessesByImageName(StandInName())->size(), std::size_t{0});
    }

    // Start with many copies launches from the event loop: the dialog's timers, the count and Close
    // All all work meanwhile, and Close All stops the launch before it closes every host started.
    void closeAllDuringALaunchStopsItAndEndsEveryHost()
    {
        // Large enough that the launch is still going on when Close All is clicked. The number is
        // also written out in the progress pattern below, so change both together.
        constexpr int kCopies = 200;
        TesterFolder folder;
        folder.WriteSettings("NumberCopies=" + QByteArray::number(kCopies) + "\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        QWidget* start = d.dlg.GetDlgItem(CORVATestDlg::IDC_START);
        int ticksWhileLaunching = 0;
        QTimer probe;
        // Counts only the ticks that arrive during the launch. If Start launched all copies in one
        // blocking call, the timer could not fire and this would stay 0.
        connect(&probe, &QTimer::timeout, [&] { ticksWhileLaunching += d.dlg.IsLaunching() ? 1 : 0; });
        probe.start(10);

        d.dlg.OnStart();
        QVERIFY(d.dlg.IsLaunching());
        QVERIFY(!start->isEnabled());
        // The running count moves on while the launch goes on, and the label says how far it is.
        const QRegularExpression progress(
            QStringLiteral("^Launched: ([0-9]+) \\(Launching ([0-9]+) of 200\\)$"));
        // A label such as "Launched: 3 (Launching 8 of 200)" matches and gives 3 as the running
        // count. Waiting for 3 ensures that Close All has real hosts to end.
        QTRY_VERIFY_WITH_TIMEOUT(progress.match(d.Launched()).hasMatch() &&
                                     progress.match(d.Launched()).captured(1).toInt() >= 3,
                                 kWaitMs);
        QVERIFY(d.dlg.IsLaunching());
        QVERIFY(ticksWhileLaunching > 5);
        auto* label = d.Item<QLabel>(CORVATestDlg::IDC_LAUNCHED);
        // The progress text is longer than the plain count, and the label has to show it without
        // cutting it off.
        QVERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <=
                label->contentsRect().width());

        QTest::mouseClick(d.Item<QPushButton>(CORVATestDlg::IDC_CLOSE_ALL), Qt::LeftButton);
        // Checked without returning to the event loop: the click itself must have stopped the
        // launch and given Start back.
        QVERIFY(!d.dlg.IsLaunching());
        QVERIFY(start->isEnabled());
        auto hostLogs = [&]
        {
            // Each host has its own log file, so the number of files tells how many hosts have
            // started, including those that have already ended.
            return QDir(QString::fromStdString(folder.Dir() + "logs"))
                .entryList({QStringLiteral("*.log")}, QDir::Files)
                .size();
        };
        const qsizetype launched = hostLogs();
        // At least the 3 hosts seen running, and fewer than 200, which proves that the launch was
        // cut short and did not simply finish.
        QVERIFY(launched >= 3 && launched < kCopies);
        // Every host that had started ends, and none starts after Close All.
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 0"), kWaitMs);
        // Leaves time for a late launch to show itself; a host started after Close All would add a
        // log and break the equality below.
        QTest::qWait(500);
        QCOMPARE(hostLogs(), launched);
        QCOMPARE(platform::FindProcessesByImageName(StandInName())->size(), std::size_t{0});
    }

    void copiesZeroStartsNothingButSaves()
    {
        TesterFolder folder;
        folder.WriteSettings("NumberCopies=2\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        QLineEdit* copies = d.Edit(CORVATestDlg::IDC_COPIES);
        copies->selectAll();
        QTest::keyClicks(copies, "0");
        d.dlg.OnStart();
        // Start saves the fields before it launches, so the 0 is stored although there is nothing
        // to start.
        QCOMPARE(folder.Read("NumberCopies"), "0");
        QVERIFY(!d.dlg.IsModified());
        // The logs folder is made when there is a host to launch, so its absence shows that none
        // was.
        QVERIFY(!QDir(QString::fromStdString(folder.Dir() + "logs")).exists());
        // Close All with nothing running does nothing.
        d.dlg.OnCloseAll();
    }

    // "Results…" on the context menu opens the live figures of the latest Start; the dialog going
    // away (as when the GUI tester ends) leaves its hosts running.
    void resultsWindowFollowsTheRunAndHostsOutliveTheDialog()
    {
        TesterFolder folder;
        folder.WriteSettings("NumberCopies=2\nOneTimeConnection=true\n");
        {
            // The end of this scope destroys the dialog while its hosts are still running, which
            // is the situation the second half checks.
            Dialog d(folder);
            d.dlg.OnInitDialog();
            std::unique_ptr<QMenu> menu = d.dlg.CreateContextMenu();
            QAction* results = nullptr;
            // The text ends in the single ellipsis character, not three dots, hence fromUtf8 on
            // the literal.
            for (QAction* a : menu->actions())
                results = a->text() == QString::fromUtf8("Results…") ? a : results;
            QVERIFY(results);
            results->trigger();
            QVERIFY(d.dlg.GetResultsWindow() && d.dlg.GetResultsWindow()->isVisible());
            d.dlg.OnStart();
            QTRY_COMPARE_WITH_TIMEOUT(d.Figure("phones waiting"), QStringLiteral("2"), kWaitMs);
            // The figure says that the phones are waiting, but the pulse reaches only processes
            // already asleep in the wait, so this is checked as well before Connect.
            QTRY_VERIFY_WITH_TIMEOUT(StandInsWaitForConnect(folder, 2), kWaitMs);
            d.dlg.OnConnect();
            QTRY_COMPARE_WITH_TIMEOUT(d.Figure("phones idle"), QStringLiteral("2"), kWaitMs);
            QCOMPARE(d.Figure("phones started"), QStringLiteral("2"));
            // One release sample per host, so two copies give two.
            QVERIFY(d.Figure("release").startsWith(QStringLiteral("2 samples")));
            // The charts draw the same once-a-second figures: both phones are in the states' stack.
            QChart* states = d.dlg.GetResultsWindow()->Charts()->GetChart(CResultsCharts::Kind::States);
            QTRY_VERIFY_WITH_TIMEOUT(d.dlg.GetResultsWindow()->History().Points().size() >= 2, kWaitMs);
            double top = 0;
            // The bands are stacked, so the upper edge of each is the sum up to and including it.
            // The highest last point is then the total number of phones, whichever states they are
            // in: 2 idle and 0 elsewhere still gives 2.
            for (QAbstractSeries* series : states->series())
            {
                auto* band = qobject_cast<QAreaSeries*>(series);
                QVERIFY(band);
                // A band without points has no last one to read.
                if (band->upperSeries()->count() > 0)
                    top = std::max(top, band->upperSeries()->points().back().y());
            }
            QCOMPARE(top, 2.0);
        }
        // The dialog has gone and sent its hosts nothing: no stop signal waits for them, none was taken
        // (the first they take is ours below), and they run on.
        const std::optional<std::vector<pid_t>> hosts = platform::FindProcessesByImageName(StandInName());
        QVERIFY(hosts && hosts->size() == 2);
        for (const pid_t pid : *hosts)
        {
            // Has to come before the kill below: the test's own SIGINT would count as a stop
            // signal too.
            QVERIFY(!StopSignalled(pid));
            QCOMPARE(::kill(pid, SIGINT), 0);
        }
        // Signal 2 is the SIGINT sent above. A host stopped earlier by the dialog with SIGTERM
        // would name 15 instead, so the ending tells whose signal arrived.
        for (int i = 1; i <= 2; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(i).endsWith("terminated by signal 2\n"), kWaitMs);
    }

    void resultsWindowFlagOpensItAtStart()
    {
        TesterFolder folder;
        std::string error;
        // The argument vector holds pointers to writable characters, so the strings are arrays and
        // not literals.
        char program[] = "ORVATest";
        char flag[] = "--results-window";
        char* argv[] = {program, flag};
        const std::optional<TesterOptions> options = ParseTesterOptions(2, argv, error);
        QVERIFY2(options && options->bResultsWindow, error.c_str());
        Dialog d(folder);
        // Must precede OnInitDialog, which is where the window is opened.
        d.dlg.SetShowResultsAtStart(options->bResultsWindow);
        d.dlg.OnInitDialog();
        QVERIFY(d.dlg.GetResultsWindow() && d.dlg.GetResultsWindow()->isVisible());
        // Opened before the dialog had its place on the screen, it goes beside the dialog once it has.
        d.dlg.move(d.dlg.screen()->availableGeometry().topLeft() + QPoint(150, 100));
        d.dlg.show();
        // Positions are compared only once the window system has shown the dialog, so that its
        // frame has settled.
        QVERIFY(QTest::qWaitForWindowExposed(&d.dlg));
        QVERIFY(!d.dlg.GetResultsWindow()->frameGeometry().intersects(d.dlg.frameGeometry()));
    }

    // "Mosaic…" beside "Results…" on the context menu, and --mosaic-window at start, open the Mosaic.
    void mosaicWindowFromTheMenuAndTheFlag()
    {
        TesterFolder folder;
        {
            // As elsewhere, the first dialog has to go before the second is initialised, because
            // of the single-instance guard.
            Dialog d(folder);
            d.dlg.OnInitDialog();
            std::unique_ptr<QMenu> menu = d.dlg.CreateContextMenu();
            QStringList texts;
            for (QAction* a : menu->actions())
                texts << a->text();
            const int results = texts.indexOf(QString::fromUtf8("Results…"));
            // value() gives an empty string for an index past the end, so a missing entry fails
            // the check, with the menu's texts as the message.
            QVERIFY2(results >= 0 && texts.value(results + 1) == QString::fromUtf8("Mosaic…"),
                     qPrintable(texts.join('|')));
            // The texts were collected from all actions, separators included, so the index fits
            // the menu's own list.
            menu->actions().at(results + 1)->trigger();
            QVERIFY(d.dlg.GetMosaicWindow() && d.dlg.GetMosaicWindow()->isVisible());
        }
        std::string error;
        char program[] = "ORVATest";
        char flag[] = "--mosaic-window";
        char* argv[] = {program, flag};
        const std::optional<TesterOptions> options = ParseTesterOptions(2, argv, error);
        QVERIFY2(options && options->bMosaicWindow, error.c_str());
        Dialog d(folder);
        d.dlg.SetShowMosaicAtStart(options->bMosaicWindow);
        d.dlg.OnInitDialog();
        QVERIFY(d.dlg.GetMosaicWindow() && d.dlg.GetMosaicWindow()->isVisible());
    }

    // The Results window and then the Mosaic beside the dialog, centred or in a corner of three screens.
    void resultsAndMosaicGoBesideTheDialog_data()
    {
        // The placement is pure arithmetic on rectangles, so screens of any size can be tested
        // without having them.
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("dialog");
        const QSize dialog(316, 360);
        for (const QRect& screen : {QRect(0, 0, 1280, 800), QRect(0, 0, 1600, 1000), QRect(0, 0, 1920, 1080)})
        {
            const QByteArray size =
                QByteArray::number(screen.width()) + "x" + QByteArray::number(screen.height());
            // On 1280x800 the centre is (639,399), so the dialog starts at (482,220) and leaves
            // 482 pixels free on its left and on its right.
            QTest::newRow(size + " centred") << screen << QRect(screen.center() - QPoint(157, 179), dialog);
            QTest::newRow(size + " top left") << screen << QRect(screen.topLeft(), dialog);
            // QRect's bottom right is the last pixel inside, (1279,799) on the first screen.
            // Taking off 315 and 359, one less than the dialog's size, makes the dialog end
            // exactly there.
            QTest::newRow(size + " bottom right")
                << screen << QRect(screen.bottomRight() - QPoint(315, 359), dialog);
        }
        // The dialog is centred here too: 1920 + (1600 - 316) / 2 is 2562. A placement that forgot
        // the screen's origin would land on the screen to the left.
        QTest::newRow("screen not at the origin") << QRect(1920, 0, 1600, 1000) << QRect(2562, 320, 316, 360);
    }
    void resultsAndMosaicGoBesideTheDialog()
    {
        QFETCH(QRect, screen);
        QFETCH(QRect, dialog);
        const QSize minimum(320, 240);
        // The last argument lists the frames to keep clear of. It is empty for the first window,
        // and the Mosaic then gets the Results frame.
        const QRect results = WindowPlacement::BesideDialog(screen, dialog, QSize(908, 752), minimum, {});
        const QRect mosaic =
            WindowPlacement::BesideDialog(screen, dialog, QSize(908, 672), minimum, {results});
        for (const QRect& frame : {results, mosaic})
        {
            QVERIFY2(screen.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                            .arg(frame.x())
                                                            .arg(frame.y())
                                                            .arg(frame.width())
                                                            .arg(frame.height())));
            QVERIFY(!frame.intersects(dialog));
            // The size asked for cannot always be kept: with the dialog centred on 1280x800,
            // neither side's 482 pixels hold a window 908 wide. It may shrink, but not below the
            // minimum.
            QVERIFY(frame.width() >= minimum.width() && frame.height() >= minimum.height());
        }
        QVERIFY(!results.intersects(mosaic));
        // Where a side holds the window whole it keeps its size.
        const QRect wide(screen.topLeft(), QSize(4000, 3000));
        QCOMPARE(WindowPlacement::BesideDialog(wide, dialog, QSize(908, 752), minimum, {}).size(),
                 QSize(908, 752));
    }

    // The real windows, from the menu of the dialog on the screen: beside it, and not over each other.
    void resultsAndMosaicOpenBesideTheShownDialog()
    {
        TesterFolder folder;
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        // The frame, title bar included, is reliable once the window has been exposed; the
        // placement and the checks below both rest on it.
        QVERIFY(QTest::qWaitForWindowExposed(&d.dlg));
        const QRect screen = d.dlg.screen()->availableGeometry();
        // In the corner the dialog leaves the largest undivided space for the two windows.
        d.dlg.move(screen.topLeft());
        d.dlg.ShowResults();
        d.dlg.ShowMosaic();
        const QRect dialog = d.dlg.frameGeometry();
        const QRect results = d.dlg.GetResultsWindow()->frameGeometry();
        const QRect mosaic = d.dlg.GetMosaicWindow()->frameGeometry();
        for (const QRect& frame : {results, mosaic})
        {
            QVERIFY(screen.contains(frame));
            QVERIFY(!frame.intersects(dialog));
        }
        QVERIFY(!results.intersects(mosaic));
    }

    // Each host is told where the dialog's frame is at its launch, so its window stays off it.
    void hostsAreToldTheDialogsFrameAtEachLaunch()
    {
        TesterFolder folder;
        folder.WriteSettings("NumberCopies=1\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.show();
        // Works out the text from the frame at the moment of the call, so after a move the same
        // call expects the new position.
        auto frameText = [&]
        {
            const QRect frame = d.dlg.frameGeometry();
            // The closing newline ends the last number; without it a height of 36 would also match
            // 360.
            return QStringLiteral("tester-rect=%1,%2,%3,%4\n")
                .arg(frame.x())
                .arg(frame.y())
                .arg(frame.width())
                .arg(frame.height())
                .toUtf8();
        };
        d.dlg.move(40, 30);
        d.dlg.OnStart();
        QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(1).contains(frameText()), kWaitMs);
        d.dlg.move(400, 300);
        // The size changes as well as the position, so all four numbers differ from those of the
        // first launch.
        d.dlg.resize(d.dlg.width() + 50, d.dlg.height());
        d.dlg.OnStart();
        QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(2).contains(frameText()), kWaitMs);
        // The first host still runs and was not told about the move: a frame is passed on at
        // launch only.
        QVERIFY2(!folder.HostLog(1).contains(frameText()), folder.HostLog(1).constData());
        d.dlg.OnCloseAll();
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 0"), kWaitMs);
    }

    void connectReleasesWaitingHosts()
    {
        TesterFolder folder;
        folder.WriteSettings("NumberCopies=2\nOneTimeConnection=true\n");
        Dialog d(folder);
        d.dlg.OnInitDialog();
        d.dlg.OnStart();
        // Both hosts must be asleep in the wait before Connect, since the pulse does not stay set
        // for one that comes later.
        QTRY_VERIFY_WITH_TIMEOUT(StandInsWaitForConnect(folder, 2), kWaitMs);
        QVERIFY(!folder.HostLog(1).contains("released"));
        d.dlg.OnConnect();
        // The two lines must follow each other directly: released first, then running.
        for (int i = 1; i <= 2; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(folder.HostLog(i).contains("released\nrunning"), kWaitMs);
        // The pulse is over: a host that waits now is not released.
        std::unique_ptr<CNamedEvent> event = CNamedEvent::Open("ConnectToORVA");
        QVERIFY(event);
        // A timeout of 0 only looks at the event's state. False means that the pulse has left it
        // unset, so hosts launched later will wait for the next Connect.
        QVERIFY(!event->Wait(0));
        d.dlg.OnCloseAll();
        QTRY_COMPARE_WITH_TIMEOUT(d.Launched(), QStringLiteral("Launched: 0"), kWaitMs);
    }
};

// Supplies main() with a QApplication for the widgets. The test class is declared in a .cpp file,
// so the moc output has to be included after it.
QTEST_MAIN(ORVATestDlgTest)
#include "ORVATestDlgTest.moc"
