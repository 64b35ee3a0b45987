/*
 * Collects keys, clicks and settled screens as one list of events in the order they arrive, and
 * turns that list into a Lua script with reference pictures. Each screen is compared with the one
 * before it: if an action came between, the change is kept as a capture to wait for, and if not,
 * its rows may be marked as changing by themselves. Finish applies those marks to all captures at
 * once, so rows learnt late in a session are left out of earlier pictures too. Write then stores
 * the result on disk.
 */
#include "common/script/ScriptRecorder.h"

#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ORVA::Script
{
namespace
{
using Spans = std::vector<std::pair<int, int>>;

// First greater than last marks a row without a change, which is what Changed() tests.
constexpr std::pair<int, int> kNoSpan{1, 0};

// Per row, the first and last column where the two screens' colours differ.
Spans ChangedSpans(const QImage& before, const QImage& after)
{
    Spans spans(static_cast<std::size_t>(after.height()), kNoSpan);
    // Screens of different sizes have no pixels to pair up, so each row then counts as changed
    // over its full width.
    const bool comparable = before.size() == after.size();
    for (int y = 0; y < after.height(); ++y)
    {
        if (!comparable)
        {
            spans[static_cast<std::size_t>(y)] = {0, after.width() - 1};
            continue;
        }
        // Reading the lines as QRgb needs 32-bit pixels in both images; Screen() converts to RGB32
        // before it calls this.
        const auto* a = reinterpret_cast<const QRgb*>(before.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(after.constScanLine(y));
        int first = -1;
        int last = -1;
        for (int x = 0; x < after.width(); ++x)
        {
            if (((a[x] ^ b[x]) & 0xFFFFFFu) == 0)
                continue;
            if (first < 0)
                first = x;
            last = x;
        }
        if (first >= 0)
            spans[static_cast<std::size_t>(y)] = {first, last};
    }
    return spans;
}

bool Changed(const std::pair<int, int>& span)
{
    return span.first <= span.second;
}

// The rectangle of the capture a replay waits for: of the runs of rows between the rows that change
// by themselves, the one where the most changed; within it, the box round what changed. Empty when
// nothing but those rows changed.
QRect RegionOf(const Spans& changed, const std::vector<bool>& volatileRows)
{
    QRect best;
    long bestPixels = 0;
    QRect band;
    long bandPixels = 0;
    const auto closeBand = [&]
    {
        // Bands are ranked by the sum of their changed spans, not by the area of their box, and on
        // a tie the upper one stays. Two rows of 10 pixels above a clock (20) lose to ten rows of
        // 50 below it (500).
        if (bandPixels > bestPixels)
        {
            best = band;
            bestPixels = bandPixels;
        }
        band = QRect();
        bandPixels = 0;
    };
    for (std::size_t y = 0; y < changed.size(); ++y)
    {
        // A volatile row ends the band, so the box never reaches across it. A row that merely did
        // not change does not end it.
        if (y < volatileRows.size() && volatileRows[y])
        {
            closeBand();
            continue;
        }
        if (!Changed(changed[y]))
            continue;
        const QRect row(changed[y].first, static_cast<int>(y), changed[y].second - changed[y].first + 1, 1);
        band = band.isNull() ? row : band.united(row);
        bandPixels += row.width();
    }
    // A band that runs to the bottom of the screen has no volatile row after it to close it.
    closeBand();
    return best;
}

std::string LuaQuoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out.append(1, '\\').append(1, c);
        else if (byte < 0x20 || byte == 0x7F)
        {
            char escaped[8];
            // Three digits keep a digit that follows out of the escape: a line feed and then "5"
            // gives \0105, which Lua reads as \010 and 5.
            std::snprintf(escaped, sizeof escaped, "\\%03u", byte);
            out += escaped;
        }
        else
            out += c;
    }
    return out + "\"";
}

std::string ThinkLine(double seconds)
{
    const double rounded =
        std::round(seconds / CScriptRecorder::kThinkResolution) * CScriptRecorder::kThinkResolution;
    // True when the time rounded to zero or is negative: 0.04 s gives no line, 0.06 s gives
    // think(0.1).
    if (rounded < CScriptRecorder::kThinkResolution / 2)
        return {};
    char line[400];
    std::snprintf(line, sizeof line, "    think(%.1f)\n", rounded);
    return line;
}

std::string PictureName(const std::string& base, int number)
{
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%03d.png", number);
    return base + suffix;
}
} // namespace

CScriptRecorder::CScriptRecorder(std::string pictureBase) : m_strPictureBase(std::move(pictureBase)) {}

void CScriptRecorder::Key(std::string_view name, bool down, double seconds)
{
    Event event;
    event.kind = down ? Event::Kind::KeyDown : Event::Kind::KeyUp;
    event.key = std::string(name);
    event.seconds = seconds;
    m_events.push_back(std::move(event));
    // Makes the next screen count as the result of this action instead of a change the phone made
    // by itself.
    m_bActedSinceScreen = true;
    m_dLastAction = seconds;
}

void CScriptRecorder::Click(int x, int y, double seconds)
{
    Event event;
    event.kind = Event::Kind::Click;
    event.x = x;
    event.y = y;
    event.seconds = seconds;
    m_events.push_back(std::move(event));
    m_bActedSinceScreen = true;
    m_dLastAction = seconds;
}

void CScriptRecorder::Screen(const QImage& screen, double seconds)
{
    const QImage now = screen.convertToFormat(QImage::Format_RGB32);
    if (now.isNull())
        return;
    // Only ever grows, so marks already learnt are kept when the screen's height changes.
    if (m_volatileRows.size() < static_cast<std::size_t>(now.height()))
        m_volatileRows.resize(static_cast<std::size_t>(now.height()), false);
    if (m_lastScreen.isNull())
    {
        // Where the session starts: all of it is what a replay waits for first.
        m_captures.push_back(
            {now, QPoint(0, 0), Spans(static_cast<std::size_t>(now.height()), {0, now.width() - 1}), 0});
        Event event;
        event.kind = Event::Kind::Screen;
        event.seconds = seconds;
        event.capture = 0;
        m_events.push_back(event);
        m_lastScreen = now;
        m_bActedSinceScreen = false;
        return;
    }
    const Spans changed = ChangedSpans(m_lastScreen, now);
    // Replaced on each path below, so a change is measured against the screen just before it and
    // not against the last one captured.
    m_lastScreen = now;
    if (!m_bActedSinceScreen)
    {
        // A change nobody asked for: before the first action the session starts at it.
        if (m_events.size() == 1)
            m_captures.front().part = now;
        int top = -1;
        int bottom = -1;
        for (std::size_t y = 0; y < changed.size(); ++y)
            if (Changed(changed[y]))
            {
                top = top < 0 ? static_cast<int>(y) : top;
                bottom = static_cast<int>(y);
            }
        // Measured from the first changed row to the last, unchanged rows between them included.
        // On a screen 320 rows high, a change of up to 80 rows is learnt as volatile and a taller
        // one is ignored.
        if (top < 0 || bottom - top + 1 > kVolatileShareMax * now.height())
            return;
        // Changed rows 4 to 15 mark rows 2 to 17; the limits keep the margin on the screen. A mark
        // is never taken back.
        for (int y = std::max(0, top - kVolatileMargin);
             y <= std::min(now.height() - 1, bottom + kVolatileMargin); ++y)
            m_volatileRows[static_cast<std::size_t>(y)] = true;
        return;
    }
    m_bActedSinceScreen = false;
    Event event;
    event.kind = Event::Kind::Screen;
    event.seconds = seconds;
    // Holds up to kMaxPictures + 1 captures, one more than a script may name, since Finish may
    // drop some. Later screens are still listed as events, with capture left at -1.
    if (m_captures.size() <= static_cast<std::size_t>(kMaxPictures))
    {
        QRect box;
        for (std::size_t y = 0; y < changed.size(); ++y)
            if (Changed(changed[y]))
                box = box.united(QRect(changed[y].first, static_cast<int>(y),
                                       changed[y].second - changed[y].first + 1, 1));
        if (box.isEmpty())
            return; // the same picture again: nothing to wait for
        event.capture = static_cast<int>(m_captures.size());
        // The row spans are kept beside the cropped picture because Finish can choose the region
        // only once the volatile rows are known. The delay is held at 0 or above, in case the
        // screen's time lies before the last action's.
        m_captures.push_back({now.copy(box), box.topLeft(), changed, std::max(0.0, seconds - m_dLastAction)});
    }
    m_events.push_back(event);
}

CScriptRecorder::Result CScriptRecorder::Finish() const
{
    Result result;
    std::string body;
    std::string pictures;
    bool overflowNoted = false;
    // Starting at the first event's time means the script does not open with a think().
    double reference = m_events.empty() ? 0.0 : m_events.front().seconds; // what the next think counts from
    for (std::size_t i = 0; i < m_events.size(); ++i)
    {
        const Event& event = m_events[i];
        switch (event.kind)
        {
        case Event::Kind::KeyDown:
        case Event::Kind::KeyUp:
        {
            body += ThinkLine(event.seconds - reference);
            reference = event.seconds;
            // Only a release that directly follows its press makes a single key(). If a screen or
            // another key came between, the two are written as key_down() and key_up(), so that
            // the order is kept.
            const bool pressAndRelease = event.kind == Event::Kind::KeyDown && i + 1 < m_events.size() &&
                                         m_events[i + 1].kind == Event::Kind::KeyUp &&
                                         m_events[i + 1].key == event.key;
            if (pressAndRelease)
            {
                body += "    key(" + LuaQuoted(event.key) + ")\n";
                // Steps over the release and counts the next pause from it: pressed at 2.0,
                // released at 2.1 and the next key at 3.1 gives think(1.0).
                reference = m_events[++i].seconds;
            }
            else
                body += std::string(event.kind == Event::Kind::KeyDown ? "    key_down(" : "    key_up(") +
                        LuaQuoted(event.key) + ")\n";
            break;
        }
        case Event::Kind::Click:
            body += ThinkLine(event.seconds - reference);
            reference = event.seconds;
            body += "    click(" + std::to_string(event.x) + ", " + std::to_string(event.y) + ")\n";
            break;
        case Event::Kind::Screen:
        {
            const QRect region =
                event.capture < 0
                    ? QRect()
                    : RegionOf(m_captures[static_cast<std::size_t>(event.capture)].changed, m_volatileRows);
            // The reference time is left as it was, so the time that passed goes into the next
            // think().
            if (event.capture >= 0 && region.isEmpty())
                break; // only what changes by itself changed: nothing to wait for
            if (event.capture < 0 || static_cast<int>(result.pictures.size()) >= kMaxPictures)
            {
                if (!overflowNoted)
                    body += "    -- more than " + std::to_string(kMaxPictures) +
                            " screens: the rest are not waited for\n";
                overflowNoted = true;
                break;
            }
            const Capture& capture = m_captures[static_cast<std::size_t>(event.capture)];
            // Numbered by the pictures written so far, so captures that were dropped leave no gap.
            const int number = static_cast<int>(result.pictures.size()) + 1;
            // The region is in screen coordinates but the kept part starts at its origin: region
            // (30, 60) with origin (20, 40) is cut from (10, 20) of the part.
            Picture picture{PictureName(m_strPictureBase, number),
                            capture.part.copy(region.translated(-capture.origin))};
            pictures += "screen[" + std::to_string(number) + "] = image(" + LuaQuoted(picture.name) + ")\n";
            std::string options = "x = " + std::to_string(region.x()) + ", y = " + std::to_string(region.y());
            // A replay gets three times as long as the recorded screen took: 5 s gives timeout =
            // 15, while 2 s gives 6, which is under kWaitSeconds, and so no option.
            if (capture.afterAction * 3 > kWaitSeconds)
                options += ", timeout = " +
                           std::to_string(static_cast<long long>(std::ceil(capture.afterAction * 3)));
            body += "    wait_screen(screen[" + std::to_string(number) + "], {" + options + "})\n";
            result.pictures.push_back(std::move(picture));
            // The wait_screen() already covers the time up to this screen, so the next think()
            // counts from here and does not add it again.
            reference = event.seconds;
            break;
        }
        }
    }
    // The image() lines stand outside iteration(), so they run once when the script is loaded and
    // not in each iteration.
    result.script = "-- A session recorded by orva --record: a person's keys and clicks, the time they took\n"
                    "-- between them, and each screen they waited for (the part of it that changed) as a\n"
                    "-- picture beside this file. Replay it on many phones with\n"
                    "--   ORVATest --headless --script THIS_FILE.lua --copies N\n"
                    "-- Each iteration starts from the screen the session started at.\n"
                    "local screen = {}\n" +
                    pictures + "\nfunction iteration()\n" + body + "end\n";
    return result;
}

bool CScriptRecorder::Write(const std::string& scriptPath, const Result& result, std::string& error)
{
    const std::size_t slash = scriptPath.rfind('/');
    // Keeps the slash, so that a picture's name can be appended directly. Without a slash the
    // pictures go to the current directory, as the script does.
    const std::string directory =
        slash == std::string::npos ? std::string() : scriptPath.substr(0, slash + 1);
    for (const Picture& picture : result.pictures)
    {
        const std::string path = directory + picture.name;
        QSaveFile file(QString::fromStdString(path));
        // Until commit() succeeds the old file stays as it was. A failure stops the loop, but
        // pictures committed before it remain replaced.
        if (!file.open(QIODevice::WriteOnly) || !picture.image.save(&file, "PNG") || !file.commit())
        {
            error = path + ": cannot be written (" + file.errorString().toStdString() + ")";
            return false;
        }
    }
    QSaveFile file(QString::fromStdString(scriptPath));
    const qint64 size = static_cast<qint64>(result.script.size());
    if (!file.open(QIODevice::WriteOnly) || file.write(result.script.data(), size) != size || !file.commit())
    {
        error = scriptPath + ": cannot be written (" + file.errorString().toStdString() + ")";
        return false;
    }
    return true;
}

std::string CScriptRecorder::PictureBaseFor(const std::string& scriptPath)
{
    const std::size_t slash = scriptPath.rfind('/');
    std::string name = slash == std::string::npos ? scriptPath : scriptPath.substr(slash + 1);
    // A file called just ".lua" keeps its name, since cutting it would leave the base empty.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0)
        name.resize(name.size() - 4);
    return name;
}
} // namespace ORVA::Script
