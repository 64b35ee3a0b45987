#pragma once
// An IPv4 address editor with four fields of 0 to 255, like the Windows IP address control. UI thread.
//
// Typing a whole dotted address gives that address: a field that is full moves on by itself, and the
// dot typed right after that move is taken as already done, not as a second move. Pasting or dropping
// a dotted address into a field fills that field and the ones after it.
#include <QLineEdit>
#include <QWidget>

#include <array>

namespace Tester
{

class CIPAddressCtrl : public QWidget
{
    Q_OBJECT
public:
    explicit CIPAddressCtrl(QWidget* parent = nullptr);

    // "a.b.c.d"; empty while every field is blank, and a blank field among filled ones reads as 0.
    QString GetWindowText() const;
    // Shows a dotted address; anything else leaves every field blank.
    void SetWindowText(const QString& text);
    QLineEdit* Field(int index) const { return m_fields[static_cast<std::size_t>(index)]; }

signals:
    // A field was edited by the user (not by SetWindowText).
    void FieldChanged(int field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnFieldEdited(int field, const QString& text);
    // Puts the dotted parts of `text` into `field` and the fields after it.
    void SpreadFrom(int field, const QString& text);
    void MoveTo(int field);

    std::array<QLineEdit*, 4> m_fields{};
    // The field that a full field has just moved on to (-1: none); a dot typed there is swallowed.
    int m_nMovedOnTo = -1;
};

} // namespace Tester
