#pragma once
// A dialog base that fits its template to the texts of the language module at run time: it sets the
// title and the listed controls' texts, enlarges controls whose text does not fit, pushes the controls
// that then overlap to the right or downwards, and enlarges the dialog so that every control fits.
// Nothing is ever made smaller. UI thread only.
#include "platform/Dialog.h"
#include "platform/Resources.h"

#include <QSize>
#include <QString>

#include <span>
#include <vector>

class QWidget;

// Lays the dialog out again, e.g. after the language module changed. Both parameters 0; answers 0.
constexpr UINT WM_RELAYOUT = WM_USER + 21;

// One row of a control table.
struct LAYOUT_ENTRY
{
    int nControlId;
    unsigned int nStringId; // 0 keeps the template's text
    BYTE bWordWrap;         // 1: measured as wrapped text in the control's width; 0: one line
};

// One control being laid out.
struct LAYOUT_ITEM
{
    unsigned int nStringId = 0;
    BYTE bWordWrap = 0;
    RECT rc;                     // client coordinates of the dialog, re-read after every move or resize
    CWnd* pParent = nullptr;     // the dialog
    QWidget* pControl = nullptr; // owned by the dialog
    int nOrder = 0;              // position in its table; the later of two overlapping controls gives way
};

class CDialogLayout
{
public:
    // pphResourceModule: where the module handle to load texts from lives; null: the resource chain.
    void InitLayout(CDialog* pDialog, int nMarginX, int nMarginY, int nPadX, int nPadY,
                    std::span<const LAYOUT_ENTRY> table, std::span<const LAYOUT_ENTRY> table2,
                    const HMODULE* phResourceModule, UINT nTitleId);

    bool IsInitialized() const { return m_bInitialized; }
    void ClearInitialized() { m_bInitialized = false; }

    // The width and height of `text` in the control's font: one line, or wrapped in rc's width.
    static QSize MeasureText(QWidget* pControl, const QString& text, const RECT& rc, bool bWordWrap);

private:
    void SetTitleText(UINT nStringId);
    void BuildItems(std::vector<LAYOUT_ITEM>& out, std::span<const LAYOUT_ENTRY> table) const;
    void ApplyTexts();
    void ResolveOverlap(bool bVertical, std::size_t nMoved);
    void GrowDialog();
    QString LoadText(UINT nStringId) const;

    std::vector<LAYOUT_ITEM> m_items;
    std::vector<LAYOUT_ITEM> m_items1;
    std::vector<LAYOUT_ITEM> m_items2;
    CDialog* m_pDialog = nullptr; // not owned
    RECT m_rcDialog;              // the dialog's client rectangle (origin 0, 0)
    int m_nMarginX = 0;
    int m_nMarginY = 0;
    int m_nPadX = 0;
    int m_nPadY = 0;
    const HMODULE* m_phResourceModule = nullptr; // not owned
    UINT m_nTitleId = 0;
    bool m_bInitialized = false;
};

class CLayoutDialog : public CDialog
{
public:
    CLayoutDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

    // Called by the derived class's constructor. The tables must outlive the dialog.
    void SetLayout(std::span<const LAYOUT_ENTRY> table, int nMarginX, int nMarginY, int nPadX, int nPadY,
                   std::span<const LAYOUT_ENTRY> table2 = {});
    // The address of a module handle variable (the language manager's): texts and the title are loaded
    // from whatever module it holds when the layout runs. Null is ignored.
    void SetResourceModule(const HMODULE* phModule);

protected:
    BOOL OnInitDialog() override;
    // Called at the end of every layout; nothing here.
    virtual void OnLayoutDone() {}
    void Relayout();

private:
    int m_nMarginX = 0;
    int m_nMarginY = 0;
    int m_nPadX = 0;
    int m_nPadY = 0;
    const LAYOUT_ENTRY* m_pLayoutTable = nullptr;
    int m_nLayoutCount = 0;
    const LAYOUT_ENTRY* m_pLayoutTable2 = nullptr;
    int m_nLayoutCount2 = 0;
    CDialogLayout m_layout;
    const HMODULE* m_phResourceModule = nullptr; // not owned
};
