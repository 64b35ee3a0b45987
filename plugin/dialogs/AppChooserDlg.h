#pragma once
// The application chooser: a modal list of the phone's applications with their icons and names. The
// item index is the application's position in the list, which is what the controller opens.
// UI thread only; it runs inside the controller's selection, which holds no lock.
#include "plugin/control/AppData.h"
#include "plugin/dialogs/LayoutDialog.h"

#include <QListWidget>
#include <QPointer>
#include <QPushButton>

#include <memory>
#include <vector>

namespace ORVA
{
class CAppChooserDlg : public CLayoutDialog
{
public:
    static constexpr UINT IDD = 3000;
    static constexpr int IDC_APP_LIST = 3002;
    static constexpr int kIconSide = 28;

    // The chooser keeps its own copy of the list: the control session may replace its list while the
    // modal loop runs.
    explicit CAppChooserDlg(std::vector<AppDataPtr> apps, CWnd* pParentWnd = nullptr);
    ~CAppChooserDlg() override;

    // The chosen position; -1 while none is chosen.
    int GetSelection() const { return m_nSelection; }

    // The controls while the dialog exists (null otherwise); owned by the dialog.
    QListWidget* GetList() const { return m_list; }
    QPushButton* GetOKButton() const { return m_btnOK; }

protected:
    BOOL OnInitDialog() override;
    // Headless: the answer the host was told to give (platform::GetHeadlessChoice), logged.
    int OnHeadlessModal() override;

private:
    void OnClickList();  // NM_CLICK
    void OnDblClkList(); // NM_DBLCLK
    void UpdateOK();

    QPointer<QPushButton> m_btnOK; // bound to control IDOK; null once the dialog is gone
    QPointer<QListWidget> m_list;  // bound to control IDC_APP_LIST
    int m_nSelection = -1;
    std::vector<AppDataPtr> m_apps;
    std::unique_ptr<QObject> m_pListFilter; // the list's mouse events; dies with this object
};
} // namespace ORVA
