// The IP address field as a person uses it: whole dotted addresses typed key by key into whatever
// field has the focus, and an address pasted in one go; the dialog writes what the field reads back.
#include "TesterFixture.h"

#include "tester/IPAddressCtrl.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

using namespace Tester;

namespace
{
struct ShownDialog
{
    explicit ShownDialog(const TesterFolder& folder)
        : profile(folder.SettingsPath()), dlg(profile, folder.Dir(), folder.Processes())
    {
        dlg.OnInitDialog();
        dlg.show();
        dlg.activateWindow();
        ip = dlg.findChild<CIPAddressCtrl*>();
    }
    CProfile profile;
    CORVATestDlg dlg;
    CIPAddressCtrl* ip = nullptr;
};
} // namespace

class IPAddressCtrlTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { EndStandIns(); }

    void typedAddressIsSavedExactly_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("typed");
        QTest::newRow("loopback") << ""
                                  << "127.0.0.1";
        QTest::newRow("three full fields in a row") << ""
                                                    << "192.168.1.10";
        QTest::newRow("short fields") << ""
                                      << "10.0.0.25";
        QTest::newRow("every field full") << ""
                                          << "255.255.255.254";
        QTest::newRow("over an address already there") << "10.20.30.40"
                                                       << "172.16.254.3";
    }
    void typedAddressIsSavedExactly()
    {
        QFETCH(QString, before);
        QFETCH(QString, typed);
        TesterFolder folder;
        folder.WriteSettings("ServerIP=" + before.toLatin1() + "\n");
        ShownDialog d(folder);
        QVERIFY(QTest::qWaitForWindowActive(&d.dlg));
        // Clears the fields as a person would, then types into whichever field has the focus.
        for (int i = 3; i >= 0; --i)
            d.ip->Field(i)->clear();
        d.ip->Field(0)->setFocus();
        QTest::keyClicks(nullptr, typed);
        QCOMPARE(d.ip->GetWindowText(), typed);
        d.dlg.OnSave();
        QCOMPARE(folder.Read("ServerIP"), typed.toStdString());
    }

    void pastedAddressFillsEveryField_data()
    {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<int>("intoField");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole address") << "172.16.254.3" << 0 << "172.16.254.3";
        QTest::newRow("with blanks around it") << " 10.1.2.3\n" << 0 << "10.1.2.3";
        QTest::newRow("the last two fields") << "7.8" << 2 << "1.1.7.8";
        QTest::newRow("too many parts: nothing changes") << "1.2.3.4" << 1 << "1.1.1.1";
        QTest::newRow("an octet out of range: nothing changes") << "10.300.1.1" << 0 << "1.1.1.1";
    }
    void pastedAddressFillsEveryField()
    {
        QFETCH(QString, clipboard);
        QFETCH(int, intoField);
        QFETCH(QString, expected);
        TesterFolder folder;
        folder.WriteSettings("ServerIP=1.1.1.1\n");
        ShownDialog d(folder);
        QVERIFY(QTest::qWaitForWindowActive(&d.dlg));
        QApplication::clipboard()->setText(clipboard);
        QLineEdit* field = d.ip->Field(intoField);
        field->setFocus();
        field->selectAll();
        QTest::keySequence(static_cast<QWidget*>(nullptr), QKeySequence(QKeySequence::Paste));
        QCOMPARE(d.ip->GetWindowText(), expected);
        d.dlg.OnSave();
        QCOMPARE(folder.Read("ServerIP"), expected.toStdString());
    }

    void dotMovesOnAndAFullFieldMovesOnOnce()
    {
        CIPAddressCtrl ip;
        ip.show();
        ip.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&ip));
        ip.Field(0)->setFocus();
        // A dot after one digit moves; three digits move by themselves and the dot after them does not
        // move again; a dot in the last field stays there.
        QTest::keyClicks(nullptr, QStringLiteral("9.123."));
        QCOMPARE(QApplication::focusWidget(), ip.Field(2));
        QTest::keyClicks(nullptr, QStringLiteral("4.5."));
        QCOMPARE(QApplication::focusWidget(), ip.Field(3));
        QCOMPARE(ip.GetWindowText(), QStringLiteral("9.123.4.5"));
        // A fourth digit cannot be typed into a field, nor a value above 255.
        ip.Field(0)->setFocus();
        ip.Field(0)->selectAll();
        QTest::keyClicks(nullptr, QStringLiteral("26"));
        QTest::keyClicks(ip.Field(0), QStringLiteral("6"));
        QCOMPARE(ip.Field(0)->text(), QStringLiteral("26"));
    }
};

QTEST_MAIN(IPAddressCtrlTest)
#include "IPAddressCtrlTest.moc"
