#pragma once
// CPictureThumbnail: puts the picture the session window shows into the phone's thumbnail region of
// the results area, for the tester's mosaic, at most twice a second; a change that comes sooner is
// published by a timer when it is due, so the region always ends up holding the last picture.
//
// UI thread only (where pictures are set). The cost per picture is one half-size scaling.
#include "common/results/Thumbnail.h"
#include "platform/Bitmap.h"
#include "plugin/rfb/RFBRectangle.h"

#include <QTimer>

#include <span>
#include <vector>

namespace ORVA
{
class CPictureThumbnail
{
public:
    CPictureThumbnail();
    // The bitmap just handed to the session window (still live: read in place, not copied).
    void PictureShown(HBITMAP shown);
    // The bitmap shown before, changed in place within `changed`: only that part is scaled again.
    void PictureChanged(HBITMAP shown, std::span<const FrameArea> changed);

private:
    // Reads the bitmap in place and gives it to `tell`, which returns the time until a kept picture
    // is due.
    template <class Tell> void Read(HBITMAP shown, Tell&& tell);
    void StartTimer(std::int64_t dueInNs);

    Results::CThumbnailWriter m_writer;
    std::vector<Results::PictureArea> m_areas; // PictureChanged's, kept for its capacity
    QTimer m_timer;
};
} // namespace ORVA
