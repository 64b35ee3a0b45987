/*
 * Formats an event's code and two arguments into one text line, sends that line to the log and to
 * an optional viewer, then looks the code up for the answer.
 */
#include "host/HostEventSink.h"

#include "platform/Log.h"

namespace Host
{

namespace
{
// Event arguments are small numbers (keys, counts, ports); anything above this is taken for an address.
constexpr std::intptr_t kLargestPlainValue = 0xFFFFFF;

QString FormatValue(std::intptr_t value)
{
    // The comparison is signed, so negatives stay decimal: -1 prints as -1, while 0x1000000 prints
    // in hex.
    if (value > kLargestPlainValue)
        return QStringLiteral("0x") + QString::number(static_cast<qulonglong>(value), 16);
    return QString::number(static_cast<qlonglong>(value));
}
} // namespace

QString CHostEventSink::FormatEvent(unsigned code, std::intptr_t first, std::intptr_t second)
{
    return QStringLiteral("event 0x%1 first=%2 second=%3")
        .arg(QString::number(code, 16), FormatValue(first), FormatValue(second));
}

int CHostEventSink::OnEvent(unsigned code, std::intptr_t first, std::intptr_t second, void* data,
                            void* sender)
{
    const QString line = FormatEvent(code, first, second);
    LogLine("%s", qPrintable(line));
    // Calling an empty std::function throws, and the viewer is optional.
    if (m_show)
        m_show(line);
    return m_refused.count(code) != 0 ? 1 : 0;
}

} // namespace Host
