#pragma once
// One application of the phone's list, and the reader of the APPCONFIG body that lists them: records
// of seven "$"-ended fields (identifier, name, text 3, text 4, flag 5, flag 6, icon size) each followed
// by that many icon bytes.
//
// Threads: entries are made on the connection manager's worker and read on the UI thread; an entry
// never changes after construction.
#include "platform/Types.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ORVA
{
// A chooser icon is shown at 28 x 28: an icon whose header declares more than this on either side is
// not decoded (the application stays, without an image).
inline constexpr int kMaxIconSide = 256;
// Applications kept from one list; records beyond it are dropped.
inline constexpr std::size_t kMaxApplications = 1000;
// Decoded icon bytes (32 bits per pixel) one list may hold together; later icons are not decoded.
inline constexpr std::uint64_t kMaxListIconBytes = 32ull * 1024 * 1024;

// The width and height an image file's header declares, read without decoding the pixels; an
// invalid size when the header cannot be read.
QSize ReadIconSize(std::span<const BYTE> icon);

class CAppData
{
public:
    // The icon bytes are decoded with QImage (any format it reads); undecodable bytes, and an image
    // whose header does not declare a size within kMaxIconSide on both sides, give no image.
    CAppData(std::string id, QString name, QString text3, QString text4, bool flag5, bool flag6,
             std::span<const BYTE> icon);
    virtual ~CAppData() = default;

    const std::string& GetId() const { return m_strId; }
    const QString& GetName() const { return m_strName; }
    const QString& GetText3() const { return m_strText3; }
    const QString& GetText4() const { return m_strText4; }
    bool GetFlag5() const { return m_bFlag5; }
    bool GetFlag6() const { return m_bFlag6; }
    const QImage& GetImage() const { return m_image; }
    // Always empty: icons are drawn without transparency.
    const QImage& GetMask() const { return m_mask; }

private:
    std::string m_strId;
    QString m_strName;
    QString m_strText3;
    QString m_strText4;
    bool m_bFlag5;
    bool m_bFlag6;
    QImage m_image;
    QImage m_mask;
};

using AppDataPtr = std::shared_ptr<const CAppData>;

// Reads the records of an APPCONFIG body in order, handing each complete one to `append`. Parsing
// stops, keeping what came before, at a missing "$", a negative icon size, or an icon running past the
// end of the body. Records beyond kMaxApplications are dropped, icons over kMaxIconSide or beyond
// kMaxListIconBytes are not decoded; each kind of drop logs one line per list. Returns the number of
// records handed to `append`.
std::size_t ParseApplicationRecords(std::span<const BYTE> body,
                                    const std::function<void(AppDataPtr)>& append);
} // namespace ORVA
