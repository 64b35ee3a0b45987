#pragma once
// The tester's task dialog: a window title, a main instruction, an icon and common buttons, answered
// with the identifier of the chosen button. It goes through AfxMessageBox, so headless runs and tests
// answer it in advance. UI thread.
#include "platform/MessageBox.h"

#include <QString>

namespace Tester
{

class CTaskDialog
{
public:
    // Common-button flags, combinable.
    static constexpr UINT kYesButton = 0x0002;
    static constexpr UINT kNoButton = 0x0004;
    static constexpr UINT kCancelButton = 0x0008;
    enum class Icon
    {
        None,
        Warning,
        Information,
        Error
    };

    void SetWindowTitle(const QString& title) { m_strTitle = title; }
    void SetMainInstruction(const QString& text) { m_strInstruction = text; }
    void SetMainIcon(Icon icon) { m_icon = icon; }
    void SetCommonButtons(UINT buttons) { m_nButtons = buttons; }
    void SetDefaultButton(int id) { m_nDefault = id; }
    // IDYES, IDNO or IDCANCEL.
    int DoModal() const;

private:
    QString m_strTitle;
    QString m_strInstruction;
    Icon m_icon = Icon::None;
    UINT m_nButtons = kYesButton | kNoButton | kCancelButton;
    int m_nDefault = IDYES;
};

} // namespace Tester
