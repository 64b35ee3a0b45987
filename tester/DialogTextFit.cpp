#include "tester/DialogTextFit.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>

#include <algorithm>
#include <climits>
#include <numeric>

namespace Tester
{

namespace
{
// The least gap left between a grown control and the next one on its row, and inside a group's frame.
constexpr int kSpacing = 4;
constexpr int kGroupPadding = 6;

// The edge one past the last pixel: x 10 and width 20 give 30, where QRect::right() gives 29.
int RightOf(const QRect& r)
{
    return r.x() + r.width();
}
// Touching is not overlapping: y 10 with height 10 and a neighbour at y 20 are on different rows.
bool SameRow(const QRect& a, const QRect& b)
{
    return a.top() < b.y() + b.height() && b.top() < a.y() + a.height();
}
// Other kinds of widget, such as input fields, give false: they do not grow but can still be
// pushed.
bool HasText(const QWidget* widget)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return !button->text().isEmpty();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return !label->text().isEmpty();
    return false;
}
} // namespace

void CDialogTextFit::Add(QWidget* control)
{
    m_items.push_back({control, control->geometry(), qobject_cast<QGroupBox*>(control) != nullptr});
}

QSize CDialogTextFit::Fit() const
{
    const std::size_t n = m_items.size();
    std::vector<QRect> rects(n);
    for (std::size_t i = 0; i < n; ++i)
        rects[i] = m_items[i].templateRect;

    // The innermost group around a template rectangle bounds growth where no neighbour does.
    auto innerLimit = [&](std::size_t i)
    {
        int limit = m_templateSize.width() - kGroupPadding;
        int smallest = INT_MAX;
        for (std::size_t g = 0; g < n; ++g)
        {
            const QRect& group = m_items[g].templateRect;
            const int area = group.width() * group.height();
            if (m_items[g].bGroup && group.contains(m_items[i].templateRect) && area < smallest)
            {
                smallest = area;
                limit = RightOf(rects[g]) - kGroupPadding;
            }
        }
        return limit;
    };

    // Left to right, so a control pushed along is measured where it ends up.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return rects[a].x() < rects[b].x(); });
    for (std::size_t i : order)
    {
        QWidget* widget = m_items[i].pWidget;
        if (m_items[i].bGroup || widget->isHidden() || !HasText(widget))
            continue;
        const int need = widget->sizeHint().width() - rects[i].width();
        if (need <= 0)
            continue;
        // Kept from before the widening, since neighbours are recognised by starting at or beyond
        // the old edge.
        const int oldRight = RightOf(rects[i]);
        int limit = innerLimit(i);
        for (std::size_t j = 0; j < n; ++j)
        {
            if (j != i && !m_items[j].bGroup && SameRow(rects[i], rects[j]) && rects[j].x() >= oldRight)
                limit = std::min(limit, rects[j].x() - kSpacing);
        }
        rects[i].setWidth(rects[i].width() + need);
        // With x 10, width 50, need 20 and a neighbour at 70, the limit is 66, so 6 pixels are
        // free and the push is 14: the neighbour lands at 84, 4 past the new edge 80. A gap
        // already under kSpacing counts as no free space and is kept.
        const int push = need - std::max(0, limit - oldRight);
        if (push <= 0)
            continue;
        for (std::size_t j = 0; j < n; ++j)
        {
            if (j != i && !m_items[j].bGroup && SameRow(rects[i], rects[j]) && rects[j].x() >= oldRight)
                rects[j].translate(push, 0);
        }
    }

    // Groups around what they hold, inner groups first; each keeps its template's inner margin.
    std::vector<std::size_t> groups;
    for (std::size_t g = 0; g < n; ++g)
    {
        if (m_items[g].bGroup)
            groups.push_back(g);
    }
    // An outer group measures the inner ones through rects, so those must have their final width
    // by then.
    std::sort(groups.begin(), groups.end(),
              [&](std::size_t a, std::size_t b)
              {
                  const QRect& ra = m_items[a].templateRect;
                  const QRect& rb = m_items[b].templateRect;
                  return ra.width() * ra.height() < rb.width() * rb.height();
              });
    for (std::size_t g : groups)
    {
        const QRect& group = m_items[g].templateRect;
        int templateContent = group.x();
        int content = group.x();
        for (std::size_t j = 0; j < n; ++j)
        {
            if (j != g && group.contains(m_items[j].templateRect))
            {
                templateContent = std::max(templateContent, RightOf(m_items[j].templateRect));
                content = std::max(content, RightOf(rects[j]));
            }
        }
        // A group from 10 to 110 with content up to 100 has a margin of 10; content grown to 120
        // moves its right edge to 130.
        const int margin = std::max(kGroupPadding, RightOf(group) - templateContent);
        rects[g].setWidth(std::max(group.width(), content + margin - group.x()));
    }

    // What ended on the template's right edge ends on the new one.
    int templateEdge = 0;
    int edge = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        templateEdge = std::max(templateEdge, RightOf(m_items[i].templateRect));
        edge = std::max(edge, RightOf(rects[i]));
    }
    for (std::size_t i = 0; i < n; ++i)
    {
        if (RightOf(m_items[i].templateRect) != templateEdge)
            continue;
        if (m_items[i].bGroup)
            rects[i].setWidth(edge - rects[i].x());
        else
            rects[i].moveLeft(edge - rects[i].width());
    }

    for (std::size_t i = 0; i < n; ++i)
        m_items[i].pWidget->setGeometry(rects[i]);
    return {m_templateSize.width() + edge - templateEdge, m_templateSize.height()};
}

} // namespace Tester
