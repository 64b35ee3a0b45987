/*
 * Draws an application's menu screen and hands out the drawing from a map. Get turns the wall
 * clock into a tick number and calls Render when its slot is empty or shows another tick; Render
 * places the title bar, menu lines and clock by MenuGeometry. Frames are shared and handed out as
 * const, so a new tick replaces the frame in the slot and leaves the old one to its holders.
 */
#include "appserver/ScreenCache.h"

#include <QDateTime>
#include <QFont>
#include <QPainter>

#include <chrono>

namespace AppServer
{
namespace
{
const char* const kMenuItems[kMenuLines] = {"Open", "New", "Search", "Recent", "Options", "Help"};
} // namespace

MENU_GEOMETRY MenuGeometry(const SCREEN_MODEL& model)
{
    // For a height of 255 the bars are 25 high, a menu line is (255 - 50) / 6 = 34 and the clock
    // starts at 230. The division leaves row 229 to the background colour.
    int bar = std::max(12, model.nHeight / 10);
    int lineHeight = (model.nHeight - 2 * bar) / kMenuLines;
    return {bar, lineHeight, model.nHeight - bar};
}

QImage CScreenCache::Render(const APP_ENTRY& app, const SCREEN_MODEL& model, int highlight,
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

    for (int i = 0; i < kMenuLines; ++i)
    {
        QRect line(0, g.nTop + i * g.nLineHeight, model.nWidth, g.nLineHeight);
        // A highlight outside 0 to 5 matches no line, so the menu is drawn with none marked.
        if (i == highlight)
        {
            p.fillRect(line, QColor(0x2E, 0x6C, 0xC8));
            p.setPen(Qt::white);
        }
        else
            p.setPen(QColor(0x20, 0x20, 0x20));
        p.drawText(line.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   QString("%1. %2").arg(i + 1).arg(kMenuItems[i]));
    }

    p.fillRect(0, g.nClockTop, model.nWidth, model.nHeight - g.nClockTop, QColor(0xD0, 0xD0, 0xD0));
    p.setPen(Qt::black);
    QString clock = QDateTime::fromSecsSinceEpoch(second).toString("hh:mm:ss");
    if (stepsPerSecond > 1)
        clock += QString::asprintf(".%02d", step);
    p.drawText(QRect(0, g.nClockTop, model.nWidth - 6, model.nHeight - g.nClockTop),
               Qt::AlignVCenter | Qt::AlignRight, clock);
    return image;
}

std::shared_ptr<const CScreenFrame> CScreenCache::Get(const APP_ENTRY& app, const SCREEN_MODEL& model,
                                                      int highlight)
{
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // At 4 ticks a second, 1500250 ms gives tick 6001, which Render gets as second 1500 and step
    // 1.
    const std::int64_t tick = nowMs * m_nTicksPerSecond / 1000;
    std::string key = app.strId + '\n' + std::to_string(model.nWidth) + 'x' + std::to_string(model.nHeight) +
                      '\n' + std::to_string(highlight);
    auto& slot = m_frames[key];
    // Even when held still, an empty slot is drawn once. Comparing for inequality also redraws
    // when the clock is set back.
    if (!slot || (slot->m_nTick != tick && !m_bStill))
    {
        auto frame = std::make_shared<CScreenFrame>();
        frame->m_image = Render(app, model, highlight, tick / m_nTicksPerSecond,
                                static_cast<int>(tick % m_nTicksPerSecond), m_nTicksPerSecond);
        frame->m_nTick = tick;
        frame->m_nSerial = m_nNextSerial++;
        slot = std::move(frame);
    }
    return slot;
}
} // namespace AppServer
