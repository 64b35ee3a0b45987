#pragma once
// CDialogTextFit: the tester's template dialog laid out again so that no control's text is cut. The
// template's rectangles assume one font; the font a machine has, and the skin's style, can need more.
// A control whose text needs more width grows into the free space on its right first, then pushes the
// controls after it on its row; group boxes grow around what they hold, the groups and buttons on the
// template's right edge keep that edge together, and the dialog grows by as much. Each Fit starts from
// the template again, so switching looks back and forth gives the same layout each time. UI thread.
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

namespace Tester
{

class CDialogTextFit
{
public:
    // The template's client size.
    explicit CDialogTextFit(QSize templateSize) : m_templateSize(templateSize) {}

    // `control` at its template rectangle (its geometry now).
    void Add(QWidget* control);
    // Lays every control out for the font and style it has now; returns the dialog's client size.
    QSize Fit() const;

private:
    struct Item
    {
        QWidget* pWidget;
        QRect templateRect;
        bool bGroup;
    };
    std::vector<Item> m_items;
    const QSize m_templateSize;
};

} // namespace Tester
