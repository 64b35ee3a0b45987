#pragma once
// CProfile: an INI file read and written with the rules of the Windows profile functions: section and
// key names compared without regard to case, the first match wins, integers taken from the leading
// digits (an optional sign first), binary values as MFC writes them (two letters per byte, 'A' plus the
// low nibble then 'A' plus the high nibble). A UTF-8 byte order mark before the first line is read past
// and kept when the file is rewritten. Every write is locked against other threads and processes
// and atomic (a temporary file renamed over the old one), so concurrent writers lose nothing and a
// writer killed half-way leaves the old file whole. Reads see the file as it is now. Thread-safe.
#include "platform/Types.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a look-up found: the key, neither file nor key (Missing), or a file that could not be read.
enum class EProfileLookup
{
    Found,
    Missing,
    Failed
};

class CProfile
{
public:
    explicit CProfile(std::string path);

    const std::string& GetPath() const { return m_strPath; }
    // Whether the file exists and can be read (a regular file of at most 16 MiB).
    bool CanRead() const;
    // As GetProfileString, but a file that exists and cannot be read (EMFILE, EACCES, too large) is
    // Failed with the reason in error rather than taken for a missing key.
    EProfileLookup LookUpProfileString(std::string_view section, std::string_view key, std::string& value,
                                       std::string& error) const;

    int GetProfileInt(std::string_view section, std::string_view key, int defaultValue) const;
    std::string GetProfileString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue = {}) const;
    // Empty when the key is missing or not a well-formed binary value.
    std::optional<std::vector<BYTE>> GetProfileBinary(std::string_view section, std::string_view key) const;

    // The sections in file order, each name once (as first spelled); the keys of `section` as the
    // look-ups see them (its first occurrence), in file order. Empty when the file cannot be read.
    std::vector<std::string> GetSectionNames() const;
    std::vector<std::string> GetKeyNames(std::string_view section) const;

    // False when the file could not be written; the old contents then stay.
    bool WriteProfileString(std::string_view section, std::string_view key, std::string_view value);
    bool WriteProfileInt(std::string_view section, std::string_view key, int value);
    bool WriteProfileBinary(std::string_view section, std::string_view key, std::span<const BYTE> data);

private:
    std::string m_strPath;
};

// The application's profile: the settings file the program chose at start (the client host's
// settings.ini or --settings FILE). Set once before any plug-in code runs.
void SetAppProfilePath(std::string path);
CProfile& GetAppProfile();
