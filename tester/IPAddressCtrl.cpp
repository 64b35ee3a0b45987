#include "tester/IPAddressCtrl.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QStringList>
#include <QValidator>

namespace Tester
{

namespace
{
constexpr int kFieldCount = 4;
constexpr int kOctetDigits = 3;

// One octet: 0 to 255, up to three digits, or blank.
bool IsOctet(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])?$"));
    return pattern.match(text).hasMatch();
}

// The dotted parts of `text` when they fit the fields from `field` on: each an octet or blank, at
// least one dot and one digit. Empty otherwise.
QStringList DottedParts(const QString& text, int field)
{
    const QString trimmed = text.trimmed();
    if (!trimmed.contains(QLatin1Char('.')))
        return {};
    const QStringList parts = trimmed.split(QLatin1Char('.'));
    if (parts.size() > kFieldCount - field)
        return {};
    bool anyDigit = false;
    for (const QString& part : parts)
    {
        if (!IsOctet(part))
            return {};
        anyDigit = anyDigit || !part.isEmpty();
    }
    return anyDigit ? parts : QStringList();
}

// A field takes an octet. A dotted address (pasted or dropped) passes as intermediate, so the field
// reports it and the control spreads it over the fields; typed dots never get here (the control
// takes them as moves).
class COctetValidator : public QValidator
{
public:
    COctetValidator(int field, QObject* parent) : QValidator(parent), m_nField(field) {}

    State validate(QString& input, int&) const override
    {
        if (IsOctet(input))
            return Acceptable;
        return DottedParts(input, m_nField).isEmpty() ? Invalid : Intermediate;
    }

private:
    int m_nField;
};
} // namespace

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < kFieldCount; ++i)
    {
        auto* field = new QLineEdit(this);
        // No length limit on the field itself: the validator keeps typing to three digits, and a
        // pasted address must arrive whole to be spread.
        field->setValidator(new COctetValidator(i, field));
        field->setAlignment(Qt::AlignCenter);
        field->setFrame(false);
        field->installEventFilter(this);
        m_fields[static_cast<std::size_t>(i)] = field;
        layout->addWidget(field, 1);
        if (i < kFieldCount - 1)
            layout->addWidget(new QLabel(QStringLiteral("."), this));
        connect(field, &QLineEdit::textEdited, this,
                [this, i](const QString& text) { OnFieldEdited(i, text); });
    }
    setFocusProxy(m_fields[0]);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
}

QString CIPAddressCtrl::GetWindowText() const
{
    bool anyFilled = false;
    for (const QLineEdit* field : m_fields)
        anyFilled = anyFilled || !field->text().isEmpty();
    if (!anyFilled)
        return {};
    QStringList parts;
    for (const QLineEdit* field : m_fields)
        parts << (field->text().isEmpty() ? QStringLiteral("0") : QString::number(field->text().toInt()));
    return parts.join(QLatin1Char('.'));
}

void CIPAddressCtrl::SetWindowText(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    bool valid = parts.size() == kFieldCount;
    for (const QString& part : parts)
        valid = valid && !part.isEmpty() && IsOctet(part);
    for (std::size_t i = 0; i < m_fields.size(); ++i)
        m_fields[i]->setText(valid ? parts[static_cast<int>(i)] : QString());
    m_nMovedOnTo = -1;
}

void CIPAddressCtrl::OnFieldEdited(int field, const QString& text)
{
    if (text.contains(QLatin1Char('.')))
    {
        SpreadFrom(field, text);
        return;
    }
    emit FieldChanged(field);
    // A full field moves on to the next, as typing an address expects.
    QLineEdit* edit = m_fields[static_cast<std::size_t>(field)];
    if (text.size() == kOctetDigits && field < kFieldCount - 1 && edit->cursorPosition() == kOctetDigits)
    {
        MoveTo(field + 1);
        m_nMovedOnTo = field + 1;
    }
}

void CIPAddressCtrl::SpreadFrom(int field, const QString& text)
{
    const QStringList parts = DottedParts(text, field);
    int last = field;
    for (int i = 0; i < parts.size(); ++i)
    {
        last = field + i;
        m_fields[static_cast<std::size_t>(last)]->setText(parts[i]);
        emit FieldChanged(last);
    }
    m_nMovedOnTo = -1;
    QLineEdit* edit = m_fields[static_cast<std::size_t>(last)];
    edit->setFocus();
    edit->deselect();
    edit->setCursorPosition(static_cast<int>(edit->text().size()));
}

void CIPAddressCtrl::MoveTo(int field)
{
    QLineEdit* edit = m_fields[static_cast<std::size_t>(field)];
    edit->setFocus();
    // What the field held is replaced by what is typed next.
    edit->selectAll();
}

bool CIPAddressCtrl::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const int movedOnTo = m_nMovedOnTo;
    m_nMovedOnTo = -1;
    if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Period)
        return QWidget::eventFilter(watched, event);
    // A dot moves to the next field, unless a full field has just made that move.
    for (int i = 0; i < kFieldCount; ++i)
    {
        if (watched == m_fields[static_cast<std::size_t>(i)] && i != movedOnTo && i < kFieldCount - 1)
            MoveTo(i + 1);
    }
    return true;
}

} // namespace Tester
