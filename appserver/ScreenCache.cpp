#include "appserver/ScreenCache.h"

#include <QDateTime>
#include <QFont>
#include <QPainter>

#include <algorithm>
#include <chrono>

namespace AppServer
{
MENU_GEOMETRY MenuGeometry(const SCREEN_MODEL& model)
{
    int bar = std::max(12, model.nHeight / 10);
    int lineHeight = (model.nHeight - 2 * bar) / kMenuLines;
    return {bar, lineHeight, model.nHeight - bar, model.nWidth / 3};
}

namespace
{
void DrawList(QPainter& p, std::span<const LIST_ITEM> items, const SCREEN_MODEL& model,
              const MENU_GEOMETRY& g, int highlight)
{
    const int first = highlight / kMenuLines * kMenuLines;
    const int last = std::min(static_cast<int>(items.size()), first + kMenuLines);
    for (int i = first; i < last; ++i)
    {
        QRect line(0, g.nTop + (i - first) * g.nLineHeight, model.nWidth, g.nLineHeight);
        if (i == highlight)
        {
            p.fillRect(line, QColor(0x2E, 0x6C, 0xC8));
            p.setPen(Qt::white);
        }
        else
            p.setPen(QColor(0x20, 0x20, 0x20));
        p.drawText(
            line.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft,
            QString("%1. %2").arg(i + 1).arg(QLatin1StringView(items[static_cast<std::size_t>(i)].pszName)));
    }
}

// A line's own screen: its name and number large, once dialled a line that says so under them.
void DrawItem(QPainter& p, const LIST_ITEM& item, const SCREEN_MODEL& model, const MENU_GEOMETRY& g,
              bool dialled)
{
    QFont large = p.font();
    large.setPixelSize(std::max(8, g.nLineHeight));
    large.setBold(true);
    p.save();
    p.setFont(large);
    p.setPen(QColor(0x20, 0x20, 0x20));
    const int body = g.nClockTop - g.nTop;
    p.drawText(QRect(8, g.nTop, model.nWidth - 16, body / 2), Qt::AlignBottom | Qt::AlignLeft,
               QLatin1StringView(item.pszName));
    p.setPen(QColor(0x2E, 0x6C, 0xC8));
    p.drawText(QRect(8, g.nTop + body / 2, model.nWidth - 16, body / 2), Qt::AlignTop | Qt::AlignLeft,
               QLatin1StringView(item.pszNumber));
    p.restore();
    if (dialled)
    {
        p.setPen(QColor(0x2E, 0x7D, 0x32));
        p.drawText(QRect(8, g.nTop + body / 2, model.nWidth - 16, body / 2), Qt::AlignBottom | Qt::AlignLeft,
                   QString("Calling %1").arg(QLatin1StringView(item.pszNumber)));
    }
}

void DrawSoftKeys(QPainter& p, const LIST_ITEM& item, const MENU_GEOMETRY& g, int barHeight)
{
    p.setPen(Qt::black);
    const char* const labels[] = {*item.pszNumber != '\0' ? "Dial" : "", "Back"};
    for (int i = 0; i < 2; ++i)
    {
        QRect key(i * g.nSoftKeyWidth, g.nClockTop, g.nSoftKeyWidth, barHeight);
        p.drawText(key.adjusted(4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QLatin1StringView(labels[i]));
        p.drawLine(key.right(), key.top() + 2, key.right(), key.bottom() - 2);
    }
}
} // namespace

QImage CScreenCache::Render(const APP_ENTRY& app, const SCREEN_MODEL& model, SCREEN_VIEW view,
                            std::int64_t second, int step, int stepsPerSecond)
{
    QImage image(model.nWidth, model.nHeight, QImage::Format_RGB32);
    image.fill(QColor(0xF4, 0xF4, 0xF4));
    MENU_GEOMETRY g = MenuGeometry(model);
    QPainter p(&image);
    QFont font("DejaVu Sans");
    font.setPixelSize(std::max(7, g.nLineHeight * 2 / 3));
    font.setStyleStrategy(QFont::NoAntialias); // crisp edges compress well in Hextile
    p.setFont(font);

    p.fillRect(0, 0, model.nWidth, g.nTop, QColor(0x1A, 0x3A, 0x6B));
    p.setPen(Qt::white);
    p.drawText(QRect(4, 0, model.nWidth - 8, g.nTop), Qt::AlignVCenter | Qt::AlignLeft,
               QString::fromLatin1(app.strName.c_str()));

    const auto items = ListItems(app);
    const int index = std::clamp(view.nIndex, 0, static_cast<int>(items.size()) - 1);
    const int barHeight = model.nHeight - g.nClockTop;
    p.fillRect(0, g.nClockTop, model.nWidth, barHeight, QColor(0xD0, 0xD0, 0xD0));
    if (view.eView == EView::List)
        DrawList(p, items, model, g, index);
    else
    {
        DrawItem(p, items[static_cast<std::size_t>(index)], model, g, view.eView == EView::Dialled);
        DrawSoftKeys(p, items[static_cast<std::size_t>(index)], g, barHeight);
    }

    p.setPen(Qt::black);
    QString clock = QDateTime::fromSecsSinceEpoch(second).toString("hh:mm:ss");
    if (stepsPerSecond > 1)
        clock += QString::asprintf(".%02d", step);
    p.drawText(QRect(0, g.nClockTop, model.nWidth - 6, barHeight), Qt::AlignVCenter | Qt::AlignRight, clock);
    return image;
}

std::shared_ptr<const CScreenFrame> CScreenCache::Get(const APP_ENTRY& app, const SCREEN_MODEL& model,
                                                      SCREEN_VIEW view)
{
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    const std::int64_t tick = nowMs * m_nTicksPerSecond / 1000;
    std::string key = app.strId + '\n' + std::to_string(model.nWidth) + 'x' + std::to_string(model.nHeight) +
                      '\n' +
                      (view.eView == EView::List   ? 'L'
                       : view.eView == EView::Item ? 'I'
                                                   : 'D') +
                      std::to_string(view.nIndex);
    auto& slot = m_frames[key];
    if (!slot || (slot->m_nTick != tick && !m_bStill))
    {
        auto frame = std::make_shared<CScreenFrame>();
        frame->m_image = Render(app, model, view, tick / m_nTicksPerSecond,
                                static_cast<int>(tick % m_nTicksPerSecond), m_nTicksPerSecond);
        frame->m_nTick = tick;
        frame->m_nSerial = m_nNextSerial++;
        slot = std::move(frame);
    }
    return slot;
}
} // namespace AppServer
