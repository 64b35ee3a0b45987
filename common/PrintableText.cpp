#include "common/PrintableText.h"

#include <QString>

std::string PrintableText(std::string_view text, std::size_t maxBytes)
{
    std::string utf8 = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString();
    for (char& c : utf8)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    if (utf8.size() <= maxBytes)
        return utf8;
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        --cut; // back to the first byte of the character that would be split
    utf8.resize(cut);
    return utf8 + "…";
}
