/*
 * Shows the phones of the current run as one picture of tiles in a scroll area. While the window
 * is visible a timer calls Refresh, which fetches the run's shared results area, has the mosaic
 * compose itself from it and repaints the canvas if tiles were redrawn. A left click travels from
 * the canvas through its callback to BringForward with the slot number.
 */
#include "tester/MosaicWindow.h"

#include "tester/ClientProcesses.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace
{
// The tiles themselves: paints the mosaic's image at its own size and reports clicks.
class CMosaicCanvas : public QWidget
{
public:
    CMosaicCanvas(const CMosaic& mosaic, std::function<void(int)> clicked, QWidget* parent)
        : QWidget(parent), m_mosaic(mosaic), m_clicked(std::move(clicked))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        // Source and target are the same rectangle, so the image is drawn unscaled and only the
        // exposed part is copied.
        painter.drawImage(event->rect(), m_mosaic.Image(), event->rect());
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        const int slot = m_mosaic.SlotAt(event->position().toPoint());
        if (slot >= 0)
            m_clicked(slot);
    }

private:
    const CMosaic& m_mosaic;
    std::function<void(int)> m_clicked;
};
} // namespace

CMosaicWindow::CMosaicWindow(CClientProcesses& processes, QWidget* parent)
    : QWidget(parent, Qt::Window), m_processes(processes), m_pMosaic(std::make_unique<CMosaic>())
{
    setWindowTitle(QStringLiteral("Mosaic"));
    auto* layout = new QVBoxLayout(this);
    m_pStatus = new QLabel(QStringLiteral("No run yet: Start launches one."), this);
    m_pScroll = new QScrollArea(this);
    m_pCanvas = new CMosaicCanvas(
        *m_pMosaic, [this](int slot) { BringForward(slot); }, m_pScroll);
    m_pScroll->setWidget(m_pCanvas);
    // The canvas keeps the size Refresh gives it; the scroll area must not stretch it, or clicks
    // and tiles would cover different ground.
    m_pScroll->setWidgetResizable(false);
    layout->addWidget(m_pStatus);
    layout->addWidget(m_pScroll);
    resize(900, 640);

    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(kRefreshMs);
    connect(m_pTimer, &QTimer::timeout, this, &CMosaicWindow::Refresh);
}

CMosaicWindow::~CMosaicWindow() = default;

void CMosaicWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Composes at once, so the first tiles need not wait a whole timer period.
    Refresh();
    m_pTimer->start();
}

void CMosaicWindow::hideEvent(QHideEvent* event)
{
    m_pTimer->stop();
    QWidget::hideEvent(event);
}

void CMosaicWindow::Refresh()
{
    std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    if (!area)
        return;
    if (area != m_pArea)
    {
        // The empty mosaic is assigned into the existing object because the canvas holds a
        // reference to it; replacing the pointer would leave that reference dangling.
        m_pArea = area;
        *m_pMosaic = CMosaic();
    }
    const int redrawn = m_pMosaic->Compose(*area, m_processes.Hosts());
    if (m_pCanvas->size() != m_pMosaic->Image().size())
        m_pCanvas->resize(m_pMosaic->Image().size());
    m_pStatus->setText(
        QStringLiteral("%1 phones; click a tile to bring its windows forward").arg(m_pMosaic->PhoneCount()));
    if (redrawn > 0)
        m_pCanvas->update();
}

bool CMosaicWindow::BringForward(int slot)
{
    if (!m_pArea)
        return false;
    const bool asked = BringPhoneForward(*m_pArea, m_processes.Hosts(), m_processes.GetImageName(), slot);
    // Slots count from zero and phones from one: slot 4 is reported as phone 5.
    m_pStatus->setText(asked ? QStringLiteral("phone %1: its windows were asked forward").arg(slot + 1)
                             : QStringLiteral("phone %1: its host is not running").arg(slot + 1));
    return asked;
}
