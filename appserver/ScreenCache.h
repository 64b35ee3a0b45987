#pragma once
// Rendered application screens, shared by every phone that shows the same application on the same
// screen size in the same view (the same list line highlighted, or the same line's own screen); a frame is
// drawn again when its clock has moved on (a second, or one of the steps a second is cut into), unless the
// screens are held still. The encoded updates of a frame are kept with it, so phones in step share them too.
// Used on the io thread only.
#include "appserver/AppCatalog.h"
#include "appserver/Connection.h"
#include "appserver/Navigation.h"
#include "appserver/ScreenModel.h"

#include <QImage>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace AppServer
{
// List lines on one page; a longer list shows the page of its highlighted line.
inline constexpr int kMenuLines = 6;

class CScreenFrame
{
public:
    QImage m_image;              // Format_RGB32, the model's screen size
    std::int64_t m_nTick = 0;    // the clock step it shows
    std::uint64_t m_nSerial = 0; // unique per drawing, for the encoded-update keys
    // Encoded updates by a key the session builds; bounded, cleared when full.
    mutable std::map<std::string, SharedBytes> m_encoded;
};

// Where the list lines and the bottom bar are, for drawing and for pointer hits. The bottom bar of a
// line's own screen holds the soft keys Dial and Back, each nSoftKeyWidth wide from the left, and the
// clock at the right.
struct MENU_GEOMETRY
{
    int nTop;
    int nLineHeight;
    int nClockTop;
    int nSoftKeyWidth;
};
MENU_GEOMETRY MenuGeometry(const SCREEN_MODEL& model);

class CScreenCache
{
public:
    // The clock moves on ticksPerSecond times a second (1 to 60).
    explicit CScreenCache(const CAppCatalog& catalog, int ticksPerSecond = 1)
        : m_catalog(catalog), m_nTicksPerSecond(ticksPerSecond)
    {
    }

    std::shared_ptr<const CScreenFrame> Get(const APP_ENTRY& app, const SCREEN_MODEL& model,
                                            SCREEN_VIEW view);
    // Draws a screen; hh:mm:ss is the local time of second (seconds since the epoch), followed by
    // .NN, the step within the second, when the second is cut into steps.
    static QImage Render(const APP_ENTRY& app, const SCREEN_MODEL& model, SCREEN_VIEW view,
                         std::int64_t second, int step = 0, int stepsPerSecond = 1);
    // Held still, a screen already drawn is not drawn again, so phones get no more changes.
    void HoldStill(bool still) { m_bStill = still; }
    bool IsHeldStill() const { return m_bStill; }

private:
    const CAppCatalog& m_catalog;
    std::map<std::string, std::shared_ptr<const CScreenFrame>> m_frames;
    std::uint64_t m_nNextSerial = 1;
    int m_nTicksPerSecond;
    bool m_bStill = false;
};
} // namespace AppServer
