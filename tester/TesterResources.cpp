#include "tester/TesterResources.h"

#include <QFile>
#include <QImage>
#include <QStringList>

#include <vector>

// The resources are compiled into the tester's static library; registering them here pulls them into
// every program that uses these functions.
static void InitTesterResources()
{
    static const bool registered = []
    {
        Q_INIT_RESOURCE(tester);
        return true;
    }();
    (void)registered;
}

namespace Tester
{

QString LoadTesterString(int id)
{
    InitTesterResources();
    QFile file(QStringLiteral(":/tester/strings"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // One entry a line: the identifier, a tab, the text (which may itself hold a tab).
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    const QString prefix = QString::number(id) + QLatin1Char('\t');
    for (const QString& line : lines)
    {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return {};
}

std::optional<DialogTemplate> LoadTesterDialogTemplate(int id)
{
    InitTesterResources();
    const QString path = QStringLiteral(":/tester/dialogs/%1").arg(id);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ParseDialogTemplate(file.readAll(), path.toStdString(), static_cast<UINT>(id));
}

QIcon LoadTesterIcon(int id)
{
    InitTesterResources();
    const QString path = QStringLiteral(":/tester/icon/%1").arg(id);
    if (!QFile::exists(path))
        return {};
    return QIcon(path);
}

HBITMAP LoadTesterBitmap(int id)
{
    InitTesterResources();
    QImage image(QStringLiteral(":/tester/bitmap/%1").arg(id));
    if (image.isNull())
        return nullptr;
    // GDI's 32-bit layout is B G R X, which is ARGB32 in little-endian memory.
    image = image.convertToFormat(QImage::Format_ARGB32);
    const int width = image.width();
    const int height = image.height();
    std::vector<uchar> bits(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
    {
        const uchar* row = image.constScanLine(y);
        uchar* out = bits.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x)
        {
            const QRgb pixel = reinterpret_cast<const QRgb*>(row)[x];
            out[x * 4 + 0] = static_cast<uchar>(qBlue(pixel));
            out[x * 4 + 1] = static_cast<uchar>(qGreen(pixel));
            out[x * 4 + 2] = static_cast<uchar>(qRed(pixel));
            out[x * 4 + 3] = static_cast<uchar>(qAlpha(pixel));
        }
    }
    return CreateBitmap(width, height, 1, 32, bits.data());
}

} // namespace Tester
