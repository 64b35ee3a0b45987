#include "common/results/ResultsArea.h"

#include "platform/Log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>

namespace Results
{
namespace
{
// /orva-results-<uid>-<creator pid>-<sequence>: the user keeps other users' runs apart, the pid lets
// a later tester recognise an area whose creator died.
std::string AreaPrefix()
{
    return "orva-results-" + std::to_string(::getuid()) + "-";
}

std::size_t ThumbnailOffset(int slots)
{
    return kHeaderBytes + static_cast<std::size_t>(slots) * kSlotBytes;
}

std::size_t AreaBytes(int slots)
{
    return ThumbnailOffset(slots) + static_cast<std::size_t>(slots) * kThumbnailRegionBytes;
}

void FillHeader(AreaHeader& header, int slots)
{
    header.slotCount = static_cast<std::uint32_t>(slots);
    header.slotBytes = kSlotBytes;
    header.version = kAreaVersion;
    header.createdWallMs = WallMs();
    header.thumbnailOffset = ThumbnailOffset(slots);
    header.thumbnailBytes = static_cast<std::uint32_t>(kThumbnailRegionBytes);
    header.thumbnailMaxWidth = static_cast<std::uint16_t>(kThumbnailMaxWidth);
    header.thumbnailMaxHeight = static_cast<std::uint16_t>(kThumbnailMaxHeight);
}

bool Fits(const AreaHeader& header, std::size_t bytes)
{
    const int slots = static_cast<int>(header.slotCount);
    return header.magic == kAreaMagic && header.version == kAreaVersion && header.slotBytes == kSlotBytes &&
           header.thumbnailOffset == ThumbnailOffset(slots) &&
           header.thumbnailBytes == kThumbnailRegionBytes && AreaBytes(slots) <= bytes;
}
} // namespace

std::int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t WallMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CResultsArea::~CResultsArea()
{
    if (m_pMap)
        ::munmap(m_pMap, m_nBytes);
    if (m_bOwnsName)
        Unlink();
}

bool CResultsArea::Map(int fd, std::size_t bytes)
{
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    m_pMap = map;
    m_nBytes = bytes;
    m_pHeader = static_cast<AreaHeader*>(map);
    return true;
}

std::unique_ptr<CResultsArea> CResultsArea::Create(int slots)
{
    if (slots < 1)
        slots = 1;
    static std::atomic<unsigned> sequence{0};
    std::unique_ptr<CResultsArea> area(new CResultsArea());
    area->m_strName = "/" + AreaPrefix() + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
    const int fd =
        ::shm_open(area->m_strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        LogLine("results area %s: cannot create it: %s", area->m_strName.c_str(), std::strerror(errno));
        return nullptr;
    }
    area->m_bOwnsName = true;
    const std::size_t bytes = AreaBytes(slots);
    // Reserve every page now: a full /dev/shm must fail here, not with SIGBUS in a phone later.
    const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    if (reserved != 0 || !area->Map(fd, bytes))
    {
        LogLine("results area %s: cannot reserve %zu bytes: %s", area->m_strName.c_str(), bytes,
                std::strerror(reserved != 0 ? reserved : errno));
        ::close(fd);
        return nullptr; // the destructor unlinks the name
    }
    ::close(fd);
    AreaHeader& header = *area->m_pHeader;
    FillHeader(header, slots);
    std::atomic_thread_fence(std::memory_order_release);
    header.magic = kAreaMagic;
    return area;
}

std::unique_ptr<CResultsArea> CResultsArea::CreatePrivate(int slots)
{
    if (slots < 1)
        slots = 1;
    std::unique_ptr<CResultsArea> area(new CResultsArea());
    if (!area->Map(-1, AreaBytes(slots)))
    {
        LogLine("results: cannot map %zu bytes: %s", AreaBytes(slots), std::strerror(errno));
        return nullptr;
    }
    AreaHeader& header = *area->m_pHeader;
    FillHeader(header, slots);
    header.magic = kAreaMagic;
    return area;
}

std::unique_ptr<CResultsArea> CResultsArea::Open(const std::string& name)
{
    // Only names this user's testers make: the name never points anywhere else.
    const std::string expected = "/" + AreaPrefix();
    if (name.compare(0, expected.size(), expected) != 0 || name.find('/', 1) != std::string::npos)
    {
        LogLine("results area \"%s\" is not a results area of this user; nothing is recorded", name.c_str());
        return nullptr;
    }
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        LogLine("results area %s: cannot open it: %s", name.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat info
    {
    };
    std::unique_ptr<CResultsArea> area(new CResultsArea());
    if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() ||
        static_cast<std::size_t>(info.st_size) < kHeaderBytes ||
        !area->Map(fd, static_cast<std::size_t>(info.st_size)))
    {
        LogLine("results area %s: unusable", name.c_str());
        ::close(fd);
        return nullptr;
    }
    ::close(fd);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!Fits(*area->m_pHeader, area->m_nBytes))
    {
        LogLine("results area %s: not an area of this version", name.c_str());
        return nullptr;
    }
    area->m_strName = name;
    return area;
}

PhoneSlot& CResultsArea::Slot(int index)
{
    return *reinterpret_cast<PhoneSlot*>(static_cast<char*>(m_pMap) + kHeaderBytes +
                                         static_cast<std::size_t>(index) * kSlotBytes);
}

const PhoneSlot& CResultsArea::Slot(int index) const
{
    return const_cast<CResultsArea*>(this)->Slot(index);
}

ThumbnailRegion& CResultsArea::Thumbnail(int index)
{
    return *reinterpret_cast<ThumbnailRegion*>(static_cast<char*>(m_pMap) + m_pHeader->thumbnailOffset +
                                               static_cast<std::size_t>(index) * kThumbnailRegionBytes);
}

const ThumbnailRegion& CResultsArea::Thumbnail(int index) const
{
    return const_cast<CResultsArea*>(this)->Thumbnail(index);
}

void CResultsArea::Unlink()
{
    if (!m_strName.empty() && m_bOwnsName)
        ::shm_unlink(m_strName.c_str());
    m_bOwnsName = false;
}

std::vector<std::string> CResultsArea::RemoveStale()
{
    std::vector<std::string> removed;
    const std::string prefix = AreaPrefix();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    {
        const std::string file = entry.path().filename().string();
        if (file.compare(0, prefix.size(), prefix) != 0)
            continue;
        const pid_t creator = static_cast<pid_t>(std::atol(file.c_str() + prefix.size()));
        if (creator > 0 && ::kill(creator, 0) != 0 && errno == ESRCH &&
            ::shm_unlink(("/" + file).c_str()) == 0)
            removed.push_back("/" + file);
    }
    return removed;
}

void ReadHistogram(const SlotHistogram& slot, CHistogram& into)
{
    const std::uint64_t count = slot.count.load(std::memory_order_acquire);
    if (count == 0)
        return;
    const int low = std::max(0, kBucketCount - slot.lowFromTop.load(std::memory_order_relaxed));
    const int high = std::min<int>(slot.highPlusOne.load(std::memory_order_relaxed), kBucketCount) - 1;
    CHistogram phone;
    for (int bucket = low; bucket <= high; ++bucket)
        phone.AddBucket(bucket, slot.buckets[bucket].load(std::memory_order_relaxed));
    const std::uint32_t minPlusOne = slot.minUsPlusOne.load(std::memory_order_relaxed);
    phone.SetExtremes(minPlusOne ? minPlusOne - 1 : 0, slot.maxUs.load(std::memory_order_relaxed),
                      slot.sumUs.load(std::memory_order_relaxed));
    into.Merge(phone);
}
} // namespace Results
