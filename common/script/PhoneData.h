#pragma once
// Per-phone data for user scripts (`--data FILE.csv`): a header row names the fields, and each further
// row is one phone's values. Phone K of a run takes row (offset + K - 1) modulo the rows, so several
// testers given distinct offsets give their phones distinct rows; with `random` each phone draws a row.
// Fields follow RFC 4180: commas separate, double quotes enclose a field that holds a comma, a quote
// (doubled) or a line break.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ORVA::Script
{
using PhoneRow = std::map<std::string, std::string>;

class CPhoneData
{
public:
    // A file of more rows or longer than this is refused: the tester and every phone read it whole.
    static constexpr std::size_t kMaxFileBytes = 64u << 20;

    // Reads the file; an error names the file, the line and what is wrong.
    static std::optional<CPhoneData> Load(const std::string& path, std::string& error);
    static std::optional<CPhoneData> Parse(const std::string& text, const std::string& name,
                                           std::string& error);

    const std::vector<std::string>& Fields() const { return m_fields; }
    std::size_t RowCount() const { return m_rows.size(); }
    // The row of phone `phone` (from 1); `seed` chooses the row when `random`.
    PhoneRow RowFor(int phone, long long offset, bool random, std::uint64_t seed) const;

private:
    std::vector<std::string> m_fields;
    std::vector<std::vector<std::string>> m_rows;
};
} // namespace ORVA::Script
