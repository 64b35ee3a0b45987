#include "tester/MosaicWindow.h"

#include "tester/ClientProcesses.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

namespace Tester
{

// The tiles themselves, laid out anew for the window: as many columns as its width holds, and the
// tiles scaled down (not below kMinScale) so that every phone fits the window; below that scale the
// canvas grows downwards and scrolls. Each tile is drawn from its place in the mosaic's image.
class CMosaicCanvas : public QWidget
{
public:
    static constexpr double kMinScale = 0.25;

    CMosaicCanvas(const CMosaic& mosaic, std::function<void(int)> clicked, QWidget* parent)
        : QWidget(parent), m_mosaic(mosaic), m_clicked(std::move(clicked))
    {
        setCursor(Qt::PointingHandCursor);
    }

    // Lays the tiles out for a view `width` x `height` large; true when they need to scroll.
    bool Fit(int width, int height)
    {
        const int phones = std::max(m_mosaic.PhoneCount(), 1);
        const QSize cell = Cell();
        const auto scaleFor = [&](int columns)
        {
            const int rows = (phones + columns - 1) / columns;
            return std::min({1.0, static_cast<double>(width) / (columns * cell.width() + CMosaic::kGap),
                             static_cast<double>(height) / (rows * cell.height() + CMosaic::kGap)});
        };
        int columns = 1;
        double scale = 0;
        for (int c = 1; c <= phones; ++c)
        {
            const double s = scaleFor(c);
            // The most columns at the largest scale: at full size, columns from the width.
            if (s >= scale)
            {
                scale = s;
                columns = c;
            }
        }
        const bool scrolls = scale < kMinScale;
        if (scrolls)
        {
            scale = kMinScale;
            columns = std::clamp(static_cast<int>((width / scale - CMosaic::kGap) / cell.width()), 1, phones);
        }
        m_nColumns = columns;
        m_dScale = scale;
        const int rows = (phones + columns - 1) / columns;
        resize(static_cast<int>(std::ceil((columns * cell.width() + CMosaic::kGap) * scale)),
               static_cast<int>(std::ceil((rows * cell.height() + CMosaic::kGap) * scale)));
        update();
        return scrolls;
    }

    // Where phone `slot`'s tile is drawn on the canvas.
    QRect TileRect(int slot) const
    {
        const QSize cell = Cell();
        const QSize tile = m_mosaic.TileRect(0).size();
        const QRectF at(CMosaic::kGap + (slot % m_nColumns) * cell.width(),
                        CMosaic::kGap + (slot / m_nColumns) * cell.height(), tile.width(), tile.height());
        return QRectF(at.topLeft() * m_dScale, at.size() * m_dScale).toAlignedRect();
    }
    int Columns() const { return m_nColumns; }
    double Scale() const { return m_dScale; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), QColor::fromRgb(0xFF202020));
        painter.setRenderHint(QPainter::SmoothPixmapTransform, m_dScale < 1);
        for (int slot = 0; slot < m_mosaic.PhoneCount(); ++slot)
        {
            const QRect to = TileRect(slot);
            if (to.intersects(event->rect()))
                painter.drawImage(to, m_mosaic.Image(), m_mosaic.TileRect(slot));
        }
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        const QSize cell = Cell();
        const QPointF at = event->position() / m_dScale - QPointF(CMosaic::kGap, CMosaic::kGap);
        if (at.x() < 0 || at.y() < 0)
            return;
        const int column = static_cast<int>(at.x()) / cell.width();
        const int slot = static_cast<int>(at.y()) / cell.height() * m_nColumns + column;
        if (column < m_nColumns && slot < m_mosaic.PhoneCount() && TileRect(slot).contains(event->pos()))
            m_clicked(slot);
    }

private:
    // A tile and the gap after it, unscaled.
    QSize Cell() const { return m_mosaic.TileRect(0).size() + QSize(CMosaic::kGap, CMosaic::kGap); }

    const CMosaic& m_mosaic;
    std::function<void(int)> m_clicked;
    int m_nColumns = 1;
    double m_dScale = 1;
};

CMosaicWindow::CMosaicWindow(CClientProcesses& processes, QWidget* parent)
    : QWidget(parent, Qt::Window), m_processes(processes), m_pMosaic(std::make_unique<CMosaic>())
{
    setWindowTitle(QStringLiteral("Mosaic"));
    auto* layout = new QVBoxLayout(this);
    m_pStatus = new QLabel(QStringLiteral("No run yet: Start launches one."), this);
    m_pStatus->setWordWrap(true); // the line never keeps the window from being made narrow
    m_pScroll = new QScrollArea(this);
    m_pCanvas = new CMosaicCanvas(
        *m_pMosaic, [this](int slot) { BringForward(slot); }, m_pScroll);
    m_pScroll->setWidget(m_pCanvas);
    m_pScroll->setWidgetResizable(false);
    m_pScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pScroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(m_pStatus);
    layout->addWidget(m_pScroll);
    resize(900, 640);

    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(kRefreshMs);
    connect(m_pTimer, &QTimer::timeout, this, &CMosaicWindow::Refresh);
}

CMosaicWindow::~CMosaicWindow() = default;

QWidget* CMosaicWindow::Canvas() const
{
    return m_pCanvas;
}

QRect CMosaicWindow::TileOnCanvas(int slot) const
{
    return m_pCanvas->TileRect(slot);
}

void CMosaicWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    Refresh();
    FitTiles();
    m_pTimer->start();
}

void CMosaicWindow::hideEvent(QHideEvent* event)
{
    m_pTimer->stop();
    QWidget::hideEvent(event);
}

void CMosaicWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FitTiles();
}

void CMosaicWindow::FitTiles()
{
    const QRect view = m_pScroll->contentsRect();
    const bool scrolls = m_pCanvas->Fit(view.width(), view.height());
    if (scrolls)
    {
        // The scroll bar takes its width from the tiles.
        m_pCanvas->Fit(view.width() - m_pScroll->verticalScrollBar()->sizeHint().width(), view.height());
    }
    m_fittedTo = m_pMosaic->Image().size();
}

void CMosaicWindow::Refresh()
{
    std::shared_ptr<Results::CResultsArea> area = m_processes.GetResultsArea();
    if (!area)
        return;
    if (area != m_pArea)
    {
        m_pArea = area;
        *m_pMosaic = CMosaic();
    }
    const int redrawn = m_pMosaic->Compose(*area, m_processes.Hosts());
    if (m_fittedTo != m_pMosaic->Image().size())
        FitTiles(); // other phones, or larger screens than the tiles were made for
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

} // namespace Tester
