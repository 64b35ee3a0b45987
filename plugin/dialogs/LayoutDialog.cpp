/*
 * Fits a dialog to the texts loaded for it. Each layout starts in CLayoutDialog::Relayout, run by
 * OnInitDialog or a WM_RELAYOUT message, which makes the language module current and hands the
 * tables to CDialogLayout::InitLayout. That turns a table into items, sets and measures their
 * texts, enlarges controls, pushes overlapping ones away and last grows the dialog. An item's rc
 * mirrors its widget's geometry and is re-read after each change, because the overlap tests work
 * on rc. Until SetLayout has run, both tables are empty and at most the title is set.
 */
#include "plugin/dialogs/LayoutDialog.h"

#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace
{
// The title when the language module has none.
const char* const kFallbackTitle = "Tamrel RA Ruvuzazaz 4700";

// Right and bottom are one past the last pixel: x 10 and width 75 give right 85, where
// QRect::right() would give 84. Intersect and PtInRect count on this.
RECT RectOf(const QWidget* widget)
{
    const QRect g = widget->geometry();
    return RECT{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
}

RECT Normalised(RECT r)
{
    if (r.left > r.right)
        std::swap(r.left, r.right);
    if (r.top > r.bottom)
        std::swap(r.top, r.bottom);
    return r;
}

// As GDI: right and bottom are exclusive, so rectangles that only touch do not intersect.
bool Intersect(const RECT& a, const RECT& b, RECT& out)
{
    out = RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    return out.left < out.right && out.top < out.bottom;
}

bool PtInRect(const RECT& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

void SetControlText(QWidget* control, const QString& text)
{
    if (auto* group = qobject_cast<QGroupBox*>(control))
        group->setTitle(text);
    else
        control->setProperty("text", text); // buttons, labels, edits and check boxes
}
} // namespace

// ---------------------------------------------------------------------------------------------------

void CDialogLayout::InitLayout(CDialog* pDialog, int nMarginX, int nMarginY, int nPadX, int nPadY,
                               std::span<const LAYOUT_ENTRY> table, std::span<const LAYOUT_ENTRY> table2,
                               const HMODULE* phResourceModule, UINT nTitleId)
{
    m_pDialog = pDialog;
    m_phResourceModule = phResourceModule;
    m_nTitleId = nTitleId;
    QDialog* dialog = m_pDialog != nullptr ? m_pDialog->GetDialogWidget() : nullptr;
    // Taken from the dialog's present size, so a repeated layout starts from what the previous one
    // left.
    if (dialog != nullptr)
        m_rcDialog = RECT{0, 0, dialog->width(), dialog->height()};
    m_nMarginX = nMarginX;
    m_nMarginY = nMarginY;
    m_nPadX = nPadX;
    m_nPadY = nPadY;

    // With no title ID of its own, the title is the first table row's string; ID 0 leaves the
    // title alone.
    SetTitleText(m_nTitleId != 0 ? m_nTitleId : (table.empty() ? 0 : table.front().nStringId));
    if (!table.empty())
    {
        BuildItems(m_items1, table);
        m_items = m_items1;
        ApplyTexts();
    }
    if (!table2.empty())
    {
        // The second table's items replace the first's in m_items, so ResolveOverlap compares
        // controls of one table only, and the nOrder values of the two tables never meet.
        BuildItems(m_items2, table2);
        m_items = m_items2;
        ApplyTexts();
    }
    GrowDialog();
    if (dialog != nullptr)
        dialog->update();
    m_bInitialized = true;
}

QString CDialogLayout::LoadText(UINT nStringId) const
{
    // Unlike in SetTitleText, a module variable that holds null falls back to the resource chain
    // here.
    if (m_phResourceModule != nullptr && *m_phResourceModule != nullptr)
        return LoadStringFrom(*m_phResourceModule, nStringId);
    return AfxLoadString(nStringId);
}

void CDialogLayout::SetTitleText(UINT nStringId)
{
    if (nStringId == 0 || m_pDialog == nullptr)
        return;
    // A set module variable that holds no module means no language module: no title from the chain.
    QString title = m_phResourceModule != nullptr ? LoadStringFrom(*m_phResourceModule, nStringId)
                                                  : AfxLoadString(nStringId);
    if (title.isEmpty())
        title = QString::fromLatin1(kFallbackTitle);
    m_pDialog->SetWindowText(title);
}

void CDialogLayout::BuildItems(std::vector<LAYOUT_ITEM>& out, std::span<const LAYOUT_ENTRY> table) const
{
    out.clear();
    if (m_pDialog == nullptr || !m_pDialog->IsWindow())
        return;
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        QWidget* control = m_pDialog->GetDlgItem(table[i].nControlId);
        if (control == nullptr)
            continue; // the later items keep their own positions in the table
        LAYOUT_ITEM item;
        item.nStringId = table[i].nStringId;
        item.bWordWrap = table[i].bWordWrap;
        item.rc = RectOf(control);
        item.pParent = m_pDialog;
        item.pControl = control;
        // With rows 0, 1 and 2 and no control for row 1, the items are numbered 0 and 2;
        // ResolveOverlap only compares these numbers, so gaps do no harm.
        item.nOrder = static_cast<int>(i);
        out.push_back(item);
    }
}

QSize CDialogLayout::MeasureText(QWidget* pControl, const QString& text, const RECT& rc, bool bWordWrap)
{
    if (pControl == nullptr)
        return {};
    const QFontMetrics metrics(pControl->font());
    if (bWordWrap)
    {
        // The height of 0 does not limit the result: the bounds extend as far down as the wrapped
        // lines need. A single word wider than rc still makes them wider.
        const QRect bounds =
            metrics.boundingRect(QRect(0, 0, std::max(0, rc.right - rc.left), 0), Qt::TextWordWrap, text);
        return bounds.size();
    }
    return QSize(metrics.horizontalAdvance(text), metrics.height());
}

void CDialogLayout::ApplyTexts()
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
    {
        if (m_items[i].nStringId == 0)
            continue;
        const QString text = LoadText(m_items[i].nStringId);
        if (text.isEmpty())
            continue;
        QWidget* control = m_items[i].pControl;
        SetControlText(control, text);
        const QSize size = MeasureText(control, text, m_items[i].rc, m_items[i].bWordWrap != 0);
        // The padding is part of the needed size: a text 80 wide with padding 10 needs 90, so a
        // control 75 wide grows to 90 and one 100 wide stays as it is.
        const int w = size.width() + m_nPadX;
        const int h = size.height() + m_nPadY;
        // Width is settled before height, and each growth pushes controls in its own direction
        // only: right for width, down for height.
        if (w > control->width())
        {
            control->resize(w, control->height());
            m_items[i].rc = RectOf(control);
            ResolveOverlap(false, i);
        }
        if (h > control->height())
        {
            control->resize(control->width(), h);
            m_items[i].rc = RectOf(control);
            ResolveOverlap(true, i);
        }
    }
}

void CDialogLayout::ResolveOverlap(bool bVertical, std::size_t nMoved)
{
    // Recursion only follows strictly rising table positions, so its depth is bounded by the table.
    for (std::size_t j = 0; j < m_items.size(); ++j)
    {
        if (m_items[j].pControl == m_items[nMoved].pControl)
            continue;
        // Read again on every pass, since an earlier pass may have moved this control.
        const RECT a = Normalised(m_items[nMoved].rc);
        const RECT b = Normalised(m_items[j].rc);
        RECT inter;
        if (!Intersect(a, b, inter))
            continue;
        const bool otherGivesWay = m_items[nMoved].nOrder < m_items[j].nOrder;
        if (!bVertical)
        {
            // Shifting by the overlap's width leaves the two just touching here: with a from 10 to
            // 90 and b from 80 to 120 it is 10, so b moves to 90. A pushed control may then cover
            // others, hence the recursion.
            const int shift = inter.right - inter.left;
            if (otherGivesWay)
            {
                m_items[j].pControl->move(b.left + shift, b.top);
                m_items[j].rc = RectOf(m_items[j].pControl);
                ResolveOverlap(false, j);
            }
            else
            {
                // The control being resolved comes later in the table, so it gives way itself; its
                // new rc counts for the remaining passes.
                m_items[nMoved].pControl->move(a.left + shift, a.top);
                m_items[nMoved].rc = RectOf(m_items[nMoved].pControl);
            }
        }
        else
        {
            // If b has a bottom corner inside a, the overlap's height can be too short a shift.
            // With a from 10 to 40 and b from 20 to 35 it is 15, which would put b at 35, still
            // inside a; the distance from b's top to a's bottom is 20 and puts b at 40.
            const bool cornerInside = PtInRect(a, b.left, b.bottom) || PtInRect(a, b.right, b.bottom);
            const int shift = cornerInside ? std::abs(b.top - a.bottom) : inter.bottom - inter.top;
            if (otherGivesWay)
            {
                m_items[j].pControl->move(b.left, b.top + shift);
                m_items[j].rc = RectOf(m_items[j].pControl);
                ResolveOverlap(true, j);
            }
            else
            {
                m_items[nMoved].pControl->move(a.left, a.top + shift);
                m_items[nMoved].rc = RectOf(m_items[nMoved].pControl);
            }
        }
    }
}

void CDialogLayout::GrowDialog()
{
    QDialog* dialog = m_pDialog != nullptr ? m_pDialog->GetDialogWidget() : nullptr;
    if (dialog == nullptr)
        return;
    bool changed = false;
    for (const LAYOUT_ITEM& item : m_items)
    {
        const RECT rc = RectOf(item.pControl);
        // A control that ends exactly at the edge needs no growth. Past it the margin is added: a
        // dialog 300 wide with a control ending at 320 and margin 10 becomes 330 wide.
        if (rc.right > m_rcDialog.right)
        {
            m_rcDialog.right = rc.right + m_nMarginX;
            changed = true;
        }
        if (rc.bottom > m_rcDialog.bottom)
        {
            m_rcDialog.bottom = rc.bottom + m_nMarginY;
            changed = true;
        }
    }
    if (changed)
    {
        dialog->resize(m_rcDialog.right - m_rcDialog.left, m_rcDialog.bottom - m_rcDialog.top);
        // Read back because Qt keeps a resize within the widget's minimum and maximum size.
        m_rcDialog = RECT{0, 0, dialog->width(), dialog->height()};
    }
}

// ---------------------------------------------------------------------------------------------------

CLayoutDialog::CLayoutDialog(UINT nIDTemplate, CWnd* pParentWnd) : CDialog(nIDTemplate, pParentWnd)
{
    OnMessage(WM_RELAYOUT,
              [this](WPARAM, LPARAM) -> LRESULT
              {
                  Relayout();
                  return 0;
              });
}

void CLayoutDialog::SetLayout(std::span<const LAYOUT_ENTRY> table, int nMarginX, int nMarginY, int nPadX,
                              int nPadY, std::span<const LAYOUT_ENTRY> table2)
{
    m_pLayoutTable = table.data();
    m_nLayoutCount = static_cast<int>(table.size());
    m_pLayoutTable2 = table2.data();
    m_nLayoutCount2 = static_cast<int>(table2.size());
    m_nMarginX = nMarginX;
    m_nMarginY = nMarginY;
    m_nPadX = nPadX;
    m_nPadY = nPadY;
}

void CLayoutDialog::SetResourceModule(const HMODULE* phModule)
{
    if (phModule != nullptr)
        m_phResourceModule = phModule;
}

BOOL CLayoutDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_layout.ClearInitialized();
    Relayout();
    return TRUE;
}

void CLayoutDialog::Relayout()
{
    // The module's texts are found first by every lookup of the layout (its controls' own included).
    // There is no executable module here, so without a module variable nothing is swapped in.
    HMODULE module = m_phResourceModule != nullptr ? *m_phResourceModule : nullptr;
    const HMODULE previous = AfxGetResourceHandle();
    if (module != nullptr)
        AfxSetResourceHandle(module);

    const std::span<const LAYOUT_ENTRY> table(m_pLayoutTable, m_pLayoutTable ? m_nLayoutCount : 0);
    const std::span<const LAYOUT_ENTRY> table2(m_pLayoutTable2, m_pLayoutTable2 ? m_nLayoutCount2 : 0);
    // The template ID doubles as the title's string ID.
    m_layout.InitLayout(this, m_nMarginX, m_nMarginY, m_nPadX, m_nPadY, table, table2, m_phResourceModule,
                        GetTemplateId());
    // Runs while the language module is still the current one, so an override's own string lookups
    // find its texts too.
    OnLayoutDone();

    // Restored even when it was null: the dialog's module must not stay the process's current one.
    if (module != nullptr)
        AfxSetResourceHandle(previous);
}
