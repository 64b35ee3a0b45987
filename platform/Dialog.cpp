/*
 * Builds a QDialog from a resource template and turns Qt's events into calls of CDialog's
 * overridable handlers. Build creates the widget and its controls; clicks, keys and the close
 * button then reach OnOK, OnCancel, OnClose or WindowProc, and the default handlers finish in
 * EndDialog. DoModal builds, runs and destroys in one call, while Create leaves the dialog
 * standing until DestroyWindow. Owner and widget point at each other, and the disposer cuts that
 * link before the widget goes away.
 */
#include "platform/Dialog.h"

#include "platform/App.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMoveEvent>
#include <QPushButton>

// The Qt side of a dialog. It calls its owner only through m_pOwner, which the owner clears when it
// lets go of the widget, and counts the calls in progress so that an owner destroyed from inside one
// of them leaves the widget to be deleted after the event.
class CDialogWidget : public QDialog
{
public:
    CDialogWidget(CDialog* pOwner, QWidget* parent) : QDialog(parent), m_pOwner(pOwner) {}

    // Marks one call in progress for the length of a scope. Calls nest, so this is a count and not
    // a flag: a move handled inside event() raises it to 2, and the widget may be deleted directly
    // only at 0.
    struct Busy
    {
        explicit Busy(CDialogWidget* w) : m_w(w) { ++m_w->m_nBusy; }
        ~Busy() { --m_w->m_nBusy; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        CDialogWidget* m_w;
    };

    CDialog* m_pOwner;
    int m_nBusy = 0;

protected:
    bool event(QEvent* e) override
    {
        // The deferred deletion of this widget ends inside QDialog::event: nothing of it may be touched
        // after that.
        if (e->type() == QEvent::DeferredDelete)
            return QDialog::event(e);
        Busy busy(this);
        // The handler may destroy the owner and still return false; the busy count keeps the
        // widget alive for the base call below, and later handlers find m_pOwner null.
        if (m_pOwner != nullptr && m_pOwner->PreTranslateMessage(e))
            return true;
        return QDialog::event(e);
    }
    void moveEvent(QMoveEvent* e) override
    {
        QDialog::moveEvent(e);
        Busy busy(this);
        if (m_pOwner != nullptr)
            m_pOwner->OnMove();
    }
    void closeEvent(QCloseEvent* e) override
    {
        // The owner decides whether the window goes away (OnClose), as WM_CLOSE does.
        e->ignore();
        Busy busy(this);
        if (m_pOwner != nullptr)
            m_pOwner->OnClose();
    }
    // The base accept is not called, so the dialog stays open unless OnOK leads to EndDialog;
    // reject works the same way with OnCancel.
    void accept() override
    {
        Busy busy(this);
        if (m_pOwner != nullptr)
            m_pOwner->OnOK();
    }
    void reject() override
    {
        Busy busy(this);
        if (m_pOwner != nullptr)
            m_pOwner->OnCancel();
    }
};

void CDialog::WidgetDisposer::operator()(CDialogWidget* widget) const
{
    // Cleared before hide, because hiding sends events that must not reach an owner being torn
    // down. Hiding also ends a running exec loop.
    widget->m_pOwner = nullptr;
    widget->hide();
    if (widget->m_nBusy > 0)
        widget->deleteLater(); // one of its events is still on the stack
    else
        delete widget;
}

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog()
{
    DestroyWindow();
}

namespace
{
// Makes the Qt widget for one template entry, owned by `parent`. An unknown kind gives null, and
// Build then skips that control only.
QWidget* MakeControl(const DialogControl& control, UINT nIDTemplate, QWidget* parent)
{
    const QString& kind = control.strKind;
    QWidget* widget = nullptr;
    if (kind == QLatin1String("button") || kind == QLatin1String("defbutton"))
    {
        auto* button = new QPushButton(control.strText, parent);
        const bool isDefault = kind == QLatin1String("defbutton");
        // Qt makes push buttons in a dialog auto-default, so a focused plain button would
        // otherwise take the Enter key from the template's default button.
        button->setAutoDefault(isDefault);
        button->setDefault(isDefault);
        widget = button;
    }
    else if (kind == QLatin1String("list"))
        widget = new QListWidget(parent);
    else if (kind == QLatin1String("picture"))
    {
        auto* label = new QLabel(parent);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
    }
    else if (kind == QLatin1String("static"))
        widget = new QLabel(control.strText, parent);
    else if (kind == QLatin1String("edit"))
        widget = new QLineEdit(control.strText, parent);
    else if (kind == QLatin1String("check"))
        widget = new QCheckBox(control.strText, parent);
    else if (kind == QLatin1String("group"))
        widget = new QGroupBox(control.strText, parent);
    else
    {
        LogLine("dialog %u: control %d of unknown kind \"%s\" left out", nIDTemplate, control.nId,
                qPrintable(kind));
        return nullptr;
    }
    widget->setGeometry(control.rect);
    return widget;
}
} // namespace

// False when a dialog already exists, the template is missing or attaching fails. The identifier
// and parent are stored only once the template is found, and DoModal uses them again.
bool CDialog::Build(UINT nIDTemplate, CWnd* pParentWnd)
{
    if (m_pDialog)
        return false;
    const auto dlg = m_hTemplateModule != nullptr ? LoadDialogTemplateFrom(m_hTemplateModule, nIDTemplate)
                                                  : AfxLoadDialogTemplate(nIDTemplate);
    if (!dlg)
    {
        LogLine("dialog %u: template not found", nIDTemplate);
        return false;
    }
    m_nIDTemplate = nIDTemplate;
    m_pParentWnd = pParentWnd;
    QWidget* parent = pParentWnd != nullptr ? pParentWnd->GetWidget() : nullptr;
    m_pDialog.reset(new CDialogWidget(this, parent));
    CDialogWidget* widget = m_pDialog.get();
    widget->setWindowTitle(dlg->strCaption);
    widget->setSizeGripEnabled(false);
    widget->resize(dlg->nWidth, dlg->nHeight);
    m_controls.clear();
    for (const DialogControl& control : dlg->controls)
    {
        QWidget* child = MakeControl(control, nIDTemplate, widget);
        if (child == nullptr)
            continue;
        // With two controls numbered 100, both are created and both react to clicks, but
        // GetDlgItem(100) returns the first.
        m_controls.emplace(control.nId, child); // the first of a repeated identifier wins
        if (auto* button = qobject_cast<QPushButton*>(child))
        {
            const int id = control.nId;
            // A click is delivered to the button, not through CDialogWidget::event, so it needs
            // its own Busy: without it, a handler that destroys the dialog would delete the button
            // while it is still emitting the signal.
            QObject::connect(button, &QPushButton::clicked, widget,
                             [widget, id]
                             {
                                 CDialogWidget::Busy busy(widget);
                                 if (widget->m_pOwner != nullptr)
                                     widget->m_pOwner->OnButton(id);
                             });
        }
    }
    if (!AttachWidget(widget))
    {
        // The map goes first, since its pointers refer to children that die with the widget.
        m_controls.clear();
        m_pDialog.reset();
        return false;
    }
    return true;
}

// Sends IDOK and IDCANCEL to the same handlers that accept and reject use; other identifiers go to
// WindowProc as WM_COMMAND.
void CDialog::OnButton(int nID)
{
    if (nID == IDOK)
        OnOK();
    else if (nID == IDCANCEL)
        OnCancel();
    else
        WindowProc(WM_COMMAND, static_cast<WPARAM>(nID), 0);
}

// Returns -1 for every failure of Build, including a dialog that already exists.
int CDialog::DoModal()
{
    if (!Build(m_nIDTemplate, m_pParentWnd))
        return -1;
    // Set before OnInitDialog, which may itself call EndDialog. The result stays IDCANCEL if the
    // loop ends without EndDialog, as when a handler calls DestroyWindow.
    m_bModal = true;
    m_bEnded = false;
    m_nResult = IDCANCEL;
    OnInitDialog();
    if (!m_bEnded && m_pDialog)
    {
        // Headless, the returned value is the result, even if OnHeadlessModal called EndDialog
        // with another one.
        if (platform::IsHeadless())
            m_nResult = OnHeadlessModal();
        else
            m_pDialog->exec();
    }
    const int result = m_nResult;
    m_bModal = false;
    DestroyWindow();
    return result;
}

int CDialog::OnHeadlessModal()
{
    LogLine("dialog %u: headless, cancelled", m_nIDTemplate);
    return IDCANCEL;
}

bool CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    // Only the template falls back to the constructor's; the parent given here replaces the
    // earlier one, even when null.
    if (!Build(nIDTemplate != 0 ? nIDTemplate : m_nIDTemplate, pParentWnd))
        return false;
    m_bModal = false;
    OnInitDialog();
    return true;
}

void CDialog::EndDialog(int nResult)
{
    if (!m_pDialog)
        return;
    if (m_bModal)
    {
        // DoModal reads m_nResult, not exec's return value, and m_bEnded stops it from entering
        // the loop when this runs inside OnInitDialog.
        m_nResult = nResult;
        m_bEnded = true;
        m_pDialog->done(nResult); // leaves exec's loop
    }
    else
        m_pDialog->hide();
}

// Afterwards m_pDialog is empty, so the same object can be built again by Create or DoModal.
void CDialog::DestroyWindow()
{
    CWnd::DestroyWindow();
    m_controls.clear();
    m_pDialog.reset();
}

QWidget* CDialog::GetDlgItem(int nID) const
{
    const auto it = m_controls.find(nID);
    return it == m_controls.end() ? nullptr : it->second;
}

QDialog* CDialog::GetDialogWidget() const
{
    return m_pDialog.get();
}

void CDialog::SetWindowText(const QString& text)
{
    if (m_pDialog)
        m_pDialog->setWindowTitle(text);
}

QString CDialog::GetWindowText() const
{
    return m_pDialog ? m_pDialog->windowTitle() : QString();
}

void CDialog::ShowWindow(int nCmdShow)
{
    if (!m_pDialog)
        return;
    if (nCmdShow == SW_HIDE)
        m_pDialog->hide();
    else if (nCmdShow == SW_RESTORE)
        m_pDialog->showNormal();
    else
        m_pDialog->show();
}

bool CDialog::IsWindowVisible() const
{
    return m_pDialog && m_pDialog->isVisible();
}

void CDialog::BringWindowToTop()
{
    if (!m_pDialog)
        return;
    m_pDialog->raise();
    m_pDialog->activateWindow();
}

// DoModal and Create ignore the returned value.
BOOL CDialog::OnInitDialog()
{
    return TRUE;
}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

// Going through OnCancel lets one override cover the Cancel button, Escape and the close button.
void CDialog::OnClose()
{
    OnCancel();
}

bool CDialog::PreTranslateMessage(QEvent*)
{
    return false;
}
