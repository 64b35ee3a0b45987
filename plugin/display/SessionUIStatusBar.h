#pragma once
// The session window's status bar: two stretching, owner-drawn indicator panes, red with white text
// while on, white with black text while off. Pane 0 shows whether audio stream 1 runs, pane 1 whether
// stream 2 does (the server starts and stops them); their texts come from the language module.
// UI thread only.
#include <QRect>
#include <QString>
#include <QWidget>

class QPainter;

namespace ORVA
{
class CSessionUIStatusBar : public QWidget
{
public:
    static constexpr int kPaneCount = 2;

    explicit CSessionUIStatusBar(QWidget* parent = nullptr);

    // Pane 0 or 1; other panes are ignored. Repaints the pane.
    void SetPane(int nPane, const QString& text, bool bOn);
    QString GetPaneText(int nPane) const;
    bool IsPaneOn(int nPane) const;
    // The pane's rectangle in the bar's coordinates (empty for other panes).
    QRect GetPaneRect(int nPane) const;
    // The height the bar wants in its font.
    int GetBarHeight() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Clicks on the bar are the bar's: they never reach the phone's screen.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void DrawItem(QPainter& painter, int nPane, const QRect& rc) const;

private:
    QString m_strPane0;
    QString m_strPane1;
    bool m_bPane0On = false;
    bool m_bPane1On = false;
};
} // namespace ORVA
