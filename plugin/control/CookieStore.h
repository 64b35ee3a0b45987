#pragma once
// The cookie store: cookies read once from the cookie file ("/flash0/cookies" unless the CookieFile
// setting names another), given out by kind. File layout per record, little-endian: kind (4), reserved
// (4), scope (4), name length (1), value length (1), two spare bytes, then the name and the value.
//
// Threads: UI thread only (through the controller); no lock.
#include "platform/Types.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ORVA
{
// The name and the value share one data area of this size; a record that needs more is dropped.
inline constexpr std::size_t kCookieDataArea = 256;
inline constexpr std::size_t kCookieRecordHeader = 16;
inline constexpr DWORD kCookieScopeBoth = 2; // given out for either kind

// One loaded cookie. pName and pValue point into the record's own data area, so records are not
// copied; they live in the store.
struct COOKIE_RECORD
{
    DWORD nKind = 0;
    DWORD nReserved = 0;
    DWORD nScope = 0;
    BYTE nNameLength = 0;
    BYTE nValueLength = 0;
    BYTE spare[2] = {};
    const BYTE* pName = nullptr;
    const BYTE* pValue = nullptr;
    BYTE data[kCookieDataArea] = {};

    COOKIE_RECORD() = default;
    COOKIE_RECORD(const COOKIE_RECORD&) = delete;
    COOKIE_RECORD& operator=(const COOKIE_RECORD&) = delete;
};

// Called once per cookie given out: (kind, context, 0, record); the result is ignored.
using COOKIE_CALLBACK = int (*)(int kind, void* context, int reserved, const COOKIE_RECORD* record);

class CCookieStore
{
public:
    explicit CCookieStore(std::string path);
    // Reads the file once; a missing file leaves the store empty. A record whose name or value is empty
    // or cut short ends loading; one whose kind is not 0 or 1, or whose name and value exceed the data
    // area, is dropped and loading goes on.
    void Load();
    // Every cookie of `kind` in file order, with the scope-2 cookies of the other kind (list 0 first).
    // -1 for a kind other than 0 or 1 or a null callback; else 0.
    int Enum(int kind, COOKIE_CALLBACK callback, void* context) const;
    std::size_t GetCount(int kind) const { return kind == 0 || kind == 1 ? m_lists[kind].size() : 0; }
    const std::string& GetPath() const { return m_strPath; }

private:
    std::string m_strPath;
    bool m_bLoaded = false;
    std::vector<std::unique_ptr<COOKIE_RECORD>> m_lists[2];
};

// The process-wide store, made and loaded on first use and kept until the plug-in is unloaded.
int EnumCookies(int kind, COOKIE_CALLBACK callback, void* context);
} // namespace ORVA
