#include "tester/IPAddressCtrl.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpressionValidator>
#include <QStringList>

namespace
{
// One octet: 0 to 255, up to three digits.
const QRegularExpression& OctetPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])?$"));
    return pattern;
}
} // namespace

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < 4; ++i)
    {
        auto* field = new QLineEdit(this);
        field->setValidator(new QRegularExpressionValidator(OctetPattern(), field));
        field->setMaxLength(3);
        field->setAlignment(Qt::AlignCenter);
        field->setFrame(false);
        field->installEventFilter(this);
        m_fields[static_cast<std::size_t>(i)] = field;
        layout->addWidget(field, 1);
        if (i < 3)
            layout->addWidget(new QLabel(QStringLiteral("."), this));
        connect(field, &QLineEdit::textEdited, this,
                [this, i, field](const QString& text)
                {
                    emit FieldChanged(i);
                    // A full field moves on to the next, as typing an address expects.
                    if (text.size() == 3 && i < 3 && field->cursorPosition() == 3)
                        m_fields[static_cast<std::size_t>(i + 1)]->setFocus();
                });
    }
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
    bool valid = parts.size() == 4;
    for (const QString& part : parts)
        valid = valid && !part.isEmpty() && OctetPattern().match(part).hasMatch();
    for (std::size_t i = 0; i < m_fields.size(); ++i)
        m_fields[i]->setText(valid ? parts[static_cast<int>(i)] : QString());
}

bool CIPAddressCtrl::eventFilter(QObject* watched, QEvent* event)
{
    // A dot typed in a field moves to the next one.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Period)
    {
        for (std::size_t i = 0; i + 1 < m_fields.size(); ++i)
        {
            if (watched == m_fields[i])
            {
                m_fields[i + 1]->setFocus();
                m_fields[i + 1]->selectAll();
                return true;
            }
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
