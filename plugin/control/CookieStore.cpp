#include "plugin/control/CookieStore.h"

#include "platform/Log.h"
#include "plugin/base/ByteOrder.h"
#include "plugin/base/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ORVA
{
namespace
{
struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
} // namespace

CCookieStore::CCookieStore(std::string path) : m_strPath(std::move(path)) {}

void CCookieStore::Load()
{
    if (m_bLoaded)
        return;
    // Set before the open, so a file that could not be read is not tried again by a later call.
    m_bLoaded = true;
    // Opened without blocking and read only when it is a regular file: a FIFO (or a device) under the
    // name would otherwise hold the UI thread in open() with no writer ever coming.
    const int fd = ::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        if (errno != ENOENT)
            LogLine("cookies: cannot open %s: %s", m_strPath.c_str(), std::strerror(errno));
        return;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        LogLine("cookies: %s is not a regular file; no cookies read", m_strPath.c_str());
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // fdopen takes over the descriptor only on success: fclose then closes it, while after a
    // failure it must be closed here.
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file)
    {
        ::close(fd);
        return;
    }
    for (;;)
    {
        BYTE header[kCookieRecordHeader];
        if (std::fread(header, 1, sizeof(header), file.get()) != sizeof(header))
            return;
        auto record = std::make_unique<COOKIE_RECORD>();
        record->nKind = ReadLE32(header);
        record->nReserved = ReadLE32(header + 4);
        record->nScope = ReadLE32(header + 8);
        record->nNameLength = header[12];
        record->nValueLength = header[13];
        record->spare[0] = header[14];
        record->spare[1] = header[15];
        // Both parts are read in full first, so a dropped record still leaves the file at the next one.
        BYTE name[255];
        BYTE value[255];
        if (record->nNameLength == 0 || record->nValueLength == 0 ||
            std::fread(name, 1, record->nNameLength, file.get()) != record->nNameLength ||
            std::fread(value, 1, record->nValueLength, file.get()) != record->nValueLength)
            return;
        // Each length fits in a byte, but the sum may not fit the data area: 200 + 100 = 300 is
        // dropped, 255 + 1 = 256 just fits.
        const std::size_t total = std::size_t{record->nNameLength} + record->nValueLength;
        if (total > kCookieDataArea)
        {
            LogLine("cookies: a record of %zu bytes exceeds the %zu-byte data area; dropped", total,
                    kCookieDataArea);
            continue;
        }
        if (record->nKind > 1)
        {
            LogLine("cookies: a record of kind %u has no list; dropped", record->nKind);
            continue;
        }
        std::memcpy(record->data, name, record->nNameLength);
        std::memcpy(record->data + record->nNameLength, value, record->nValueLength);
        // No terminator is added between or after the two parts; users of pName and pValue must go
        // by the length fields.
        record->pName = record->data;
        record->pValue = record->data + record->nNameLength;
        // std::move is only a cast here, so nKind is read as the index before push_back empties
        // the pointer; the check above keeps it at 0 or 1.
        m_lists[record->nKind].push_back(std::move(record));
    }
}

int CCookieStore::Enum(int kind, COOKIE_CALLBACK callback, void* context) const
{
    if ((kind != 0 && kind != 1) || callback == nullptr)
        return -1;
    // A kind-1 record of scope 2 is given out for kind 0 as well; the callback then gets the
    // requested kind 0, while record->nKind still says 1.
    for (int list = 0; list < 2; ++list)
        for (const auto& record : m_lists[list])
            if (list == kind || record->nScope == kCookieScopeBoth)
                callback(kind, context, 0, record.get());
    return 0;
}

int EnumCookies(int kind, COOKIE_CALLBACK callback, void* context)
{
    if ((kind != 0 && kind != 1) || callback == nullptr)
        return -1;
    // An object of the plug-in, not a block on the heap: the plug-in can be unloaded long before the
    // process ends, and its statics are destroyed then, where a pointer would be lost with the block.
    static CCookieStore store(ReadCookieFilePath());
    store.Load();
    return store.Enum(kind, callback, context);
}
} // namespace ORVA
