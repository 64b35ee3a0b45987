#include "plugin/dialogs/AppChooserDlg.h"
#include "platform/App.h"

#include "tests/support/ResourceModules.h"

#include <QBuffer>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using ORVA::AppDataPtr;
using ORVA::CAppChooserDlg;
using ORVA::CAppData;

namespace
{
// The picture is 64 pixels square, larger than the 28 the list shows, so the icon checks also
// cover the scaling.
QByteArray PngBytes(QColor colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

AppDataPtr MakeApp(const char* id, const char* name, const QByteArray& icon)
{
    // The span only borrows the bytes of the icon, and ThreeApps passes temporaries that end once
    // its list has been built.
    const auto* data = reinterpret_cast<const BYTE*>(icon.constData());
    return std::make_shared<const CAppData>(
        id, QString::fromLatin1(name), QString(), QString(), false, false,
        std::span<const BYTE>(data, static_cast<std::size_t>(icon.size())));
}

// The middle entry has bytes that no image decoder accepts, so a list with a missing picture
// between two good ones is covered.
std::vector<AppDataPtr> ThreeApps()
{
    return {MakeApp("a1", "Directory", PngBytes(Qt::red)),
            MakeApp("a2", "Voicemail", QByteArray("not an image")),
            MakeApp("a3", "Settings", PngBytes(Qt::blue))};
}

// Forces the pending item layout first, because the item rectangles are not reliable until it has
// run. The point is in viewport coordinates, as Click needs it.
QPoint ItemCentre(QListWidget* list, int row)
{
    list->doItemsLayout();
    return list->visualItemRect(list->item(row)).center();
}

// The list is a scroll area, whose viewport receives the mouse events, so the click is sent there
// and not to the list itself.
void Click(QListWidget* list, const QPoint& at)
{
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}
} // namespace

class AppChooserDlgTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<dialogtest::CChainedModule> m_module;

    // Runs the chooser modally; `act` runs once its loop is going. A stuck case ends itself.
    static int RunModal(CAppChooserDlg& dlg, std::function<void(CAppChooserDlg&)> act)
    {
        // A zero timer cannot fire before an event loop runs, so the action starts only once
        // DoModal is inside its loop.
        QTimer::singleShot(0, qApp,
                           [&dlg, act]
                           {
                               QDialog* widget = dlg.GetDialogWidget();
                               // No widget means that the dialog was not created; the value
                               // DoModal returns then tells the caller.
                               if (widget == nullptr)
                                   return;
                               // The widget is the timer's context, so the timeout is dropped if
                               // the widget is destroyed first. The value -2 equals none of the
                               // results the cases expect, so a stuck dialog shows up as a
                               // failure.
                               QTimer::singleShot(dialogtest::kWaitMs, widget, [&dlg] { dlg.EndDialog(-2); });
                               // A failed check leaves only this lambda, not the test; the timeout
                               // above then closes the dialog.
                               QVERIFY(QTest::qWaitForWindowExposed(widget));
                               act(dlg);
                           });
        return dlg.DoModal();
    }

private slots:
    void initTestCase()
    {
        m_module = dialogtest::ChainLanguageModule();
        QVERIFY(m_module->hModule != nullptr);
    }
    void init()
    {
        // The headless case leaves both settings changed, and a dialog opened in that state would
        // not wait for the clicks of the next case.
        platform::SetHeadless(false);
        platform::SetHeadlessChoice(std::nullopt);
    }

    void listsTheApplicationsInOrderWithTheirIcons()
    {
        std::vector<AppDataPtr> apps = ThreeApps();
        CAppChooserDlg dlg(apps);
        apps.clear(); // the chooser holds its own copy
        // Create builds the window without a modal loop, which is enough to inspect the controls.
        QVERIFY(dlg.Create());
        QListWidget* list = dlg.GetList();
        QVERIFY(list != nullptr);
        QCOMPARE(list->count(), 3);
        QCOMPARE(list->item(0)->text(), QStringLiteral("Directory"));
        QCOMPARE(list->item(1)->text(), QStringLiteral("Voicemail"));
        QCOMPARE(list->item(2)->text(), QStringLiteral("Settings"));
        QCOMPARE(list->viewMode(), QListView::IconMode);
        QCOMPARE(list->iconSize(), QSize(28, 28));
        // The source picture was 64 pixels, so a first size of 28 shows that it was scaled before
        // it went into the icon.
        QCOMPARE(list->item(0)->icon().availableSizes().value(0), QSize(28, 28));
        QVERIFY(list->item(1)->icon().isNull()); // undecodable: listed without an image
        // The blue centre proves that the third row has its own picture and that the undecodable
        // second one did not shift the icons.
        QCOMPARE(list->item(2)->icon().pixmap(28, 28).toImage().pixelColor(14, 14), QColor(Qt::blue));
        QVERIFY(!dlg.GetOKButton()->isEnabled());
        QCOMPARE(dlg.GetSelection(), -1);
        QCOMPARE(dlg.GetWindowText(), QStringLiteral("Choose an application"));
        QCOMPARE(dlg.GetOKButton()->text(), QStringLiteral("OK"));
        QVERIFY(!dlg.GetDialogWidget()->windowIcon().isNull());
    }

    void clickThenOkChoosesThatApplication()
    {
        CAppChooserDlg dlg(ThreeApps());
        bool enabledAfterClick = false;
        const int result = RunModal(dlg,
                                    [&](CAppChooserDlg& d)
                                    {
                                        Click(d.GetList(), ItemCentre(d.GetList(), 1));
                                        // Noted while the dialog is open and checked after
                                        // DoModal, where a failure ends the test itself and not
                                        // just the lambda.
                                        enabledAfterClick = d.GetOKButton()->isEnabled();
                                        QTest::mouseClick(d.GetOKButton(), Qt::LeftButton);
                                    });
        QCOMPARE(result, IDOK);
        QVERIFY(enabledAfterClick);
        QCOMPARE(dlg.GetSelection(), 1);
    }

    void clickOnEmptySpaceChoosesNothing()
    {
        CAppChooserDlg dlg(ThreeApps());
        bool emptyThere = false;
        const int result =
            RunModal(dlg,
                     [&](CAppChooserDlg& d)
                     {
                         QListWidget* list = d.GetList();
                         Click(list, ItemCentre(list, 0));
                         QCOMPARE(d.GetSelection(), 0);
                         // Four pixels in from the bottom right corner, where three small items
                         // should not reach; the next line records whether that holds.
                         const QPoint empty(list->viewport()->width() - 4, list->viewport()->height() - 4);
                         emptyThere = list->itemAt(empty) == nullptr;
                         Click(list, empty);
                         // A click beside the items takes back the earlier choice: the selection
                         // goes from 0 to -1 and OK is disabled again.
                         QVERIFY(!d.GetOKButton()->isEnabled());
                         QCOMPARE(d.GetSelection(), -1);
                         // Enter on the disabled default button does not end the dialog either.
                         QTest::keyClick(d.GetDialogWidget(), Qt::Key_Return);
                         QVERIFY(d.GetDialogWidget()->isVisible());
                         d.EndDialog(IDCANCEL);
                     });
        QVERIFY(emptyThere);
        QCOMPARE(result, IDCANCEL);
        QCOMPARE(dlg.GetSelection(), -1);
    }

    void doubleClickEndsWithThatApplication()
    {
        CAppChooserDlg dlg(ThreeApps());
        const int result =
            RunModal(dlg,
                     [](CAppChooserDlg& d)
                     {
                         // As a mouse does it: a click, then the double-click press.
                         const QPoint at = ItemCentre(d.GetList(), 2);
                         Click(d.GetList(), at);
                         QTest::mouseDClick(d.GetList()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
                     });
        // The double-click alone gives IDOK; the OK button is not touched in this case.
        QCOMPARE(result, IDOK);
        QCOMPARE(dlg.GetSelection(), 2);
    }

    void cancelAfterChoosingIsNotOk()
    {
        CAppChooserDlg dlg(ThreeApps());
        const int result = RunModal(dlg,
                                    [](CAppChooserDlg& d)
                                    {
                                        Click(d.GetList(), ItemCentre(d.GetList(), 0));
                                        QTest::mouseClick(qobject_cast<QPushButton*>(d.GetDlgItem(IDCANCEL)),
                                                          Qt::LeftButton);
                                    });
        // Callers must go by the result: this case does not check which selection is left after a
        // cancel.
        QCOMPARE(result, IDCANCEL);
    }

    void headlessAnswersWithTheScriptedChoice_data()
    {
        QTest::addColumn<int>("choice"); // -1: none given
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("selection");
        // The rows of the list are 0 to 2, so 3 is the first index past the end; it has to end
        // like a missing choice, with IDCANCEL and no selection.
        QTest::newRow("second") << 1 << IDOK << 1;
        QTest::newRow("first") << 0 << IDOK << 0;
        QTest::newRow("none") << -1 << IDCANCEL << -1;
        QTest::newRow("past the end") << 3 << IDCANCEL << -1;
    }
    void headlessAnswersWithTheScriptedChoice()
    {
        QFETCH(int, choice);
        QFETCH(int, result);
        QFETCH(int, selection);
        platform::SetHeadless(true);
        // The data table cannot hold an empty optional, so a negative number stands for it and is
        // converted here.
        platform::SetHeadlessChoice(choice < 0 ? std::nullopt : std::optional<int>(choice));
        CAppChooserDlg dlg(ThreeApps());
        // Declared after dlg and therefore destroyed before it, so the timeout cannot reach a
        // dialog that is gone. If DoModal returns without waiting, the timer never fires and stuck
        // stays false.
        QTimer guard; // a loop that waits for a person would end here, as a failure
        bool stuck = false;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout,
                         [&]
                         {
                             stuck = true;
                             dlg.EndDialog(-2);
                         });
        guard.start(dialogtest::kWaitMs);
        QCOMPARE(dlg.DoModal(), result);
        QVERIFY(!stuck);
        QCOMPARE(dlg.GetSelection(), selection);
    }

    void withoutTheTemplateTheChooserFails()
    {
        // Takes the module out of the resource chain, so the template cannot be found and DoModal
        // gives -1, which differs from the -2 of a timeout.
        m_module.reset();
        CAppChooserDlg dlg(ThreeApps());
        QCOMPARE(dlg.DoModal(), -1);
        // The module is shared by the whole test object, so it is chained again for whatever runs
        // after this case.
        m_module = dialogtest::ChainLanguageModule();
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    AppChooserDlgTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AppChooserDlgTest.moc"
