#include "platform/Dialog.h"
#include "platform/App.h"
#include "platform/MessageBox.h"

#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/ResourceModules.h"

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
constexpr UINT kTemplateId = 4100;

// A rect is x, y, width, height. Identifier 12 appears twice and 16 has a kind that is not
// supported; the test of the control kinds depends on both.
const char* const kTemplate = R"({
    "caption": "Every kind", "width": 300, "height": 200,
    "controls": [
        { "id": 1, "kind": "defbutton", "text": "OK", "rect": [10, 160, 60, 24] },
        { "id": 2, "kind": "button", "text": "Cancel", "rect": [80, 160, 60, 24] },
        { "id": 7, "kind": "button", "text": "Other", "rect": [150, 160, 60, 24] },
        { "id": 10, "kind": "list", "text": "", "rect": [10, 10, 100, 80] },
        { "id": 11, "kind": "picture", "text": "", "rect": [120, 10, 40, 40] },
        { "id": 12, "kind": "static", "text": "Label", "rect": [170, 10, 50, 20] },
        { "id": 13, "kind": "edit", "text": "typed", "rect": [170, 40, 80, 20] },
        { "id": 14, "kind": "check", "text": "Tick", "rect": [170, 70, 80, 20] },
        { "id": 15, "kind": "group", "text": "Box", "rect": [5, 100, 200, 50] },
        { "id": 16, "kind": "slider", "text": "", "rect": [5, 5, 5, 5] },
        { "id": 12, "kind": "static", "text": "Second", "rect": [0, 0, 5, 5] }
    ] })";

// Lets a test supply the body of OnInitDialog and OnClose and counts the calls, so that it can
// also tell when a hook was not reached.
class CTestDialog : public CDialog
{
public:
    using CDialog::CDialog;
    std::function<void(CTestDialog&)> onInit; // runs inside OnInitDialog
    std::function<void()> onClose;            // replaces the default close handling
    int nInitCalls = 0;
    int nCloseCalls = 0;

protected:
    BOOL OnInitDialog() override
    {
        ++nInitCalls;
        if (onInit)
            onInit(*this);
        return TRUE;
    }
    void OnClose() override
    {
        // Counted before onClose runs, because no member may be touched once that call has deleted
        // the object.
        ++nCloseCalls;
        if (onClose)
            onClose(); // may delete this dialog
        else
            CDialog::OnClose();
    }
};

class DialogTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        platformtest::EnsureQtApp();
        s_dir = std::make_unique<QTemporaryDir>();
        s_path = dialogtest::BuildModule(*s_dir, QStringLiteral("dialogs"),
                                         {{QStringLiteral("dialogs/4100.json"), QByteArray(kTemplate)}});
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override
    {
        ASSERT_FALSE(s_path.empty());
        m_hModule = LoadResourceModule(s_path);
        ASSERT_NE(m_hModule, nullptr);
        platform::SetHeadless(false); // these dialogs run their loops; the test answers them
    }
    void TearDown() override
    {
        // Runs after the test body's locals are gone, so dialogs on its stack are destroyed before
        // the module they were built from is freed.
        FreeResourceModule(m_hModule);
        platform::SetHeadless(true);
    }

    // Runs `action` once the modal loop is running.
    static void WhenShown(CTestDialog& dlg, std::function<void(QDialog*)> action)
    {
        // Takes the place of any hook set before. OnInitDialog runs ahead of the modal loop, so
        // acting there would be too early; a zero timer fires once the loop handles events. The
        // action is captured by value because the parameter is gone when DoModal runs.
        dlg.onInit = [action](CTestDialog& d)
        {
            QDialog* widget = d.GetDialogWidget();
            // With the widget as context, Qt drops the call if the widget is destroyed before the
            // timer fires.
            QTimer::singleShot(0, widget, [widget, action] { action(widget); });
        };
    }

    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline std::string s_path;
    HMODULE m_hModule = nullptr;
};

TEST_F(DialogTest, BuildsEveryControlKindAtItsRectangle)
{
    CTestDialog dlg(kTemplateId);
    dlg.SetTemplateModule(m_hModule);
    ASSERT_TRUE(dlg.Create());
    EXPECT_TRUE(dlg.IsWindow());
    EXPECT_EQ(dlg.nInitCalls, 1);
    EXPECT_EQ(dlg.GetWindowText(), QStringLiteral("Every kind"));
    EXPECT_EQ(dlg.GetDialogWidget()->size(), QSize(300, 200));
    EXPECT_FALSE(dlg.IsWindowVisible()); // modeless dialogs wait for ShowWindow

    auto* ok = qobject_cast<QPushButton*>(dlg.GetDlgItem(1));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_EQ(ok->geometry(), QRect(10, 160, 60, 24));
    auto* cancel = qobject_cast<QPushButton*>(dlg.GetDlgItem(2));
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(cancel->isDefault());
    EXPECT_NE(qobject_cast<QListWidget*>(dlg.GetDlgItem(10)), nullptr);
    EXPECT_EQ(dlg.GetDlgItem(10)->geometry(), QRect(10, 10, 100, 80));
    EXPECT_NE(qobject_cast<QLabel*>(dlg.GetDlgItem(11)), nullptr);
    auto* label = qobject_cast<QLabel*>(dlg.GetDlgItem(12));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Label")); // the first of a repeated identifier
    auto* edit = qobject_cast<QLineEdit*>(dlg.GetDlgItem(13));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), QStringLiteral("typed"));
    EXPECT_NE(qobject_cast<QCheckBox*>(dlg.GetDlgItem(14)), nullptr);
    auto* group = qobject_cast<QGroupBox*>(dlg.GetDlgItem(15));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), QStringLiteral("Box"));
    EXPECT_EQ(dlg.GetDlgItem(16), nullptr); // an unknown kind is left out
    EXPECT_EQ(dlg.GetDlgItem(99), nullptr);

    EXPECT_FALSE(dlg.Create()) << "a dialog is created once";
    dlg.DestroyWindow();
    EXPECT_FALSE(dlg.IsWindow());
    EXPECT_EQ(dlg.GetDlgItem(1), nullptr);
    EXPECT_EQ(dlg.GetDialogWidget(), nullptr);
}

TEST_F(DialogTest, TemplateIsLookedUpInTheChainOrTheGivenModuleOnly)
{
    CTestDialog missing(kTemplateId);
    EXPECT_EQ(missing.DoModal(), -1) << "not in the chain";
    EXPECT_FALSE(missing.Create());
    EXPECT_EQ(missing.nInitCalls, 0);

    CResourceChainEntry entry(m_hModule);
    CTestDialog chained(kTemplateId);
    EXPECT_TRUE(chained.Create());

    HMODULE other = LoadResourceModule(ORVA_BIN_DIR "/orva.res.rcc");
    ASSERT_NE(other, nullptr);
    CTestDialog explicitModule(kTemplateId);
    explicitModule.SetTemplateModule(other); // holds 3000 and 3002 only
    // The chain still holds a module with 4100 through entry, so failure here shows that a module
    // set explicitly is searched alone, without falling back to the chain.
    EXPECT_FALSE(explicitModule.Create());
    FreeResourceModule(other);
}

TEST_F(DialogTest, ModalDialogEndsWithTheButtonPressed)
{
    struct Case
    {
        const char* name;
        std::function<void(QDialog*, CTestDialog&)> act;
        int expected;
    };
    const Case cases[] = {
        {"OK button", [](QDialog*, CTestDialog& d) { qobject_cast<QPushButton*>(d.GetDlgItem(1))->click(); },
         IDOK},
        {"Cancel button",
         [](QDialog*, CTestDialog& d) { qobject_cast<QPushButton*>(d.GetDlgItem(2))->click(); }, IDCANCEL},
        {"close button", [](QDialog* w, CTestDialog&) { w->close(); }, IDCANCEL},
        {"EndDialog", [](QDialog*, CTestDialog& d) { d.EndDialog(42); }, 42},
    };
    for (const Case& c : cases)
    {
        CTestDialog dlg(kTemplateId);
        dlg.SetTemplateModule(m_hModule);
        bool wasVisible = false;
        WhenShown(dlg,
                  [&](QDialog* w)
                  {
                      // Visibility has to be read inside the loop, as the window is gone once
                      // DoModal returns. Capturing locals by reference works because DoModal does
                      // not return before the action has ended the dialog.
                      wasVisible = w->isVisible() && w->isModal();
                      c.act(w, dlg);
                  });
        EXPECT_EQ(dlg.DoModal(), c.expected) << c.name;
        EXPECT_TRUE(wasVisible) << c.name;
        EXPECT_FALSE(dlg.IsWindow()) << c.name << ": the window ends with the loop";
    }
}

TEST_F(DialogTest, OtherButtonsArriveAsCommands)
{
    CTestDialog dlg(kTemplateId);
    dlg.SetTemplateModule(m_hModule);
    WPARAM command = 0;
    // Buttons 1 and 2 end the dialog without a handler; button 7 only sends WM_COMMAND with its
    // identifier in the WPARAM. The handler therefore calls EndDialog, or DoModal would keep
    // waiting.
    dlg.OnMessage(WM_COMMAND,
                  [&](WPARAM w, LPARAM) -> LRESULT
                  {
                      command = w;
                      dlg.EndDialog(IDOK);
                      return 0;
                  });
    WhenShown(dlg, [&](QDialog*) { qobject_cast<QPushButton*>(dlg.GetDlgItem(7))->click(); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(command, 7u);
}

TEST_F(DialogTest, EndDialogDuringInitSkipsTheLoop)
{
    CTestDialog dlg(kTemplateId);
    dlg.SetTemplateModule(m_hModule);
    // No action is queued, so the loop would wait for ever if DoModal lost an EndDialog made
    // before it started.
    dlg.onInit = [](CTestDialog& d) { d.EndDialog(IDOK); };
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST_F(DialogTest, HeadlessModalDialogAnswersAtOnce)
{
    // Overrides the fixture's setting. Nothing here answers the dialog: DoModal itself returns
    // IDCANCEL and writes a note to standard error, yet OnInitDialog still runs once.
    platform::SetHeadless(true);
    CTestDialog dlg(kTemplateId);
    dlg.SetTemplateModule(m_hModule);
    platformtest::CStderrCapture capture;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_NE(capture.Text().find("headless"), std::string::npos);
    EXPECT_EQ(dlg.nInitCalls, 1);
}

TEST_F(DialogTest, DestroyedFromItsOwnHandler)
{
    // A modeless dialog whose owner deletes it from inside a button click and from its close handling.
    for (bool byClose : {false, true})
    {
        // On the heap because the handlers delete it. The QPointers below become null when their
        // widgets are destroyed, so they can be checked after the dialog is gone.
        auto* dlg = new CTestDialog(kTemplateId);
        dlg->SetTemplateModule(m_hModule);
        ASSERT_TRUE(dlg->Create());
        dlg->ShowWindow(SW_SHOW);
        QPointer<QDialog> widget = dlg->GetDialogWidget();
        QPointer<QPushButton> other = qobject_cast<QPushButton*>(dlg->GetDlgItem(7));
        bool deleted = false;
        // The handlers live inside the dialog: take what they need onto the stack before deleting it.
        const auto remove = [dlg, flag = &deleted]
        {
            bool* done = flag;
            delete dlg;
            *done = true;
        };
        dlg->OnMessage(WM_COMMAND,
                       [remove](WPARAM, LPARAM) -> LRESULT
                       {
                           remove();
                           return 0;
                       });
        dlg->onClose = remove;
        if (byClose)
            widget->close();
        else
            other->click();
        EXPECT_TRUE(deleted);
        // Qt is still inside the widget's click or close handling when the dialog is deleted.
        // Destroying the widget there would make that code return into a freed object, so it is
        // hidden at once and its deletion deferred.
        ASSERT_FALSE(widget.isNull()) << "released only after its event";
        EXPECT_FALSE(widget->isVisible());
        EXPECT_TRUE(platformtest::RunLoopUntil(
            [&]
            {
                // Deferred deletions wait for the return to an event loop and plain
                // processEvents() calls pass them over, so they are sent explicitly; nullptr means
                // every receiver.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return widget.isNull();
            }))
            << byClose;
    }
}

TEST_F(DialogTest, ModelessEndDialogHidesAndCloseCancels)
{
    CTestDialog dlg(kTemplateId);
    dlg.SetTemplateModule(m_hModule);
    ASSERT_TRUE(dlg.Create());
    dlg.ShowWindow(SW_SHOW);
    EXPECT_TRUE(dlg.IsWindowVisible());
    // The default OnClose hides a modeless dialog and keeps its window, which is why ShowWindow
    // can bring it back below without another Create.
    dlg.GetDialogWidget()->close();
    EXPECT_EQ(dlg.nCloseCalls, 1);
    EXPECT_FALSE(dlg.IsWindowVisible());
    EXPECT_TRUE(dlg.IsWindow()) << "hidden, not destroyed";
    dlg.ShowWindow(SW_SHOW);
    dlg.EndDialog(IDOK);
    EXPECT_FALSE(dlg.IsWindowVisible());
}
} // namespace
