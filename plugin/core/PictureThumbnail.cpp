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

void CPictureThumbnail::PictureShown(HBITMAP shown)
{
    struct Reading
    {
        Results::CThumbnailWriter& writer;
        std::int64_t dueInNs = 0;
    } reading{m_writer};
    ReadBitmapBitsInPlace(
        shown,
        [](void* context, const BITMAP& description, const BYTE* bits)
        {
            auto& r = *static_cast<Reading*>(context);
            const Results::PictureView picture{bits, description.bmWidth, description.bmHeight,
                                               description.bmWidthBytes, description.bmBitsPixel};
            r.dueInNs = r.writer.PictureShown(picture, Results::MonotonicNs());
        },
        &reading);
    StartTimer(reading.dueInNs);
}

void CPictureThumbnail::StartTimer(std::int64_t dueInNs)
{
    if (dueInNs > 0 && !m_timer.isActive())
        m_timer.start(static_cast<int>((dueInNs + 999999) / 1000000));
}
} // namespace ORVA
