// The cookie file reader over any file (held in a memfd, read through its /proc path): every cookie
// given out is whole, lies in its own data area and belongs to the list it was asked for.
#include "FuzzCommon.h"

#include "plugin/control/CookieStore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

using namespace ORVA;

namespace
{
struct Tally
{
    int nKind;
    std::size_t nGiven = 0;
    std::size_t nShared = 0; // given out from the other kind's list
};

int Visit(int kind, void* context, int reserved, const COOKIE_RECORD* record)
{
    using Fuzz::Check;
    auto* tally = static_cast<Tally*>(context);
    Check(kind == tally->nKind && reserved == 0 && record != nullptr);
    Check(record->nNameLength != 0 && record->nValueLength != 0);
    Check(std::size_t{record->nNameLength} + record->nValueLength <= kCookieDataArea);
    Check(record->pName == record->data && record->pValue == record->data + record->nNameLength);
    Check(record->nKind <= 1);
    if (static_cast<int>(record->nKind) != kind)
    {
        Check(record->nScope == kCookieScopeBoth);
        ++tally->nShared;
    }
    ++tally->nGiven;
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Fuzz::Check;
    const int fd = ::memfd_create("cookies", MFD_CLOEXEC);
    Check(fd >= 0);
    Check(::write(fd, data, size) == static_cast<ssize_t>(size));
    CCookieStore store("/proc/self/fd/" + std::to_string(fd));
    store.Load();
    ::close(fd);

    Tally tallies[2] = {{0}, {1}};
    for (Tally& tally : tallies)
    {
        Check(store.Enum(tally.nKind, Visit, &tally) == 0);
        Check(tally.nGiven - tally.nShared == store.GetCount(tally.nKind));
    }
    Check(store.GetCount(0) + store.GetCount(1) <= size / (kCookieRecordHeader + 2));
    Check(store.Enum(2, Visit, nullptr) == -1 && store.Enum(0, nullptr, nullptr) == -1);
    return 0;
}
