/*
 * Lets the user pick one application from an icon list and keeps the choice in m_nSelection, an
 * index into m_apps. OnInitDialog fills the list in m_apps order, and an event filter on the
 * list's viewport turns left-button events into selection updates, which also enable or disable
 * OK. A double click accepts the choice made by the click before it. Without a display,
 * OnHeadlessModal sets the same index from a choice supplied by the platform.
 */
#include "plugin/dialogs/AppChooserDlg.h"

#include "platform/App.h"
#include "platform/Log.h"

#include <QDialog>
#include <QEvent>
#include <QMouseEvent>
#include <QPixmap>

#include <functional>

namespace ORVA
{
namespace
{
constexpr UINT kIconId = 130;

const LAYOUT_ENTRY kLayout[] = {
    {CAppChooserDlg::IDC_APP_LIST, 0, 0},
    {IDOK, 1, 0},
    {IDCANCEL, 2, 0},
};

// Hands the list's mouse events to the chooser before the list handles them.
class CListEventFilter : public QObject
{
public:
    explicit CListEventFilter(std::function<void(QEvent*, QWidget*)> handler) : m_handler(std::move(handler))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (auto* widget = qobject_cast<QWidget*>(watched))
            m_handler(event, widget);
        // Returning false lets the list handle the event as well; its own selection on a press
        // depends on that.
        return false;
    }

private:
    std::function<void(QEvent*, QWidget*)> m_handler;
};
} // namespace

CAppChooserDlg::CAppChooserDlg(std::vector<AppDataPtr> apps, CWnd* pParentWnd)
    : CLayoutDialog(IDD, pParentWnd), m_apps(std::move(apps))
{
    SetLayout(kLayout, 10, 10, 2, 2);
}

CAppChooserDlg::~CAppChooserDlg()
{
    DestroyWindow(); // the list goes before its filter
}

BOOL CAppChooserDlg::OnInitDialog()
{
    CLayoutDialog::OnInitDialog();
    const QIcon icon = AfxLoadIcon(kIconId);
    if (!icon.isNull())
        GetDialogWidget()->setWindowIcon(icon);

    // The cast gives null for a missing control and for one of another type, so later uses of both
    // pointers test for null.
    m_list = qobject_cast<QListWidget*>(GetDlgItem(IDC_APP_LIST));
    m_btnOK = qobject_cast<QPushButton*>(GetDlgItem(IDOK));
    if (m_list != nullptr)
    {
        m_list->setViewMode(QListView::IconMode);
        m_list->setMovement(QListView::Static);
        m_list->setResizeMode(QListView::Adjust);
        m_list->setSelectionMode(QAbstractItemView::SingleSelection);
        m_list->setIconSize(QSize(kIconSide, kIconSide));
        // A null entry still gets an item, with empty text. Skipping it would shift the rows after
        // it, and a row number would no longer be the index into m_apps.
        for (const AppDataPtr& app : m_apps)
        {
            auto* item = new QListWidgetItem(app ? app->GetName() : QString(), m_list);
            // An icon that could not be decoded leaves the item without an image.
            if (app && !app->GetImage().isNull())
                item->setIcon(QIcon(QPixmap::fromImage(app->GetImage().scaled(
                    kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation))));
        }
        m_pListFilter = std::make_unique<CListEventFilter>(
            [this](QEvent* event, QWidget* viewport)
            {
                if (event->type() != QEvent::MouseButtonPress &&
                    event->type() != QEvent::MouseButtonRelease &&
                    event->type() != QEvent::MouseButtonDblClick)
                    return;
                auto* mouse = static_cast<QMouseEvent*>(event);
                // Mouse positions are relative to the viewport, which is also what itemAt expects.
                if (mouse->button() != Qt::LeftButton || m_list == nullptr || viewport != m_list->viewport())
                    return;
                // A double click arrives as press, release, double click, release. The list has
                // handled the first press by the time the first release reads the selection, so
                // m_nSelection is up to date when the double click tests it.
                if (event->type() == QEvent::MouseButtonPress)
                {
                    // A click on empty space chooses nothing.
                    if (m_list->itemAt(mouse->position().toPoint()) == nullptr)
                        m_list->clearSelection();
                }
                else if (event->type() == QEvent::MouseButtonRelease)
                    OnClickList();
                else
                    OnDblClkList();
            });
        m_list->viewport()->installEventFilter(m_pListFilter.get());
    }
    else
        LogLine("chooser: dialog %u has no list %d", IDD, IDC_APP_LIST);
    UpdateOK();
    return TRUE;
}

void CAppChooserDlg::UpdateOK()
{
    if (m_btnOK != nullptr)
        m_btnOK->setEnabled(m_nSelection != -1);
}

void CAppChooserDlg::OnClickList()
{
    // Starting from -1 means a release after the selection was cleared ends with no choice and OK
    // disabled. In single-selection mode the first selected row found is the only one.
    m_nSelection = -1;
    for (int row = 0; m_list != nullptr && row < m_list->count(); ++row)
    {
        if (m_list->item(row)->isSelected())
        {
            m_nSelection = row;
            break;
        }
    }
    UpdateOK();
}

void CAppChooserDlg::OnDblClkList()
{
    // On empty space the preceding click has left -1 here, so the dialog stays open.
    if (m_nSelection != -1)
        OnOK();
}

int CAppChooserDlg::OnHeadlessModal()
{
    const std::optional<int> choice = platform::GetHeadlessChoice();
    if (!choice)
    {
        LogLine("chooser: headless, cancelled");
        return IDCANCEL;
    }
    // With three applications 0 to 2 pass; with an empty list every choice is cancelled. The sign
    // is tested before the cast to an unsigned type.
    if (*choice < 0 || static_cast<std::size_t>(*choice) >= m_apps.size())
    {
        LogLine("chooser: headless choice %d is not in the list of %zu applications; cancelled", *choice,
                m_apps.size());
        return IDCANCEL;
    }
    m_nSelection = *choice;
    const AppDataPtr& app = m_apps[static_cast<std::size_t>(*choice)];
    // A null entry can be chosen too and is logged with an empty name.
    LogLine("chooser: headless, choosing application %d \"%s\"", *choice,
            app ? qPrintable(app->GetName()) : "");
    return IDOK;
}
} // namespace ORVA
