#pragma once
// CHButton: a hyperlink button. It paints its text in the link colour, underlined, on the button-face
// colour, and keeps its window the text extent plus 2 pixels on every side, centred where it was.
// UI thread.
#include <QColor>
#include <QCursor>
#include <QPushButton>

#include <optional>

namespace Tester
{

class CHButton : public QPushButton
{
    Q_OBJECT
public:
    enum Underline
    {
        kUnderlineAlways = 1,
        kUnderlineHover = 2
    };

    explicit CHButton(QWidget* parent = nullptr);

    void SetCursor(const QCursor& cursor);
    void SetTextColor(const QColor& colour);
    void SetUnderline(int mode);
    bool IsHovered() const { return m_bHover; }
    QColor GetTextColor() const { return m_crText; }
    // The font the text is drawn in at this moment (underlined per the mode and hover state).
    QFont DrawFont() const;
    // Moves and resizes the window around its text; the centre stays.
    void FitToText();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The text extent plus the margin, within the window's minimum and maximum size.
    QSize FittedSize() const;

    QColor m_crBackground;
    std::optional<QCursor> m_hCursor; // set: the use-cursor flag is on
    bool m_bHover = false;
    QColor m_crText{0, 0, 255};
    int m_nUnderline = kUnderlineAlways;
};

} // namespace Tester
