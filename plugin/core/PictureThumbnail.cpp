/*
 * Hands the shown bitmap's pixels to a thumbnail writer and runs a one-shot timer for pictures it
 * holds back. Both entry points go through Read, whose callback passes the bits on and brings back
 * the time until the next publication is due. StartTimer turns that time into a timeout, and the
 * timeout asks the writer to publish and may start the timer again.
 */
#include "plugin/core/PictureThumbnail.h"

#include "common/results/PhoneRecorder.h"

namespace ORVA
{
CPictureThumbnail::CPictureThumbnail() : m_writer(Results::CPhoneRecorder::Get().Thumbnail())
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout,
                     [this] { StartTimer(m_writer.PublishDue(Results::MonotonicNs())); });
}

template <class Tell> void CPictureThumbnail::Read(HBITMAP shown, Tell&& tell)
{
    struct Reading
    {
        Tell& tell;
        // Stays 0 if the callback is not run, and then no timer is started.
        std::int64_t dueInNs = 0;
    } reading{tell};
    ReadBitmapBitsInPlace(
        shown,
        [](void* context, const BITMAP& description, const BYTE* bits)
        {
            auto& r = *static_cast<Reading*>(context);
            const Results::PictureView picture{bits, description.bmWidth, description.bmHeight,
                                               description.bmWidthBytes, description.bmBitsPixel};
            r.dueInNs = r.tell(picture, Results::MonotonicNs());
        },
        &reading);
    StartTimer(reading.dueInNs);
}

void CPictureThumbnail::PictureShown(HBITMAP shown)
{
    Read(shown, [this](const Results::PictureView& picture, std::int64_t now)
         { return m_writer.PictureShown(picture, now); });
}

void CPictureThumbnail::PictureChanged(HBITMAP shown, std::span<const FrameArea> changed)
{
    m_areas.clear();
    for (const FrameArea& area : changed)
        m_areas.push_back({area.x, area.y, area.width, area.height});
    Read(shown, [this](const Results::PictureView& picture, std::int64_t now)
         { return m_writer.PictureChanged(picture, m_areas, now); });
}

void CPictureThumbnail::StartTimer(std::int64_t dueInNs)
{
    // A running timer keeps its deadline, so a stream of new pictures cannot push publication
    // back. Nanoseconds are rounded up to whole milliseconds, so it does not fire early: 1500000
    // ns gives 2 ms.
    if (dueInNs > 0 && !m_timer.isActive())
        m_timer.start(static_cast<int>((dueInNs + 999999) / 1000000));
}
} // namespace ORVA
