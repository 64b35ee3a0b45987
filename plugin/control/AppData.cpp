/*
 * Walks the body of an application list once from front to back and makes one shared, constant
 * entry for each record kept. Fields and icons stay views into the caller's bytes until an entry
 * is built, which takes its own text and decodes its image, so the body must stay unchanged until
 * the parser returns. The parser checks each icon's header and drops oversized or over-budget
 * icons before building the entry, and the constructor applies the side limit again for itself.
 * What was dropped is counted along the way and logged at whichever exit ends the walk.
 */
#include "plugin/control/AppData.h"

#include "platform/Log.h"
#include "platform/Text.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <climits>
#include <optional>

namespace ORVA
{
namespace
{
constexpr BYTE kFieldEnd = '$';

// A text field ends at its "$"; a zero byte inside it ends it early.
std::string_view TextOf(std::span<const BYTE> field)
{
    const auto end = std::find(field.begin(), field.end(), BYTE{0});
    return {reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin())};
}

// Only the first byte counts: "0" and "01" are false, "1" and "x" are true, an empty field is
// false.
bool FlagOf(std::span<const BYTE> field)
{
    return !field.empty() && field[0] != '0';
}

// The icon size as atoi reads it: white space, one sign, digits up to the first other byte. Sizes above
// `limit` are reported as limit + 1 (they cannot fit anyway), so nothing overflows. Negative: nullopt.
std::optional<std::size_t> SizeOf(std::span<const BYTE> field, std::size_t limit)
{
    std::size_t pos = 0;
    while (pos < field.size() && (field[pos] == ' ' || (field[pos] >= '\t' && field[pos] <= '\r')))
        ++pos;
    bool negative = false;
    if (pos < field.size() && (field[pos] == '+' || field[pos] == '-'))
        negative = field[pos++] == '-';
    std::size_t value = 0;
    // Clamped at every digit, so a long run of digits cannot grow: with limit 50, "512" goes 5,
    // 51, 51.
    for (; pos < field.size() && field[pos] >= '0' && field[pos] <= '9'; ++pos)
        value = std::min(value * 10 + (field[pos] - '0'), limit + 1);
    // "-0" passes as zero. A field without digits is zero too and means a record without an icon.
    if (negative && value > 0)
        return std::nullopt;
    return value;
}
} // namespace

// Both limits are inclusive: 256 x 256 passes, 257 x 1 does not.
bool IconSizeOk(QSize size)
{
    return size.isValid() && size.width() <= kMaxIconSide && size.height() <= kMaxIconSide;
}

QSize ReadIconSize(std::span<const BYTE> icon)
{
    if (icon.empty() || icon.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    // fromRawData makes no copy, and the buffer and reader below only point at what precedes them,
    // so this order of declaration keeps each alive for the next.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(icon.data()),
                                               static_cast<qsizetype>(icon.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.size();
}

CAppData::CAppData(std::string id, QString name, QString text3, QString text4, bool flag5, bool flag6,
                   std::span<const BYTE> icon)
    : m_strId(std::move(id)), m_strName(std::move(name)), m_strText3(std::move(text3)),
      m_strText4(std::move(text4)), m_bFlag5(flag5), m_bFlag6(flag6)
{
    if (icon.empty() || icon.size() > static_cast<std::size_t>(INT_MAX))
        return;
    // The header first: its size decides whether the pixels are decoded at all.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(icon.data()),
                                               static_cast<qsizetype>(icon.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!IconSizeOk(reader.size()))
        return;
    // A failed decode returns a null image, the same state as the early returns leave.
    m_image = reader.read();
}

std::size_t ParseApplicationRecords(std::span<const BYTE> body, const std::function<void(AppDataPtr)>& append)
{
    std::size_t pos = 0;
    std::size_t count = 0;
    std::size_t droppedApps = 0;
    std::size_t largeIcons = 0;
    std::size_t overBudgetIcons = 0;
    QSize firstLarge;
    std::uint64_t iconBytes = 0;
    const auto report = [&]
    {
        if (droppedApps != 0)
            LogLine("application list: %zu applications beyond the first %zu dropped", droppedApps,
                    kMaxApplications);
        if (largeIcons != 0)
            LogLine("application list: %zu icons larger than %d x %d not decoded (the first %d x %d)",
                    largeIcons, kMaxIconSide, kMaxIconSide, firstLarge.width(), firstLarge.height());
        if (overBudgetIcons != 0)
            LogLine("application list: %zu icons beyond %llu decoded bytes not decoded", overBudgetIcons,
                    static_cast<unsigned long long>(kMaxListIconBytes));
    };
    // Each pass takes at least the seven "$" bytes, so the loop ends. A body that stops exactly
    // after a record is a normal end.
    while (pos < body.size())
    {
        std::span<const BYTE> fields[7];
        for (auto& field : fields)
        {
            const auto rest = body.subspan(pos);
            const auto end = std::find(rest.begin(), rest.end(), kFieldEnd);
            if (end == rest.end())
            {
                report();
                return count;
            }
            field = rest.first(static_cast<std::size_t>(end - rest.begin()));
            pos += field.size() + 1;
        }
        // Compared with the bytes remaining, never as a position plus a size that could wrap.
        const std::size_t remaining = body.size() - pos;
        // A size past the end comes back as remaining + 1 and fails the test below: "12" with 5
        // bytes left gives 6.
        const std::optional<std::size_t> size = SizeOf(fields[6], remaining);
        if (!size || *size > remaining)
        {
            report();
            return count;
        }
        // Taken by length, so a "$" among the icon bytes ends nothing.
        auto icon = body.subspan(pos, *size);
        pos += *size;
        // Tested after the position has moved past the icon, so the next record is found and
        // surplus records are still counted.
        if (count >= kMaxApplications)
        {
            ++droppedApps; // read past, nothing made of it
            continue;
        }
        if (!icon.empty())
        {
            const QSize iconSize = ReadIconSize(icon);
            // An icon with an unreadable header matches neither branch: it costs no budget and
            // reaches the constructor, which leaves the image empty.
            if (iconSize.isValid() && !IconSizeOk(iconSize))
            {
                if (largeIcons++ == 0)
                    firstLarge = iconSize;
                icon = {};
            }
            else if (iconSize.isValid())
            {
                // Widened before multiplying. A 256 x 256 icon costs 262144 bytes, so 128 of them
                // fill the budget exactly.
                const std::uint64_t decoded = std::uint64_t(iconSize.width()) * iconSize.height() * 4;
                // A refused icon adds nothing to the total, so a smaller one after it may still
                // fit.
                if (iconBytes + decoded > kMaxListIconBytes)
                {
                    ++overBudgetIcons;
                    icon = {};
                }
                else
                    iconBytes += decoded;
            }
        }
        append(std::make_shared<const CAppData>(std::string(TextOf(fields[0])), FromAnsi(TextOf(fields[1])),
                                                FromAnsi(TextOf(fields[2])), FromAnsi(TextOf(fields[3])),
                                                FlagOf(fields[4]), FlagOf(fields[5]), icon));
        ++count;
    }
    report();
    return count;
}
} // namespace ORVA
