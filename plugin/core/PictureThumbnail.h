#pragma once
// CPictureThumbnail: puts the picture the session window shows into the phone's thumbnail region of
// the results area, for the tester's mosaic, at most twice a second; a change that comes sooner is
// published by a timer when it is due, so the region always ends up holding the last picture.
//
// UI thread only (where pictures are set). The cost per picture is one half-size scaling.
#include "common/results/Thumbnail.h"
#include "platform/Bitmap.h"

#include <QTimer>

namespace ORVA
{
class CPictureThumbnail
{
public:
    CPictureThumbnail();
    // The bitmap just handed to the session window (still live: read in place, not copied).
    void PictureShown(HBITMAP shown);

private:
    void StartTimer(std::int64_t dueInNs);

    Results::CThumbnailWriter m_writer;
    QTimer m_timer;
};
} // namespace ORVA
