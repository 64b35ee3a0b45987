#pragma once
// An IPv4 address editor with four fields of 0 to 255, like the Windows IP address control. UI thread.
#include <QLineEdit>
#include <QWidget>

#include <array>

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
    std::array<QLineEdit*, 4> m_fields{};
};
