/*
 * Builds a fixed-size dialog whose content is created and placed in the constructor, in dialog
 * units. Each child has the dialog as its parent, so Qt deletes them with it. The version, maker,
 * mail and web widgets carry their numeric id as object name, which is the key GetDlgItem searches
 * by. Clicks on the two link buttons go to OnMail and OnWeb, which hand a URI to the platform's
 * opener.
 */
#include "tester/AboutDlg.h"

#include "platform/Process.h"
#include "tester/DialogUnits.h"
#include "tester/HButton.h"
#include "tester/TesterResources.h"

#include <QLabel>
#include <QPushButton>

namespace Tester
{

namespace
{
const char* const kMakerLine = "ORVA load testing team";
const char* const kSupportMail = "orva-support@example.com";
const char* const kWebSite = "https://orva.example.com/";
} // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About :"));
    setFixedSize(DluSize(256, 98));
    setWindowIcon(LoadTesterIcon(IDI_ABOUT));

    auto* picture = new QLabel(this);
    picture->setPixmap(LoadTesterIcon(IDI_ABOUT_PICTURE).pixmap(32, 32));
    picture->setGeometry(DluRect(11, 10, 24, 22));

    m_pVersion = new QLabel(QStringLiteral("ORVATester Version 1.2.1"), this);
    m_pVersion->setObjectName(QString::number(IDC_VERSION));
    m_pVersion->setGeometry(DluRect(42, 10, 200, 9));

    m_pMaker = new QLabel(QString::fromLatin1(kMakerLine), this);
    m_pMaker->setObjectName(QString::number(IDC_MAKER));
    m_pMaker->setGeometry(DluRect(42, 22, 200, 12));
    // font() hands out a copy, so the changes below show only once setFont puts it back on the
    // label.
    QFont maker = m_pMaker->font();
    maker.setWeight(QFont::Bold);
    maker.setItalic(true);
    maker.setFamily(QStringLiteral("Arial"));
    // Three pixels taller than the dialog's own font.
    maker.setPixelSize(QFontInfo(m_pMaker->font()).pixelSize() + 3);
    maker.setStyleStrategy(QFont::PreferAntialias);
    m_pMaker->setFont(maker);

    auto* mailLabel = new QLabel(QStringLiteral("E-mail"), this);
    mailLabel->setGeometry(DluRect(42, 42, 40, 9));
    m_pMail = new CHButton(this);
    m_pMail->setObjectName(QString::number(IDC_MAIL));
    m_pMail->setText(QString::fromLatin1(kSupportMail));
    m_pMail->setGeometry(DluRect(90, 40, 120, 12));
    connect(m_pMail, &QPushButton::clicked, this, &CAboutDlg::OnMail);

    auto* webLabel = new QLabel(QStringLiteral("Web site"), this);
    webLabel->setGeometry(DluRect(42, 58, 40, 9));
    m_pWeb = new CHButton(this);
    m_pWeb->setObjectName(QString::number(IDC_WEB));
    m_pWeb->setText(QString::fromLatin1(kWebSite));
    m_pWeb->setGeometry(DluRect(90, 56, 120, 12));
    connect(m_pWeb, &QPushButton::clicked, this, &CAboutDlg::OnWeb);

    // By now both buttons have their text and geometry, so FitToText works on the final caption.
    for (CHButton* link : {m_pMail, m_pWeb})
    {
        link->SetCursor(QCursor(Qt::PointingHandCursor));
        link->FitToText();
    }

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    ok->setGeometry(DluRect(199, 77, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Id 1016 is looked up as the object name "1016". An id that no child carries gives null, and the
// picture, the captions and the OK button have no such name.
QWidget* CAboutDlg::GetDlgItem(int id) const
{
    return findChild<QWidget*>(QString::number(id));
}

void CAboutDlg::OnMail()
{
    // The std::string is needed for the join: two plain character pointers cannot be added.
    platform::ShellOpen(std::string("mailto:") + kSupportMail);
}

void CAboutDlg::OnWeb()
{
    platform::ShellOpen(kWebSite);
}

} // namespace Tester
