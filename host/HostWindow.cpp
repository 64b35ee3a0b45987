#include "host/HostWindow.h"

#include "platform/Log.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace
{
constexpr UINT WM_HOST_REFRESH = WM_USER + 10;
constexpr UINT WM_HOST_NO_APPLICATION = WM_USER + 11;
// Enough events to see what just happened without the list growing for hours.
constexpr int kMaxShownEvents = 50;
} // namespace

CHostWindow::CHostWindow()
{
    setWindowTitle(QStringLiteral("ORVA client host"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* form = new QFormLayout;
    m_pServer = new QLabel(QStringLiteral("-"), central);
    m_pState = new QLabel(QStringLiteral("starting"), central);
    m_pRefresh = new QLabel(QStringLiteral("0"), central);
    form->addRow(QStringLiteral("Server:"), m_pServer);
    form->addRow(QStringLiteral("State:"), m_pState);
    form->addRow(QStringLiteral("Refreshes:"), m_pRefresh);
    layout->addLayout(form);
    layout->addWidget(new QLabel(QStringLiteral("Last events:"), central));
    m_pEvents = new QListWidget(central);
    layout->addWidget(m_pEvents);
    setCentralWidget(central);
    resize(360, 300);

    m_wnd.AttachWidget(this);
    // Sent by the plug-in's worker after every cycle: count it, never log it.
    m_wnd.OnMessage(WM_HOST_REFRESH,
                    [this](WPARAM, LPARAM) -> LRESULT
                    {
                        ++m_nRefreshCount;
                        m_pRefresh->setText(QString::number(m_nRefreshCount));
                        return 0;
                    });
    m_wnd.OnMessage(WM_HOST_NO_APPLICATION,
                    [this](WPARAM, LPARAM) -> LRESULT
                    {
                        ++m_nNoApplicationCount;
                        LogLine("no application shown (%u)", m_nNoApplicationCount);
                        SetState(QStringLiteral("no application shown"));
                        return 0;
                    });
}

CHostWindow::~CHostWindow()
{
    m_wnd.DestroyWindow();
}

void CHostWindow::SetServer(const QString& text)
{
    m_pServer->setText(text);
}

void CHostWindow::SetState(const QString& text)
{
    m_pState->setText(text);
}

void CHostWindow::AddEvent(const QString& text)
{
    m_pEvents->insertItem(0, text);
    while (m_pEvents->count() > kMaxShownEvents)
        delete m_pEvents->takeItem(m_pEvents->count() - 1);
}

void CHostWindow::ReportPos()
{
    if (!m_posChanged)
        return;
    const int state = isMinimized() ? 1 : isMaximized() ? 2 : 0;
    m_posChanged(m_wnd.GetSafeHwnd(), state, frameGeometry());
}

void CHostWindow::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    ReportPos();
}

void CHostWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    ReportPos();
}

void CHostWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        ReportPos();
}

void CHostWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    QCoreApplication::exit(0);
}
