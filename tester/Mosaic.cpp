/*
 * Draws one picture with a tile for each phone, and brings a chosen phone's window forward. Layout
 * fixes the grid and an empty image; Compose then compares every slot of the results area with
 * what its tile last showed and has DrawTile repaint only the tiles that differ. That makes the
 * image and the tile records one state: they have to be renewed together. TileRect, PictureRect
 * and SlotAt all derive from the same cell size, so drawing and hit-testing agree. CMosaicFile
 * puts the result in a file at intervals that grow with its cost.
 */
#include "tester/Mosaic.h"

#include "common/results/outputs/AtomicFile.h"
#include "platform/Log.h"
#include "platform/Process.h"

#include <QBuffer>
#include <QPainter>

#include <signal.h>

#include <algorithm>
#include <cmath>

namespace Tester
{

using namespace Results;

namespace
{
// Opaque colours as 0xAARRGGBB, the layout of QRgb.
constexpr QRgb kBackground = 0xFF202020;
constexpr QRgb kNoPicture = 0xFF303030;
constexpr QRgb kLabelText = 0xFFFFFFFF;
// The mosaic is about 16:10, like most screens it is shown on.
constexpr double kAspect = 1.6;
// PNG compression: fast, since a large mosaic is rewritten every few seconds (Qt maps quality to
// zlib's level: 80 gives level 1).
constexpr int kPngQuality = 80;
} // namespace

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// new state. Ended, and a value that matches no case, get the dark grey at the end.
QRgb CMosaic::FrameColour(PhoneState state)
{
    switch (state)
    {
    case PhoneState::Starting:
        return 0xFF9E9E9E; // grey
    case PhoneState::Waiting:
        return 0xFF78909C; // blue-grey
    case PhoneState::Connecting:
    case PhoneState::List:
    case PhoneState::Screen:
        return 0xFFFFB300; // amber: on its way to a screen
    case PhoneState::Shown:
        return 0xFF43A047; // green
    case PhoneState::Idle:
        return 0xFF1E88E5; // blue
    case PhoneState::Reconnecting:
        return 0xFFFF7043; // orange: lost, trying again
    case PhoneState::Failed:
        return 0xFFE53935; // red
    case PhoneState::Ended:
    case PhoneState::Count:
        break;
    }
    return 0xFF424242;
}

// The height from one tile's top to the next one's: label strip, frame above and below the
// picture, step strip if there is one, and one gap. Layout, TileRect and SlotAt all rely on it.
int CMosaic::CellHeight() const
{
    return m_nPictureHeight + 2 * kFrame + kLabel + (m_bSteps ? kStepLabel : 0) + kGap;
}

// Starts the mosaic over for a new grid. Everything drawn so far is lost, so a Compose has to
// follow before the image is of use.
void CMosaic::Layout(int phones, int pictureWidth, int pictureHeight, bool steps)
{
    m_nPhones = phones;
    m_nPictureWidth = pictureWidth;
    m_nPictureHeight = pictureHeight;
    m_bSteps = steps;
    const int cellWidth = pictureWidth + 2 * kFrame + kGap;
    const int cellHeight = CellHeight();
    // From columns * rows = phones and a width of 1.6 times the height. For 250 phones in cells of
    // 100 by 80, the root of 250 * 1.6 * 0.8 is 17.9, so 18 columns and 14 rows, 1800 by 1120.
    // With no phones the clamp still gives one column, which the division below needs, and max
    // keeps its upper bound from falling under the lower one.
    m_nColumns = std::clamp(static_cast<int>(std::ceil(std::sqrt(phones * kAspect * cellHeight / cellWidth))),
                            1, std::max(phones, 1));
    const int rows = (phones + m_nColumns - 1) / m_nColumns;
    // Each cell brings the gap on its right and below; the extra one is the margin at the left and
    // top. At least one row keeps the image valid without phones, so Compose does not lay out
    // again on each call.
    m_image =
        QImage(m_nColumns * cellWidth + kGap, std::max(rows, 1) * cellHeight + kGap, QImage::Format_RGB32);
    m_image.fill(kBackground);
    // Forgetting what was drawn goes with the new image: a tile that kept its old record would
    // look unchanged to Compose and stay background.
    m_tiles.assign(static_cast<std::size_t>(phones), Tile{});
    m_stepNames.assign(steps ? static_cast<std::size_t>(phones) : 0, std::string());
}

// Slots run row by row: with 18 columns, slot 20 is the third tile of the second row. The gap is
// not part of the rectangle.
QRect CMosaic::TileRect(int slot) const
{
    const int cellWidth = m_nPictureWidth + 2 * kFrame + kGap;
    const int cellHeight = CellHeight();
    return QRect(kGap + (slot % m_nColumns) * cellWidth, kGap + (slot / m_nColumns) * cellHeight,
                 cellWidth - kGap, cellHeight - kGap);
}

QRect CMosaic::PictureRect(int slot) const
{
    const QRect tile = TileRect(slot);
    // The label strip lies above the upper frame, hence kLabel in y only; the step strip is below
    // and does not move the picture.
    return QRect(tile.x() + kFrame, tile.y() + kLabel + kFrame, m_nPictureWidth, m_nPictureHeight);
}

// The reverse of TileRect; -1 for a point that is on no tile.
int CMosaic::SlotAt(QPoint point) const
{
    const int cellWidth = m_nPictureWidth + 2 * kFrame + kGap;
    const int cellHeight = CellHeight();
    // Checked before dividing, because integer division rounds towards zero and a point just left
    // of or above the first tile would otherwise land in column or row 0.
    if (point.x() < kGap || point.y() < kGap)
        return -1;
    const int column = (point.x() - kGap) / cellWidth;
    const int slot = (point.y() - kGap) / cellHeight * m_nColumns + column;
    // Past the last column the sum would name a slot of the next row, and the last row may have
    // cells without a phone. The final test turns away the gaps between tiles.
    if (column >= m_nColumns || slot >= m_nPhones || !TileRect(slot).contains(point))
        return -1;
    return slot;
}

// Repaints what changed in one tile. A null picture or step means "as before", not "none": the old
// pixels or the stored name stay. An empty step string, by contrast, clears the strip.
void CMosaic::DrawTile(int slot, PhoneState state, const Thumbnail* picture, const std::string* step)
{
    const QRect tile = TileRect(slot);
    Tile& drawn = m_tiles[static_cast<std::size_t>(slot)];
    const QRgb frame = FrameColour(state);
    const bool stateChanged = drawn.state != static_cast<int>(state);
    if (stateChanged)
    {
        // The strip and the frame: only when the state changes, since text is the dear part.
        QPainter painter(&m_image);
        // Around the picture only: the picture drawn last stays.
        const QRect inside = PictureRect(slot);
        const QColor frameColour = QColor::fromRgb(frame);
        painter.fillRect(QRect(tile.x(), tile.y(), tile.width(), inside.y() - tile.y()), frameColour);
        // QRect::bottom() is the last row inside, so the fill starts one below it. It reaches the
        // tile's bottom edge and so covers the step strip too, which is why a change of state
        // draws that strip again.
        painter.fillRect(QRect(tile.x(), inside.bottom() + 1, tile.width(), tile.bottom() - inside.bottom()),
                         frameColour);
        painter.fillRect(QRect(tile.x(), inside.y(), inside.x() - tile.x(), inside.height()), frameColour);
        painter.fillRect(
            QRect(inside.right() + 1, inside.y(), tile.right() - inside.right(), inside.height()),
            frameColour);
        const QRect strip(tile.x(), tile.y(), tile.width(), kLabel);
        painter.fillRect(strip, QColor::fromRgb(0xFF101010));
        QFont font = painter.font();
        // In pixels rather than points, so the text fits the strip whatever the screen's
        // resolution.
        font.setPixelSize(kLabel - 3);
        painter.setFont(font);
        painter.setPen(QColor::fromRgb(kLabelText));
        // Slots count from 0, the labels from 1.
        painter.drawText(strip.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::number(slot + 1));
        painter.setPen(QColor::fromRgb(frame));
        painter.drawText(strip.adjusted(3, 0, -3, 0), Qt::AlignRight | Qt::AlignVCenter,
                         QString::fromLatin1(NameOf(state).data(), static_cast<int>(NameOf(state).size())));
        // Until a first picture has been drawn the area gets a plain fill; later, a phone that
        // changes state keeps its last picture.
        if (picture == nullptr && drawn.published == 0)
            painter.fillRect(PictureRect(slot), QColor::fromRgb(kNoPicture));
        drawn.state = static_cast<int>(state);
    }
    // The step strip under the frame, again whenever the frame was drawn over it.
    if (m_bSteps && (step != nullptr || stateChanged))
    {
        static const std::string kNone;
        QPainter painter(&m_image);
        const QRect strip(tile.x(), tile.bottom() - kStepLabel + 1, tile.width(), kStepLabel);
        painter.fillRect(strip, QColor::fromRgb(0xFF101010));
        QFont font = painter.font();
        font.setPixelSize(kStepLabel - 3);
        painter.setFont(font);
        painter.setPen(QColor::fromRgb(kLabelText));
        const QString name =
            QString::fromStdString(step != nullptr ? *step : m_stepNames[static_cast<std::size_t>(slot)]);
        // The 6 are the margins of 3 pixels on either side; a longer name is cut with an ellipsis
        // instead of running out of the strip.
        painter.drawText(strip.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(name, Qt::ElideRight, strip.width() - 6));
        if (step != nullptr)
            m_stepNames[static_cast<std::size_t>(slot)] = *step;
    }
    if (picture == nullptr)
        return;
    // The picture, converted straight into the image's rows; a smaller one is centred.
    const QRect area = PictureRect(slot);
    // Compose lays out again for a larger picture, so this normally only matters for smaller ones;
    // it also keeps the row writes below inside the tile.
    const int width = std::min(picture->width, area.width());
    const int height = std::min(picture->height, area.height());
    const int left = area.x() + (area.width() - width) / 2;
    const int top = area.y() + (area.height() - height) / 2;
    // A smaller picture leaves a border, which would otherwise still show the edges of the larger
    // one before it.
    if (width < area.width() || height < area.height())
    {
        QPainter painter(&m_image);
        painter.fillRect(area, QColor::fromRgb(kNoPicture));
    }
    for (int y = 0; y < height; ++y)
    {
        // Format_RGB32 has four bytes to a pixel, the size of QRgb, so a row can be written as an
        // array without a painter call for each pixel.
        auto* row = reinterpret_cast<QRgb*>(m_image.scanLine(top + y)) + left;
        // Source rows are as long as the picture is wide, not as the part drawn: in a picture 90
        // wide, row 2 starts at pixel 180.
        const std::uint16_t* from = picture->pixels.data() + static_cast<std::size_t>(y) * picture->width;
        for (int x = 0; x < width; ++x)
            row[x] = Rgb565ToRgb32(from[x]);
    }
    // Recorded only once the pixels are in the image; until then Compose goes on seeing a new
    // picture for this slot.
    drawn.published = picture->published;
}

// Brings the image up to date and returns how many tiles were redrawn, 0 when nothing changed. The
// area is read while the phones go on writing to it, so what one pass misses the next one picks
// up.
int CMosaic::Compose(const CResultsArea& area, const std::vector<HostInfo>& hosts)
{
    const int phones = area.GetSlotCount();
    if (phones != m_nPhones || m_image.isNull() || m_bSteps != area.HasScriptRegions())
        Layout(phones, m_nPictureWidth, m_nPictureHeight, area.HasScriptRegions());
    int redrawn = 0;
    for (int slot = 0; slot < phones; ++slot)
    {
        const std::uint32_t stateValue = area.Slot(slot).state.load(std::memory_order_relaxed);
        // A number outside the known states is shown as starting, so it is not cast to a state
        // that does not exist.
        PhoneState state =
            stateValue < kStateCount ? static_cast<PhoneState>(stateValue) : PhoneState::Starting;
        if (static_cast<std::size_t>(slot) < hosts.size() && hosts[static_cast<std::size_t>(slot)].exited)
            state = PhoneState::Failed; // its host is gone, whatever the phone last said
        // An area without pictures still shows every phone's state.
        const ThumbnailRegion* region = area.HasThumbnails() ? &area.Thumbnail(slot) : nullptr;
        Tile& drawn = m_tiles[static_cast<std::size_t>(slot)];
        const bool newPicture =
            region && region->published.load(std::memory_order_relaxed) != drawn.published;
        const ScriptSlot* script = area.Script(slot);
        const int stepPlusOne = script ? CurrentStepPlusOne(*script) : 0;
        const bool newStep = script && stepPlusOne != drawn.stepPlusOne;
        // The usual way out for a quiet phone: a few loads and comparisons, no drawing.
        if (!newPicture && !newStep && drawn.state == static_cast<int>(state))
            continue;
        // A read that fails gives no picture this time. The tile's published number then stays
        // behind, and the next Compose tries again.
        const bool read = newPicture && ReadThumbnail(*region, m_scratch);
        if (read && (m_scratch.width > m_nPictureWidth || m_scratch.height > m_nPictureHeight))
        {
            // A larger screen than the tiles were made for: lay out again and draw everything anew.
            Layout(phones, std::max(m_scratch.width, m_nPictureWidth),
                   std::max(m_scratch.height, m_nPictureHeight), m_bSteps);
            // Layout has replaced the tiles, so `drawn` refers to nothing any more and this pass
            // cannot go on. The size only ever grows here, so the new pass does not lay out again
            // for the same picture.
            return Compose(area, hosts);
        }
        std::string step;
        if (newStep)
        {
            // The value is one above the step's index, with 0 for no step: 3 names step 2, and 0
            // gives an empty name that clears the strip.
            step = stepPlusOne > 0 ? StepName(*script, stepPlusOne - 1) : std::string();
            drawn.stepPlusOne = stepPlusOne;
        }
        DrawTile(slot, state, read ? &m_scratch : nullptr, newStep ? &step : nullptr);
        ++redrawn;
    }
    return redrawn;
}

// Gives an empty array before the first layout; callers take that as having no picture.
QByteArray CMosaic::ToPng() const
{
    QByteArray bytes;
    if (m_image.isNull())
        return bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    m_image.save(&buffer, "PNG", kPngQuality);
    return bytes;
}

// Meant to be called often: between two due times it costs one look at the clock.
void CMosaicFile::Tick(const CResultsArea& area, const std::vector<HostInfo>& hosts)
{
    if (MonotonicNs() >= m_nNextWriteNs)
        WriteNow(area, hosts);
}

bool CMosaicFile::WriteNow(const CResultsArea& area, const std::vector<HostInfo>& hosts)
{
    const std::int64_t began = MonotonicNs();
    m_mosaic.Compose(area, hosts);
    QByteArray png = m_mosaic.ToPng();
    // Written beside the file and renamed over it: a viewer never sees half a picture, and a picture
    // that cannot be written whole leaves the one before.
    std::string error =
        png.isEmpty()
            ? m_strPath + ": cannot write (making the picture): no PNG encoder"
            : WriteFileAtomically(m_strPath, {png.constData(), static_cast<std::size_t>(png.size())});
    const std::int64_t took = MonotonicNs() - began;
    // Timed from the end of the writing, and set before the outcome is looked at, so a failing
    // write is not repeated on every Tick.
    m_nNextWriteNs = MonotonicNs() + std::max(kPeriodNs, kCostShare * took);
    // Said once while it lasts, not every few seconds.
    if (!error.empty() && error != m_strError)
        LogLine("mosaic: %s", error.c_str());
    // Stored after the comparison above. A success stores an empty text, so the same error is
    // logged again if it comes back later.
    m_strError = std::move(error);
    if (!m_strError.empty())
        return false;
    // Replaced only after a successful write, so it matches what the file holds.
    m_lastPng = std::move(png);
    return true;
}

// Signals the phone's host process. False when the slot, its host or the process cannot be
// confirmed; true says that the signal was sent, not that a window came up.
bool BringPhoneForward(const CResultsArea& area, const std::vector<HostInfo>& hosts,
                       std::string_view imageName, int slot)
{
    if (slot < 0 || slot >= area.GetSlotCount() || static_cast<std::size_t>(slot) >= hosts.size())
        return false;
    const HostInfo& host = hosts[static_cast<std::size_t>(slot)];
    const pid_t pid = area.Slot(slot).pid.load(std::memory_order_acquire);
    // kill() takes 0 and negative numbers as process groups, so those have to be stopped here. The
    // area and the host list must also name the same process.
    if (pid <= 0 || host.exited || host.pid != pid)
        return false;
    // Still a host of this user by its image name: a pid freed by Close All may serve another process.
    const std::optional<std::vector<pid_t>> running = platform::FindProcessesByImageName(imageName);
    // A lookup that failed counts as not found: without the confirmation no signal is sent.
    if (!running || std::find(running->begin(), running->end(), pid) == running->end())
        return false;
    return ::kill(pid, kBringForwardSignal) == 0;
}

} // namespace Tester
