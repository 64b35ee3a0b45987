#pragma once
// One application of the phone's list, and the reader of the APPCONFIG body that lists them: records
// of seven "$"-ended fields (identifier, name, text 3, text 4, flag 5, flag 6, icon size) each followed
// by that many icon bytes.
//
// Threads: entries are made on the connection manager's worker and read on the UI thread; an entry
// never changes after construction.
#include "platform/Types.h"

#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ORVA
{
class CAppData
{
public:
    // The icon bytes are decoded with QImage (any format it reads); undecodable bytes give no image.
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
// end of the body. Returns the number of records read.
std::size_t ParseApplicationRecords(std::span<const BYTE> body,
                                    const std::function<void(AppDataPtr)>& append);
} // namespace ORVA
