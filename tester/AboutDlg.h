#pragma once
// The About dialog: version line, maker line, picture and the mail and web links. UI thread.
#include <QDialog>

class QLabel;

namespace Tester
{

class CHButton;

class CAboutDlg : public QDialog
{
    Q_OBJECT
public:
    static constexpr int IDD = 100;
    static constexpr int IDC_VERSION = 1018;
    static constexpr int IDC_MAKER = 1015;
    static constexpr int IDC_MAIL = 1016;
    static constexpr int IDC_WEB = 1017;

    explicit CAboutDlg(QWidget* parent = nullptr);

    QWidget* GetDlgItem(int id) const;
    void OnMail();
    void OnWeb();

private:
    QLabel* m_pVersion = nullptr;
    QLabel* m_pMaker = nullptr;
    CHButton* m_pMail = nullptr;
    CHButton* m_pWeb = nullptr;
};

} // namespace Tester
