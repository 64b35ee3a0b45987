/*
 * Turns the text of a CSV file into a header and rows, and hands out one row per phone as a map
 * from field name to value. Load reads the file under a size limit and passes its text to Parse,
 * which splits it with a character-by-character state machine and then checks the header and the
 * width of each row. The first thing wrong ends the work with nullopt and a message that starts
 * with the file's name. Data that Parse returns has at least one row, and RowFor relies on that.
 */
#include "common/script/PhoneData.h"

#include <fstream>
#include <random>
#include <set>

namespace ORVA::Script
{
namespace
{
// Splits the text into records of fields; false with `error` set where a field is not well formed.
bool SplitRecords(const std::string& text, std::vector<std::vector<std::string>>& records, std::string& error)
{
    enum class At
    {
        FieldStart, // nothing of the field read yet
        Plain,      // inside a field without quotes
        Quoted,     // inside quotes
        QuoteSeen,  // a quote inside quotes: a doubled quote or the field's end
    };
    At at = At::FieldStart;
    std::vector<std::string> record;
    std::string field;
    int line = 1;
    int quoteLine = 1; // where the quoted field being read began
    auto endField = [&]
    {
        record.push_back(std::move(field));
        field.clear();
        at = At::FieldStart;
    };
    auto endRecord = [&]
    {
        // Decided before endField(), which pushes the empty field and would make each record look
        // filled. A line holding only "" is in QuoteSeen here, so it counts as a record with one
        // empty field.
        const bool blank = record.empty() && field.empty() && at == At::FieldStart;
        endField();
        if (!blank) // an empty line separates nothing
            records.push_back(std::move(record));
        record.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // The CR is also dropped after a closing quote, where it would otherwise be refused as
        // stray text. Inside quotes both characters stay part of the value.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' && at != At::Quoted)
            continue; // CRLF ends a record as LF does
        switch (at)
        {
        case At::Quoted:
            if (c == '"')
                at = At::QuoteSeen;
            else
            {
                line += c == '\n';
                field += c;
            }
            break;
        case At::QuoteSeen:
            if (c == '"')
            {
                field += '"';
                at = At::Quoted;
                break;
            }
            if (c == ',')
                endField();
            else if (c == '\n')
            {
                endRecord();
                ++line;
            }
            else
            {
                error = "line " + std::to_string(line) + ": text after a closing quote";
                return false;
            }
            break;
        case At::FieldStart:
        case At::Plain:
            if (c == '"')
            {
                if (at == At::Plain)
                {
                    error = "line " + std::to_string(line) + ": a quote inside a field that is not quoted";
                    return false;
                }
                at = At::Quoted;
                quoteLine = line;
            }
            else if (c == ',')
                endField();
            else if (c == '\n')
            {
                endRecord();
                ++line;
            }
            else
            {
                field += c;
                at = At::Plain;
            }
            break;
        }
    }
    if (at == At::Quoted)
    {
        error = "line " + std::to_string(quoteLine) + ": a quoted field is not closed";
        return false;
    }
    // The last record may lack a line break. A text ending in "a," comes here at FieldStart with
    // one field stored, and gains its empty second field; after a final line break there is
    // nothing left to add.
    if (at != At::FieldStart || !record.empty())
        endRecord();
    return true;
}
} // namespace

std::optional<CPhoneData> CPhoneData::Load(const std::string& path, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount()
    // keeps the loop going for that tail.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
    {
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
        // Checked after each chunk, so an oversized file is given up at most one buffer past the
        // limit.
        if (text.size() > kMaxFileBytes)
        {
            error = path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
            return std::nullopt;
        }
    }
    return Parse(text, path, error);
}

std::optional<CPhoneData> CPhoneData::Parse(const std::string& text, const std::string& name,
                                            std::string& error)
{
    std::string body = text;
    // Left in place, the mark would become part of the first field's name.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) // a UTF-8 byte-order mark before the header
        body.erase(0, 3);
    std::vector<std::vector<std::string>> records;
    std::string why;
    if (!SplitRecords(body, records, why))
    {
        error = name + ": " + why;
        return std::nullopt;
    }
    if (records.empty())
    {
        error = name + ": no header row";
        return std::nullopt;
    }
    CPhoneData data;
    data.m_fields = std::move(records.front());
    std::set<std::string> seen;
    for (const std::string& field : data.m_fields)
    {
        if (field.empty())
        {
            error = name + ": line 1: a field without a name";
            return std::nullopt;
        }
        // RowFor keys its map by field name, so of two equal names only one value would survive.
        if (!seen.insert(field).second)
        {
            error = name + ": line 1: the field \"" + field + "\" is named twice";
            return std::nullopt;
        }
    }
    for (std::size_t r = 1; r < records.size(); ++r)
    {
        // Equal widths let RowFor index each row by the header's positions without a check.
        if (records[r].size() != data.m_fields.size())
        {
            error = name + ": row " + std::to_string(r + 1) + " has " + std::to_string(records[r].size()) +
                    " fields, the header " + std::to_string(data.m_fields.size());
            return std::nullopt;
        }
        data.m_rows.push_back(std::move(records[r]));
    }
    if (data.m_rows.empty())
    {
        error = name + ": no rows after the header";
        return std::nullopt;
    }
    return data;
}

PhoneRow CPhoneData::RowFor(int phone, long long offset, bool random, std::uint64_t seed) const
{
    const auto rows = static_cast<long long>(m_rows.size());
    long long index = 0;
    if (random)
    {
        // The row depends on the seed and the number of rows alone: phone and offset play no part,
        // and the same seed draws the same row again.
        std::mt19937_64 generator(seed);
        index = static_cast<long long>(generator() % static_cast<std::uint64_t>(rows));
    }
    else
        index = ((offset + phone - 1) % rows + rows) % rows;
    PhoneRow row;
    for (std::size_t f = 0; f < m_fields.size(); ++f)
        row[m_fields[f]] = m_rows[static_cast<std::size_t>(index)][f];
    return row;
}
} // namespace ORVA::Script
