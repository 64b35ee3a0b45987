/*
 * Checks which answer AfxMessageBox gives without a user, and that a real Qt box appears when
 * headless mode is off. Headless answers come from a one-time next answer, then a lasting scripted
 * one, then the default worked out from the type flags, and each is logged to stderr. These
 * settings outlive a test, so the fixture turns headless mode on before each one and clears both
 * answers after it.
 */
#include "platform/MessageBox.h"
#include "platform/App.h"

#include "tests/platform/PlatformTestSupport.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

namespace
{
class MessageBoxTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { platformtest::EnsureQtApp(); }
    void SetUp() override { platform::SetHeadless(true); }
    void TearDown() override
    {
        // Zero is no button's ID and stands for no answer set, so the next test starts from the
        // defaults.
        platform::SetScriptedMessageBoxAnswer(0);
        platform::SetNextMessageBoxAnswer(0);
    }
};

struct DefaultCase
{
    UINT type;
    int answer;
};

TEST_F(MessageBoxTest, DefaultAnswerFollowsTypeAndDefaultButton)
{
    const DefaultCase cases[] = {
        {MB_OK, IDOK},
        {MB_OK | MB_DEFBUTTON2, IDOK}, // no second button
        {MB_OKCANCEL, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_YESNOCANCEL | MB_DEFBUTTON2 | MB_ICONSTOP, IDNO},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::DefaultMessageBoxAnswer(c.type), c.answer) << "type " << c.type;
}

TEST_F(MessageBoxTest, HeadlessAnswersNextThenScriptedThenDefaultAndLogsEach)
{
    platformtest::CStderrCapture capture;
    platform::SetScriptedMessageBoxAnswer(IDNO);
    platform::SetNextMessageBoxAnswer(IDCANCEL);
    EXPECT_EQ(AfxMessageBox("first", MB_YESNOCANCEL), IDCANCEL); // the next answer, once
    EXPECT_EQ(AfxMessageBox("second", MB_YESNOCANCEL), IDNO);    // then the scripted one
    // IDNO is still scripted, but a box with only OK cannot return it. The percent signs must
    // reach the log unchanged, which shows that the text is not used as a format.
    EXPECT_EQ(AfxMessageBox("100% %s %n", MB_OK), IDOK);         // no "No" button: default
    platform::SetScriptedMessageBoxAnswer(0);
    EXPECT_EQ(AfxMessageBox("two\nlines", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
    const std::string log = capture.Text();
    EXPECT_NE(log.find("message box: \"first\" -> IDCANCEL\n"), std::string::npos) << log;
    EXPECT_NE(log.find("message box: \"second\" -> IDNO\n"), std::string::npos) << log;
    EXPECT_NE(log.find("message box: \"100% %s %n\" -> IDOK\n"), std::string::npos) << log;
    // The line break is logged as a backslash and an n, which keeps one box on one log line.
    EXPECT_NE(log.find("message box: \"two\\nlines\" -> IDCANCEL\n"), std::string::npos) << log;
}

TEST_F(MessageBoxTest, OtherThreadGetsDefaultAtOnce)
{
    // IDNO would be a valid answer to MB_YESNO, so the IDYES below proves that the script is not
    // used for a worker thread.
    platform::SetScriptedMessageBoxAnswer(IDNO);
    platformtest::CStderrCapture capture;
    int answer = 0;
    std::thread([&] { answer = AfxMessageBox("from worker", MB_YESNO); }).join();
    EXPECT_EQ(answer, IDYES);
    EXPECT_NE(capture.Text().find("message box: \"from worker\" -> IDYES"), std::string::npos);
}

TEST_F(MessageBoxTest, GuiModeRunsARealModalBox)
{
    // Not undone here: SetUp puts headless mode back before the next test of this fixture.
    platform::SetHeadless(false);
    QString seenCaption, seenText;
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    int buttonCount = 0;
    // Pressed from inside the box's own modal loop, once the box is up.
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout,
                     [&]
                     {
                         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                         // A tick can come before the box is the active modal widget; the timer
                         // repeats every 5 ms, so a later tick finds it.
                         if (box == nullptr)
                             return;
                         // Stopped first, so that no second tick presses the button again.
                         // Everything is read from the box before the click, because the click
                         // ends it.
                         presser.stop();
                         seenCaption = box->windowTitle();
                         seenText = box->text();
                         seenIcon = box->icon();
                         buttonCount = static_cast<int>(box->buttons().size());
                         box->button(QMessageBox::No)->click();
                     });
    // Has to start before AfxMessageBox, which blocks this thread; from then on the ticks are
    // delivered by the box's own event loop.
    presser.start(5);
    EXPECT_EQ(AfxMessageBox("Really?", MB_YESNOCANCEL | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(seenText, "Really?");
    EXPECT_EQ(seenCaption, QCoreApplication::applicationName());
    EXPECT_EQ(seenIcon, QMessageBox::Question);
    EXPECT_EQ(buttonCount, 3);
}
} // namespace
