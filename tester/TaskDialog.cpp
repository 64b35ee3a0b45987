#include "tester/TaskDialog.h"

namespace Tester
{

int CTaskDialog::DoModal() const
{
    UINT type = MB_OK;
    const UINT yesNo = kYesButton | kNoButton;
    if ((m_nButtons & yesNo) == yesNo)
        type = (m_nButtons & kCancelButton) ? MB_YESNOCANCEL : MB_YESNO;
    else if (m_nButtons & kCancelButton)
        type = MB_OKCANCEL;

    // The default button is named by its answer; the message box wants its position.
    if (type == MB_YESNOCANCEL || type == MB_YESNO)
    {
        // IDYES needs no flag, since the first button is the default anyway. A third position
        // exists only beside Cancel, so IDCANCEL is ignored in a plain Yes/No box.
        if (m_nDefault == IDNO)
            type |= MB_DEFBUTTON2;
        else if (m_nDefault == IDCANCEL && type == MB_YESNOCANCEL)
            type |= MB_DEFBUTTON3;
    }
    switch (m_icon)
    {
    case Icon::Warning:
        type |= MB_ICONEXCLAMATION;
        break;
    case Icon::Information:
        type |= MB_ICONINFORMATION;
        break;
    case Icon::Error:
        type |= MB_ICONSTOP;
        break;
    case Icon::None:
        break;
    }
    return AfxMessageBox(m_strInstruction, type, m_strTitle);
}

} // namespace Tester
