#pragma once
// CDialog: the platform's dialog class. A dialog is built from a DialogTemplate (looked up through the
// resource chain, or in one explicit module) as a QDialog whose controls sit at the template's pixel
// rectangles; the dialog is attached to this CWnd, so it has a handle, posted messages and timers.
// Modal dialogs run a nested event loop (QDialog::exec); modeless ones are made with Create.
//
// Threads: everything on the UI thread (the thread that owns the widgets).
//
// Lifetime: the dialog widget belongs to this object. Destroying the object (or calling DestroyWindow)
// from inside one of its own handlers is allowed: the widget is then hidden and released once its
// event has returned.
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/Wnd.h"

#include <QString>

#include <map>
#include <memory>

class QDialog;
class QEvent;
class QWidget;

constexpr UINT WM_COMMAND = 0x0111; // wParam: the identifier of a button other than IDOK / IDCANCEL

constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int SW_RESTORE = 9;

class CDialogWidget;

class CDialog : public CWnd
{
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Look the template up in this module only, not in the chain. Null: the chain (the default).
    void SetTemplateModule(HMODULE hModule) { m_hTemplateModule = hModule; }

    // Builds the dialog, calls OnInitDialog and runs it until EndDialog; returns EndDialog's result,
    // or -1 when the template cannot be found. Headless, nobody is there to answer: the result is
    // OnHeadlessModal's at once. The window is destroyed before it returns.
    virtual int DoModal();
    // Builds the dialog modeless (hidden until ShowWindow) and calls OnInitDialog. 0 as the template
    // keeps the constructor's. False when the template cannot be found or the dialog exists already.
    bool Create(UINT nIDTemplate = 0, CWnd* pParentWnd = nullptr);
    // Modal: ends the loop with nResult. Modeless: hides the dialog.
    void EndDialog(int nResult);
    // Ends the window (as CWnd::DestroyWindow) and releases the dialog widget.
    void DestroyWindow();

    // The control with this identifier (the first one when a template repeats it); null when none.
    QWidget* GetDlgItem(int nID) const;
    QDialog* GetDialogWidget() const;

    void SetWindowText(const QString& text);
    QString GetWindowText() const;
    void ShowWindow(int nCmdShow); // SW_HIDE, SW_SHOW, SW_RESTORE
    bool IsWindowVisible() const;
    void BringWindowToTop();

    UINT GetTemplateId() const { return m_nIDTemplate; }

protected:
    // Called once the controls exist, before the dialog is shown. TRUE.
    virtual BOOL OnInitDialog();
    // Button IDOK, the Enter key on the default button. Default: EndDialog(IDOK).
    virtual void OnOK();
    // Button IDCANCEL, the Escape key. Default: EndDialog(IDCANCEL).
    virtual void OnCancel();
    // The window's close button (WM_CLOSE). Default: OnCancel.
    virtual void OnClose();
    // Every event of the dialog window (keys and mice that its controls leave to it included) before
    // the dialog's own handling; true consumes it.
    virtual bool PreTranslateMessage(QEvent* event);
    // After the dialog window moved (WM_MOVE).
    virtual void OnMove() {}
    // The answer of a modal dialog while headless, after OnInitDialog. Default: logged, IDCANCEL.
    virtual int OnHeadlessModal();

private:
    friend class CDialogWidget;
    struct WidgetDisposer
    {
        void operator()(CDialogWidget* widget) const;
    };

    bool Build(UINT nIDTemplate, CWnd* pParentWnd);
    void OnButton(int nID);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;                  // not owned
    HMODULE m_hTemplateModule = nullptr; // not owned
    bool m_bModal = false;
    bool m_bEnded = false;    // modal: EndDialog was called
    int m_nResult = IDCANCEL; // modal: EndDialog's result
    std::unique_ptr<CDialogWidget, WidgetDisposer> m_pDialog;
    std::map<int, QWidget*> m_controls; // children of m_pDialog, which owns them
};
