#pragma once
// CMosaic: every phone's screen at a glance. One tile a phone, in launch order, row by row: a strip
// with the phone's index and state above its latest thumbnail (from the results area), framed in
// the colour of its state now; in a run with a user script, the step the phone's user is in is
// written in a strip under the picture. A host that ended by itself is framed as failed.
//
// Composing is incremental: a tile is redrawn only when its phone published a new picture or
// changed state, so a run of thousands of phones costs about one small copy per new picture.
// No window: the Mosaic window shows the image, the headless run writes it as PNG.
// Not thread-safe: one owner composes it (the UI thread, or the headless run's main thread).
#include "common/results/ResultsArea.h"
#include "common/results/RunSummary.h"
#include "common/results/Thumbnail.h"

#include <QByteArray>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tester
{

class CMosaic
{
public:
    static constexpr int kFrame = 3;      // the state's frame around the picture
    static constexpr int kLabel = 14;     // the index strip above it
    static constexpr int kStepLabel = 13; // the current step's strip under it (a run with a script)
    static constexpr int kGap = 2;        // between tiles
    // Before any phone has a picture, tiles are sized for the usual half screen (240 x 255).
    static constexpr int kDefaultPictureWidth = 120;
    static constexpr int kDefaultPictureHeight = 128;

    // Reads every phone of `area` and redraws the tiles that changed; `hosts` says which hosts ended
    // by themselves. Returns how many tiles were redrawn.
    int Compose(const Results::CResultsArea& area, const std::vector<Results::HostInfo>& hosts);
    const QImage& Image() const { return m_image; }
    int PhoneCount() const { return m_nPhones; }

    // Where phone `slot` (0-based) lies in the image: its whole tile, and its picture inside it.
    QRect TileRect(int slot) const;
    QRect PictureRect(int slot) const;
    // The phone (0-based slot) whose tile holds `point`; -1 for none.
    int SlotAt(QPoint point) const;

    static QRgb FrameColour(Results::PhoneState state);
    // The image as PNG file bytes; empty when there is no image yet.
    QByteArray ToPng() const;

private:
    struct Tile
    {
        std::uint32_t published = 0; // the picture drawn; 0: none
        int state = -1;              // the state drawn (PhoneState, or -1: never drawn)
        int stepPlusOne = -1;        // the step drawn (0: none, -1: never drawn)
    };
    void Layout(int phones, int pictureWidth, int pictureHeight, bool steps);
    int CellHeight() const;
    // `step`: the step's name, when the tile shows steps and it changed (else nullptr).
    void DrawTile(int slot, Results::PhoneState state, const Results::Thumbnail* picture,
                  const std::string* step);

    QImage m_image;
    std::vector<Tile> m_tiles;
    Results::Thumbnail m_scratch; // reused, so composing allocates nothing once it runs
    int m_nPhones = 0;
    int m_nColumns = 1;
    int m_nPictureWidth = kDefaultPictureWidth;
    int m_nPictureHeight = kDefaultPictureHeight;
    bool m_bSteps = false;                // the tiles have a step strip
    std::vector<std::string> m_stepNames; // the step each tile shows, with a step strip
};

// The mosaic of a headless run as a PNG file: rewritten every few seconds while the run lasts (less
// often when the image is so large that writing it would cost more than a twentieth of the time
// between writes, so that with composing the mosaic stays within a tenth of a core) and once at the end.
class CMosaicFile
{
public:
    static constexpr std::int64_t kPeriodNs = 5'000'000'000;
    static constexpr std::int64_t kCostShare = 20; // writes at least this many times their cost apart

    explicit CMosaicFile(std::string path) : m_strPath(std::move(path)) {}
    // Composes; writes when a write is due. Call it as often as convenient.
    void Tick(const Results::CResultsArea& area, const std::vector<Results::HostInfo>& hosts);
    // Composes and writes now (the end of the run); false with a log line when it could not write,
    // the older picture kept.
    bool WriteNow(const Results::CResultsArea& area, const std::vector<Results::HostInfo>& hosts);
    const std::string& Path() const { return m_strPath; }
    // Why the last write failed, naming the file; empty when it was written.
    const std::string& Error() const { return m_strError; }
    // The PNG bytes written last, for the HTML report (CHtmlReport::SetMosaicPng).
    const QByteArray& LastPng() const { return m_lastPng; }

private:
    CMosaic m_mosaic;
    std::string m_strPath;
    QByteArray m_lastPng;
    std::string m_strError;
    std::int64_t m_nNextWriteNs = 0;
};

// Asks the host of phone `slot` to bring its windows (its own and the phone's session window)
// forward: signal kBringForwardSignal to the pid the slot records, only when that pid is one of this
// run's hosts and still runs under the hosts' `imageName`. False when there is no such host.
bool BringPhoneForward(const Results::CResultsArea& area, const std::vector<Results::HostInfo>& hosts,
                       std::string_view imageName, int slot);

} // namespace Tester
