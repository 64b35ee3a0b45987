#include "platform/MessageBox.h"

#include "platform/App.h"
#include "platform/Log.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <vector>

namespace
{
constexpr UINT kButtonMask = 0x000F;
constexpr UINT kIconMask = 0x00F0;
constexpr UINT kDefaultMask = 0x0F00;

std::atomic<int> g_nextAnswer{0};
std::atomic<int> g_scriptedAnswer{0};
QPointer<QWidget> g_owner; // UI thread only

// The window a box opens over: the modal dialog running, else the owner the host named.
QWidget* BoxParent()
{
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    return g_owner.data();
}

// The answers a box of this type can give, in button order.
std::vector<int> Buttons(UINT type)
{
    switch (type & kButtonMask)
    {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    default:
        return {IDOK};
    }
}

bool IsButtonOf(UINT type, int answer)
{
    for (int b : Buttons(type))
    {
        if (b == answer)
            return true;
    }
    return false;
}

const char* AnswerName(int answer)
{
    switch (answer)
    {
    case IDOK:
        return "IDOK";
    case IDCANCEL:
        return "IDCANCEL";
    case IDYES:
        return "IDYES";
    case IDNO:
        return "IDNO";
    default:
        return "?";
    }
}

// The answer without a person: the next answer once, else the scripted one, else the default button;
// an answer the box has no button for is taken as its default.
int AnswerWithoutPerson(UINT type)
{
    int answer = g_nextAnswer.exchange(0);
    if (answer == 0)
        answer = g_scriptedAnswer.load();
    if (answer == 0 || !IsButtonOf(type, answer))
        answer = platform::DefaultMessageBoxAnswer(type);
    return answer;
}

void LogBox(const QString& text, int answer)
{
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    oneLine.remove(QLatin1Char('\r'));
    const QByteArray bytes = oneLine.toUtf8();
    LogLine("message box: \"%s\" -> %s", bytes.constData(), AnswerName(answer));
}

QMessageBox::StandardButton ToQt(int answer)
{
    switch (answer)
    {
    case IDCANCEL:
        return QMessageBox::Cancel;
    case IDYES:
        return QMessageBox::Yes;
    case IDNO:
        return QMessageBox::No;
    default:
        return QMessageBox::Ok;
    }
}

int FromQt(int button, UINT type)
{
    switch (button)
    {
    case QMessageBox::Ok:
        return IDOK;
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return platform::DefaultMessageBoxAnswer(type);
    }
}

// Builds the box; the caller runs or shows it on the UI thread.
QMessageBox* MakeBox(const QString& text, UINT type, const QString& caption)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & kIconMask)
    {
    case MB_ICONSTOP:
        icon = QMessageBox::Critical;
        break;
    case MB_ICONQUESTION:
        icon = QMessageBox::Question;
        break;
    case MB_ICONEXCLAMATION:
        icon = QMessageBox::Warning;
        break;
    case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        break;
    default:
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (int b : Buttons(type))
        buttons |= ToQt(b);
    const QString title = caption.isEmpty() ? QCoreApplication::applicationName() : caption;
    auto* box = new QMessageBox(icon, title, text, buttons, BoxParent());
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(ToQt(platform::DefaultMessageBoxAnswer(type)));
    const UINT kind = type & kButtonMask;
    if (kind == MB_OK)
        box->setEscapeButton(QMessageBox::Ok);
    else if (kind == MB_OKCANCEL || kind == MB_YESNOCANCEL)
        box->setEscapeButton(QMessageBox::Cancel);
    return box;
}
} // namespace

int AfxMessageBox(const QString& text, UINT type, const QString& caption)
{
    QCoreApplication* core = QCoreApplication::instance();
    // Without any Qt application the caller's thread is the only one there is.
    const bool onUiThread = core == nullptr || QThread::currentThread() == core->thread();
    auto* app = qobject_cast<QApplication*>(core);
    if (!onUiThread)
    {
        // Widgets live on the UI thread: the box is shown there, and nobody here waits for it.
        const int answer = platform::DefaultMessageBoxAnswer(type);
        LogBox(text, answer);
        if (app != nullptr && !platform::IsHeadless())
        {
            QMetaObject::invokeMethod(
                app,
                [text, type, caption]
                {
                    QMessageBox* box = MakeBox(text, type, caption);
                    box->setAttribute(Qt::WA_DeleteOnClose);
                    box->show();
                },
                Qt::QueuedConnection);
        }
        return answer;
    }
    if (platform::IsHeadless() || app == nullptr)
    {
        const int answer = AnswerWithoutPerson(type);
        LogBox(text, answer);
        return answer;
    }
    // Its parent owns it too: guarded, so a parent that goes away while the box runs leaves nothing to
    // delete twice.
    QPointer<QMessageBox> box(MakeBox(text, type, caption));
    const int button = box->exec();
    delete box.data();
    return FromQt(button, type);
}

namespace platform
{
void SetNextMessageBoxAnswer(int answer)
{
    g_nextAnswer = answer;
}

void SetMessageBoxOwner(QWidget* owner)
{
    g_owner = owner;
}

void SetScriptedMessageBoxAnswer(int answer)
{
    g_scriptedAnswer = answer;
}

int DefaultMessageBoxAnswer(UINT type)
{
    const std::vector<int> buttons = Buttons(type);
    const std::size_t index = (type & kDefaultMask) >> 8;
    return index < buttons.size() ? buttons[index] : buttons.front();
}
} // namespace platform
