#include "plugin/dialogs/LayoutDialog.h"

#include "tests/support/ResourceModules.h"

#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace
{
// The strings below have a title for 4201 but none for 4200, so the choice of template decides
// whether a dialog gets its title from the module or the fallback.
constexpr UINT kTemplateId = 4200;
constexpr UINT kTitledTemplateId = 4201;
constexpr UINT kLongText = 7001;
constexpr UINT kWrappedText = 7003;
// In neither string table, so looking it up finds no text.
constexpr UINT kMissingText = 7999;
constexpr int kMargin = 10;
constexpr int kPad = 2;

// Button 1 ends at x = 60, exactly where button 2 starts, so a wider button 1 overlaps it at once.
// Label 5 ends at y = 56, 4 pixels above label 6.
const char* const kTemplate = R"({
    "caption": "Template caption", "width": 300, "height": 100,
    "controls": [
        { "id": 1, "kind": "button", "text": "One", "rect": [10, 10, 50, 24] },
        { "id": 2, "kind": "button", "text": "Two", "rect": [60, 10, 50, 24] },
        { "id": 5, "kind": "static", "text": "", "rect": [120, 40, 60, 16] },
        { "id": 6, "kind": "static", "text": "Below", "rect": [120, 60, 60, 16] }
    ] })";
const char* const kStrings = R"({
    "4201": "Module title",
    "7001": "A rather long button text",
    "7003": "several words that cannot fit on one line of a narrow label"
})";
// Repeats two ids of the first module with different texts, so a test can tell which module a text
// came from.
const char* const kOtherStrings = R"({ "4201": "Other title", "7001": "Other" })";

// Keeps the layout table as a member for as long as the dialog lives, and opens the hooks of the
// base class to the tests.
class CTestLayoutDialog : public CLayoutDialog
{
public:
    CTestLayoutDialog(UINT nTemplate, std::vector<LAYOUT_ENTRY> table)
        : CLayoutDialog(nTemplate), m_table(std::move(table))
    {
        // Uses the member, because the parameter has already been moved from.
        SetLayout(m_table, kMargin, kMargin, kPad, kPad);
    }
    std::function<void(CTestLayoutDialog&)> beforeLayout; // places controls as a case needs them
    int nLayouts = 0;

    QWidget* Item(int id) const { return GetDlgItem(id); }

protected:
    BOOL OnInitDialog() override
    {
        // Has to come before the base class call, which performs the first layout; the controls
        // already exist here, so a case can still set their geometry.
        if (beforeLayout)
            beforeLayout(*this);
        return CLayoutDialog::OnInitDialog();
    }
    void OnLayoutDone() override { ++nLayouts; }

private:
    std::vector<LAYOUT_ENTRY> m_table;
};

class LayoutDialogTest : public ::testing::Test
{
protected:
    // rcc runs once for the whole suite. Both template ids get the same JSON, so they differ only
    // in whether a title string exists.
    static void SetUpTestSuite()
    {
        dialogtest::EnsureQtApp();
        s_dir = std::make_unique<QTemporaryDir>();
        const QByteArray tmpl(kTemplate);
        s_path = dialogtest::BuildModule(*s_dir, QStringLiteral("layout"),
                                         {{QStringLiteral("dialogs/4200.json"), tmpl},
                                          {QStringLiteral("dialogs/4201.json"), tmpl},
                                          {QStringLiteral("strings.json"), QByteArray(kStrings)}});
        s_otherPath = dialogtest::BuildModule(*s_dir, QStringLiteral("other"),
                                              {{QStringLiteral("strings.json"), QByteArray(kOtherStrings)}});
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    // An empty path means that rcc or a file write failed in the suite setup; the test then stops
    // here and does not report misleading layout errors.
    void SetUp() override
    {
        ASSERT_FALSE(s_path.empty());
        ASSERT_FALSE(s_otherPath.empty());
        m_module = std::make_unique<dialogtest::CChainedModule>(s_path);
        ASSERT_NE(m_module->hModule, nullptr);
    }

    // Measures with the control's own font, as the width depends on it.
    static int TextWidth(QWidget* control, UINT id)
    {
        return QFontMetrics(control->font()).horizontalAdvance(AfxLoadString(id));
    }

    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline std::string s_path;
    static inline std::string s_otherPath;
    std::unique_ptr<dialogtest::CChainedModule> m_module;
};

TEST_F(LayoutDialogTest, GrownButtonPushesTheNextOneAndTheDialogGrows)
{
    // Button 1 is 12 pixels narrower than its text plus padding, and button 2 starts where it ends (the
    // 50-pixel button whose text measures 60 + 2, in whatever font the platform has); the dialog ends
    // where button 2 does.
    CTestLayoutDialog dlg(kTemplateId, {{1, kLongText, 0}, {2, 0, 0}});
    // Set inside the callback while Create runs, and read by the checks after it.
    int width1 = 0;
    dlg.beforeLayout = [&](CTestLayoutDialog& d)
    {
        width1 = TextWidth(d.Item(1), kLongText) + kPad - 12;
        d.Item(1)->setGeometry(10, 10, width1, 24);
        d.Item(2)->setGeometry(10 + width1, 10, 50, 24);
        d.GetDialogWidget()->resize(10 + width1 + 50, 100);
    };
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.Item(1)->geometry(), QRect(10, 10, width1 + 12, 24));
    EXPECT_EQ(qobject_cast<QPushButton*>(dlg.Item(1))->text(), QStringLiteral("A rather long button text"));
    EXPECT_EQ(dlg.Item(2)->geometry(), QRect(10 + width1 + 12, 10, 50, 24)) << "moved 12 to the right";
    EXPECT_EQ(qobject_cast<QPushButton*>(dlg.Item(2))->text(), QStringLiteral("Two"))
        << "string 0 keeps the text";
    // The dialog began without a margin at the right edge of button 2, so it grows by 22: 12 for
    // the moved button and 10 for the margin.
    EXPECT_EQ(dlg.GetDialogWidget()->width(), 10 + width1 + 12 + 50 + kMargin);
    EXPECT_EQ(dlg.GetDialogWidget()->height(), 100) << "nothing reached the bottom";
    // Neither the caption in the template nor an empty title is used when the string is missing.
    EXPECT_EQ(dlg.GetWindowText(), QStringLiteral("Tamrel RA Ruvuzazaz 4700")) << "no string 4200";
    EXPECT_EQ(dlg.nLayouts, 1);
}

TEST_F(LayoutDialogTest, TheLaterControlGivesWay)
{
    // Button 1 grows into button 2, but comes later in the table: button 1 moves, button 2 stays.
    CTestLayoutDialog dlg(kTemplateId, {{2, 0, 0}, {1, kLongText, 0}});
    int width1 = 0;
    dlg.beforeLayout = [&](CTestLayoutDialog& d)
    {
        width1 = TextWidth(d.Item(1), kLongText) + kPad - 12;
        d.Item(1)->setGeometry(10, 10, width1, 24);
        d.Item(2)->setGeometry(10 + width1, 10, 50, 24);
    };
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.Item(2)->geometry(), QRect(10 + width1, 10, 50, 24));
    // The grown button ends 12 pixels past the left edge of button 2, and it is moved by that
    // overlap, from x = 10 to 22.
    EXPECT_EQ(dlg.Item(1)->geometry(), QRect(22, 10, width1 + 12, 24));
}

TEST_F(LayoutDialogTest, WrappedTextGrowsDownAndPushesTheControlBelow)
{
    // The 1 in the entry for label 5 asks for wrapped text: the width stays at 60 and the height
    // grows.
    CTestLayoutDialog dlg(kTitledTemplateId, {{5, kWrappedText, 1}, {6, 0, 0}});
    ASSERT_TRUE(dlg.Create());
    const QRect label = dlg.Item(5)->geometry();
    EXPECT_GT(label.height(), 16);
    EXPECT_EQ(label.topLeft(), QPoint(120, 40));
    // The rectangle is the label's place in the template, 120 + 60 = 180 and 40 + 16 = 56; the
    // padding of 2 is added to the measured height.
    EXPECT_EQ(label.height(), CDialogLayout::MeasureText(dlg.Item(5), AfxLoadString(kWrappedText),
                                                         RECT{120, 40, 180, 56}, true)
                                      .height() +
                                  kPad);
    // QRect::bottom() is the last row inside the rectangle, so the first free row is one further
    // down.
    EXPECT_EQ(dlg.Item(6)->geometry(), QRect(120, label.bottom() + 1, 60, 16))
        << "starts where the label ends";
    // The dialog never gets lower than its template height of 100; it grows only if label 6 plus
    // the margin reaches beyond that.
    EXPECT_EQ(dlg.GetDialogWidget()->height(), std::max(100, dlg.Item(6)->geometry().bottom() + 1 + kMargin));
    EXPECT_EQ(dlg.GetWindowText(), QStringLiteral("Module title"));
}

TEST_F(LayoutDialogTest, MissingStringsAndControlsChangeNothing)
{
    // Covers an id without a control, a string that does not exist, and string 0, which keeps the
    // text; none of them may stop the layout or move a control.
    CTestLayoutDialog dlg(kTemplateId, {{99, kLongText, 0}, {1, kMissingText, 0}, {2, 0, 0}});
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.Item(1)->geometry(), QRect(10, 10, 50, 24));
    EXPECT_EQ(qobject_cast<QPushButton*>(dlg.Item(1))->text(), QStringLiteral("One"));
    EXPECT_EQ(dlg.Item(2)->geometry(), QRect(60, 10, 50, 24));
    EXPECT_EQ(dlg.GetDialogWidget()->size(), QSize(300, 100));
}

TEST_F(LayoutDialogTest, TextsComeFromTheModuleTheVariableHoldsAtLayoutTime)
{
    // Loaded but not put in the resource chain, so its texts can be reached only through the
    // variable given to the dialog. The template still comes from the chained module.
    HMODULE other = LoadResourceModule(s_otherPath);
    ASSERT_NE(other, nullptr);
    HMODULE variable = other; // the language manager's module handle
    CTestLayoutDialog dlg(kTitledTemplateId, {{1, kLongText, 0}});
    // Takes the address of the variable, not the handle, so a later change is noticed; the
    // variable has to stay valid for as long as the dialog uses it.
    dlg.SetResourceModule(&variable);
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.GetWindowText(), QStringLiteral("Other title"));
    EXPECT_EQ(qobject_cast<QPushButton*>(dlg.Item(1))->text(), QStringLiteral("Other"));
    EXPECT_EQ(AfxGetResourceHandle(), nullptr) << "the module is current only during the layout";

    // A reload behind the dialog's back is seen by the next layout.
    variable = m_module->hModule;
    // SendMessage returns after the message has been handled, so the results can be checked right
    // away.
    dlg.SendMessage(WM_RELAYOUT);
    EXPECT_EQ(dlg.nLayouts, 2);
    EXPECT_EQ(dlg.GetWindowText(), QStringLiteral("Module title"));
    EXPECT_EQ(qobject_cast<QPushButton*>(dlg.Item(1))->text(), QStringLiteral("A rather long button text"));
    const int grown = dlg.Item(1)->width();

    // No module any more: the title falls back, and nothing shrinks.
    variable = nullptr;
    dlg.SendMessage(WM_RELAYOUT);
    // The chained module still has a title for 4201, but with a null variable it is not used.
    EXPECT_EQ(dlg.GetWindowText(), QStringLiteral("Tamrel RA Ruvuzazaz 4700"));
    EXPECT_EQ(dlg.Item(1)->width(), grown);
    // Freed only now that the variable no longer holds this handle, so no further layout can read
    // from it.
    FreeResourceModule(other);
}
} // namespace
