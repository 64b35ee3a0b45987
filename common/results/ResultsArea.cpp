/*
 * Lays out, creates, opens and removes the memory that a run's phones write into: a header, the
 * slots, then optional thumbnails and optional script regions, at offsets that follow from the
 * slot count and the chosen regions. A creator reserves a named shared object and writes the magic
 * last; an opener takes it only if the header agrees with those offsets and the mapped size, and
 * from then on uses its own copies of the figures. A private area has the same layout but no name.
 * The functions at the end read a slot, one to check its values and one to merge a histogram.
 */
#include "common/results/ResultsArea.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>

namespace Results
{
namespace
{
// /orva-results-<uid>-<creator pid>-<random>: the user keeps other users' runs apart, the pid lets a
// later tester recognise an area whose creator died, the random part keeps anyone from taking the
// next name in advance.
std::string AreaPrefix()
{
    // The closing dash ends the uid, so user 100 does not match the names of user 1000. There is
    // no leading slash, because directory entries have none; callers add it.
    return "orva-results-" + std::to_string(::getuid()) + "-";
}

// Tries of a random name before creation gives up: only a broken random source draws taken ones.
constexpr int kNameAttempts = 16;

// The pid comes right after the prefix, where RemoveStale reads it back.
std::string NewAreaName(std::uint64_t random)
{
    // Sixteen hex digits and the terminator; 255 becomes 00000000000000ff.
    char part[17];
    std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(random));
    return "/" + AreaPrefix() + std::to_string(::getpid()) + "-" + part;
}

std::size_t ThumbnailOffset(std::size_t slots)
{
    return kHeaderBytes + slots * kSlotBytes;
}

// The script regions follow the thumbnails, where there are any.
std::size_t ScriptOffset(std::size_t slots, Pictures pictures)
{
    // Without a mosaic the script regions start where the thumbnails would have.
    return ThumbnailOffset(slots) + (pictures == Pictures::ForMosaic ? slots * kThumbnailRegionBytes : 0);
}

std::size_t AreaBytes(std::size_t slots, AreaRegions regions)
{
    return ScriptOffset(slots, regions.pictures) +
           (regions.scripts == ScriptRegions::PerPhone ? slots * kScriptRegionBytes : 0);
}

// What an opener learns from the header: its figures are read once each, and taken only when the
// slots and thumbnails they describe lie within the `bytes` mapped.
struct CheckedGeometry
{
    int slots = 0;
    AreaRegions regions;
};

// The header is shared, so another process could change a field between its check and its use;
// each figure is copied once and only the copies are judged. Offsets must equal the ones computed
// here, not merely fall inside the mapping.
std::optional<CheckedGeometry> CheckedGeometryOf(const AreaHeader& header, std::size_t bytes)
{
    const std::uint32_t magic = header.magic;
    const std::uint32_t version = header.version;
    const std::size_t slots = header.slotCount;
    const std::uint32_t slotBytes = header.slotBytes;
    const std::uint64_t thumbnailOffset = header.thumbnailOffset;
    const std::uint32_t thumbnailBytes = header.thumbnailBytes;
    const Pictures pictures = thumbnailBytes != 0 ? Pictures::ForMosaic : Pictures::None;
    if (magic != kAreaMagic || version != kAreaVersion || slotBytes != kSlotBytes || slots < 1 ||
        thumbnailOffset != ThumbnailOffset(slots) ||
        (pictures == Pictures::ForMosaic && thumbnailBytes != kThumbnailRegionBytes) ||
        AreaBytes(slots, {pictures}) > bytes)
        return std::nullopt;
    const std::uint64_t scriptOffset = header.scriptOffset;
    const std::uint32_t scriptBytes = header.scriptBytes;
    const ScriptRegions scripts = scriptBytes != 0 ? ScriptRegions::PerPhone : ScriptRegions::None;
    // Without script regions the offset must be zero; with them, size and offset must both match,
    // and the total is tested again because it has grown.
    if ((scripts == ScriptRegions::None && scriptOffset != 0) ||
        (scripts == ScriptRegions::PerPhone &&
         (scriptBytes != kScriptRegionBytes || scriptOffset != ScriptOffset(slots, pictures))) ||
        AreaBytes(slots, {pictures, scripts}) > bytes)
        return std::nullopt;
    // Its slots fit the mapping, so their count is far below INT_MAX.
    return CheckedGeometry{static_cast<int>(slots), {pictures, scripts}};
}

// A sample is in its bucket a moment before it is counted: that many may be seen half-recorded
// (a phone records on two threads, and one killed in that moment leaves its sample uncounted).
constexpr std::uint64_t kSamplesInFlight = 16;

// The count is read before and after the buckets, because the phone may be recording meanwhile.
// With 100 before and 102 after, a bucket sum from 100 to 118 passes.
bool HistogramIsSound(const SlotHistogram& histogram)
{
    const std::uint64_t countBefore = histogram.count.load(std::memory_order_acquire);
    const int fromTop = histogram.lowFromTop.load(std::memory_order_relaxed);
    const int highPlusOne = histogram.highPlusOne.load(std::memory_order_relaxed);
    // These bounds become array indices below, so they are checked first.
    if (fromTop > kBucketCount || highPlusOne > kBucketCount)
        return false;
    std::uint64_t inBuckets = 0;
    for (int bucket = kBucketCount - fromTop; bucket < highPlusOne; ++bucket)
        inBuckets += histogram.buckets[bucket].load(std::memory_order_relaxed);
    const std::uint64_t countAfter = histogram.count.load(std::memory_order_acquire);
    // The count only grows while a phone records, so a smaller second reading is no valid
    // histogram.
    if (inBuckets < countBefore || countAfter < countBefore || inBuckets > countAfter + kSamplesInFlight)
        return false;
    // The extremes are not judged yet: a first sample may be halfway through being recorded.
    if (countBefore == 0)
        return true;
    const std::uint32_t minPlusOne = histogram.minUsPlusOne.load(std::memory_order_relaxed);
    // A counted sample implies a range that is not empty, a stored minimum, and a minimum no
    // greater than the maximum.
    return kBucketCount - fromTop < highPlusOne && minPlusOne != 0 &&
           minPlusOne - 1 <= histogram.maxUs.load(std::memory_order_relaxed);
}
} // namespace

// The monotonic clock is common to the processes of one machine, so a phone can subtract a stamp
// the tester wrote into the header from its own.
std::int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Wall time can be set back or forward, so it suits dates, not durations.
std::int64_t WallMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Only the owner of the name removes it. Processes that still have the area mapped keep their
// memory after that.
CResultsArea::~CResultsArea()
{
    if (m_pMap)
        ::munmap(m_pMap, m_nBytes);
    if (m_bOwnsName)
        Unlink();
}

// A negative `fd` asks for zero-filled memory of this process alone. On failure the members stay
// as they were, so the destructor has nothing to unmap, and errno is left for the caller's
// message.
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

// Expects fresh, zero-filled memory, since fields that do not apply are not written.
void CResultsArea::Lay(int slots, AreaRegions regions, std::uint64_t runKey)
{
    m_nSlots = slots;
    m_regions = regions;
    m_nRunKey = runKey;
    AreaHeader& header = *m_pHeader;
    header.slotCount = static_cast<std::uint32_t>(slots);
    header.slotBytes = kSlotBytes;
    header.version = kAreaVersion;
    header.createdWallMs = WallMs();
    header.thumbnailOffset = ThumbnailOffset(static_cast<std::size_t>(slots));
    header.thumbnailBytes =
        regions.pictures == Pictures::ForMosaic ? static_cast<std::uint32_t>(kThumbnailRegionBytes) : 0;
    header.thumbnailMaxWidth = static_cast<std::uint16_t>(kThumbnailMaxWidth);
    header.thumbnailMaxHeight = static_cast<std::uint16_t>(kThumbnailMaxHeight);
    header.runKey = runKey;
    // When there are none, both fields keep the zero of fresh memory, which CheckedGeometryOf
    // requires.
    if (regions.scripts == ScriptRegions::PerPhone)
    {
        header.scriptOffset = ScriptOffset(static_cast<std::size_t>(slots), regions.pictures);
        header.scriptBytes = static_cast<std::uint32_t>(kScriptRegionBytes);
    }
    std::atomic_thread_fence(std::memory_order_release);
    // Written last, behind the fence: an area still being laid out lacks the magic, and Open
    // refuses it.
    header.magic = kAreaMagic;
}

// Counts below 1 are sized as one slot, as Create does.
std::size_t CResultsArea::BytesFor(int slots, AreaRegions regions)
{
    return AreaBytes(static_cast<std::size_t>(std::max(slots, 1)), regions);
}

std::unique_ptr<CResultsArea> CResultsArea::Create(int slots, AreaRegions regions)
{
    return Create(slots, UniqueRandom64, regions);
}

// `draw` supplies the random part of each name tried. Returns null after logging when no name or
// memory can be had; what was made by then is undone by the area's destructor.
std::unique_ptr<CResultsArea> CResultsArea::Create(int slots, const NameDraw& draw, AreaRegions regions)
{
    if (slots < 1)
        slots = 1;
    std::unique_ptr<CResultsArea> area(new CResultsArea());
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt)
    {
        area->m_strName = NewAreaName(draw());
        // O_EXCL makes an existing name fail, so another run's area is never taken over. Only that
        // failure is worth a new name; other errors end the attempt.
        fd = ::shm_open(area->m_strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
        {
            LogLine("results area %s: cannot create it: %s", area->m_strName.c_str(), std::strerror(errno));
            return nullptr;
        }
    }
    if (fd < 0)
    {
        LogLine("results area: cannot create one: the %d names tried were all taken, the last (%s) by %s",
                kNameAttempts, area->m_strName.c_str(), DescribeSharedMemoryHolder(area->m_strName).c_str());
        return nullptr;
    }
    // Set only now that the object is ours: earlier, the destructor would have unlinked a name
    // held by someone else.
    area->m_bOwnsName = true;
    const std::size_t bytes = AreaBytes(static_cast<std::size_t>(slots), regions);
    // Reserve every page now: a full /dev/shm must fail here, not with SIGBUS in a phone later.
    const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    // posix_fallocate returns its error and does not set errno, while Map leaves its error there,
    // so the message below chooses between the two.
    if (reserved != 0 || !area->Map(fd, bytes))
    {
        LogLine("results area %s: cannot reserve %zu bytes: %s", area->m_strName.c_str(), bytes,
                std::strerror(reserved != 0 ? reserved : errno));
        ::close(fd);
        return nullptr; // the destructor unlinks the name
    }
    ::close(fd);
    // The mapping outlives the closed descriptor. The run key is a fresh draw, unrelated to the
    // name.
    area->Lay(slots, regions, UniqueRandom64());
    return area;
}

// There is no name to unlink, so the memory simply goes with the object.
std::unique_ptr<CResultsArea> CResultsArea::CreatePrivate(int slots, AreaRegions regions)
{
    if (slots < 1)
        slots = 1;
    std::unique_ptr<CResultsArea> area(new CResultsArea());
    const std::size_t bytes = AreaBytes(static_cast<std::size_t>(slots), regions);
    if (!area->Map(-1, bytes))
    {
        LogLine("results: cannot map %zu bytes: %s", bytes, std::strerror(errno));
        return nullptr;
    }
    area->Lay(slots, regions, UniqueRandom64());
    return area;
}

std::unique_ptr<CResultsArea> CResultsArea::Open(const std::string& name)
{
    // Only names this user's testers make: the name never points anywhere else.
    const std::string expected = "/" + AreaPrefix();
    // The name must begin with this user's prefix and hold no second slash, so adding "/../x" to a
    // valid prefix is refused.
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
    // The object must belong to this user and hold at least a header, or reading the header below
    // would run past the mapping. The real size is what gets mapped.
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
    const std::optional<CheckedGeometry> geometry = CheckedGeometryOf(*area->m_pHeader, area->m_nBytes);
    if (!geometry)
    {
        LogLine("results area %s: not an area of this version, or its header does not match its size",
                name.c_str());
        return nullptr;
    }
    // From here on Thumbnail and Script compute addresses from these copies, so a later change to
    // the shared header cannot move them.
    area->m_nSlots = geometry->slots;
    area->m_regions = geometry->regions;
    area->m_nRunKey = area->m_pHeader->runKey;
    // The name is kept but not owned, so an opener that goes away leaves the area to the others.
    area->m_strName = name;
    return area;
}

// `index` starts at 0 and is not checked; the caller keeps it below the slot count.
PhoneSlot& CResultsArea::Slot(int index)
{
    return *reinterpret_cast<PhoneSlot*>(static_cast<char*>(m_pMap) + kHeaderBytes +
                                         static_cast<std::size_t>(index) * kSlotBytes);
}

const PhoneSlot& CResultsArea::Slot(int index) const
{
    return const_cast<CResultsArea*>(this)->Slot(index);
}

// The caller must know that the area has thumbnails, as the recorder does by asking HasThumbnails:
// without them this address belongs to the script regions or lies past the end.
ThumbnailRegion& CResultsArea::Thumbnail(int index)
{
    return *reinterpret_cast<ThumbnailRegion*>(static_cast<char*>(m_pMap) +
                                               ThumbnailOffset(static_cast<std::size_t>(m_nSlots)) +
                                               static_cast<std::size_t>(index) * kThumbnailRegionBytes);
}

const ThumbnailRegion& CResultsArea::Thumbnail(int index) const
{
    return const_cast<CResultsArea*>(this)->Thumbnail(index);
}

// Null for a missing region or an index out of range, which the recorder answers with a region of
// its own.
ScriptSlot* CResultsArea::Script(int index)
{
    if (!HasScriptRegions() || index < 0 || index >= m_nSlots)
        return nullptr;
    return reinterpret_cast<ScriptSlot*>(
        static_cast<char*>(m_pMap) + ScriptOffset(static_cast<std::size_t>(m_nSlots), m_regions.pictures) +
        static_cast<std::size_t>(index) * kScriptRegionBytes);
}

const ScriptSlot* CResultsArea::Script(int index) const
{
    return const_cast<CResultsArea*>(this)->Script(index);
}

// Giving up ownership makes a second call, or the destructor after an early one, do nothing.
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
    // With the error code passed in, a directory that cannot be opened yields no entries and no
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    {
        const std::string file = entry.path().filename().string();
        if (file.compare(0, prefix.size(), prefix) != 0)
            continue;
        // atol stops at the dash, so "4711-00ab" after the prefix gives 4711.
        const pid_t creator = static_cast<pid_t>(std::atol(file.c_str() + prefix.size()));
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means it is
        // gone; a process we may not signal exists, so its area stays. The unlink is tested last,
        // so the list names only areas really removed.
        if (creator > 0 && ::kill(creator, 0) != 0 && errno == ESRCH &&
            ::shm_unlink(("/" + file).c_str()) == 0)
            removed.push_back("/" + file);
    }
    return removed;
}

// Adds one slot's histogram to `into`. The acquire load pairs with the recorder's release, so the
// samples counted are visible in the buckets.
void ReadHistogram(const SlotHistogram& slot, CHistogram& into)
{
    const std::uint64_t count = slot.count.load(std::memory_order_acquire);
    if (count == 0)
        return;
    // Both bounds are clamped to valid buckets. A stored kBucketCount - 3 and 6 give buckets 3 to
    // 5.
    const int low = std::max(0, kBucketCount - slot.lowFromTop.load(std::memory_order_relaxed));
    const int high = std::min<int>(slot.highPlusOne.load(std::memory_order_relaxed), kBucketCount) - 1;
    CHistogram phone;
    for (int bucket = low; bucket <= high; ++bucket)
        phone.AddBucket(bucket, slot.buckets[bucket].load(std::memory_order_relaxed));
    const std::uint32_t minPlusOne = slot.minUsPlusOne.load(std::memory_order_relaxed);
    // The minimum is stored plus one, with zero for none, so a stored 1 means a sample of 0
    // microseconds.
    phone.SetExtremes(minPlusOne ? minPlusOne - 1 : 0, slot.maxUs.load(std::memory_order_relaxed),
                      slot.sumUs.load(std::memory_order_relaxed));
    into.Merge(phone);
}

// Checks the values that would otherwise serve as an enum, an index or a time; a false result
// means the slot's figures do not fit together.
bool SlotIsSound(const PhoneSlot& slot)
{
    if (slot.pid.load(std::memory_order_relaxed) < 0 ||
        slot.state.load(std::memory_order_relaxed) >= kStateCount ||
        slot.lastFailurePlusOne.load(std::memory_order_relaxed) > static_cast<std::uint32_t>(kFailureRecords))
        return false;
    // Zero means the moment has not come; a stamp below zero is not one the recorder's clock
    // gives.
    for (std::size_t m = 0; m < kMilestoneCount; ++m)
        if (slot.firstNs[m].load(std::memory_order_relaxed) < 0 ||
            slot.latestNs[m].load(std::memory_order_relaxed) < 0)
            return false;
    for (const FailureRecord& record : slot.failures)
    {
        const std::uint32_t status = record.status.load(std::memory_order_acquire);
        // Relies on kReady being the highest status. The plain fields are looked at only in a
        // ready record, since a thread may still be filling in one marked kWriting.
        if (status > FailureRecord::kReady ||
            (status == FailureRecord::kReady &&
             ((record.phase >= kPhaseCount && !IsScriptPhaseCode(record.phase)) ||
              record.cause >= kCauseCount)))
            return false;
    }
    for (const SlotHistogram& histogram : slot.phases)
        if (!HistogramIsSound(histogram))
            return false;
    return true;
}
} // namespace Results
