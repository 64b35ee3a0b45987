#pragma once
// The per-run results area: POSIX shared memory of this user only (mode 0600), made by the tester,
// one slot per phone. Each phone is the only writer of its slot (its UI thread and its worker, with
// lock-free atomics only: recording never blocks either thread); the tester reads every slot while
// the run lasts and after the hosts are gone. No socket and no lock on the hot path.
//
// A host is told its slot through the environment: kAreaVariable names the area, kPhoneVariable the
// phone's index (1-based, the launch number; slot index - 1).
//
// Layout: the header, the slots, then, when the run draws a mosaic, one thumbnail region per phone
// (its picture in small), each phone again the only writer of its own; and when the run has a user
// script, one script region per phone after those (its steps, checks and iterations, ScriptSlot.h).
// A slot takes what it records and no more.
#include "common/results/Histogram.h"
#include "common/results/ResultsModel.h"
#include "common/results/ScriptSlot.h"
#include "common/results/Thumbnail.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Results
{
// The environment the tester gives each host: its results area, its launch number (1-based, also its
// slot), and the tester's dialog frame "x,y,w,h" that the host's window keeps clear of.
inline constexpr const char* kAreaVariable = "ORVA_RESULTS_AREA";
inline constexpr const char* kPhoneVariable = "ORVA_PHONE_INDEX";
inline constexpr const char* kTesterRectVariable = "ORVA_TESTER_RECT";
// The tester asks a host to bring its windows forward (a mosaic tile was clicked) with this signal,
// sent only to a host of its run whose phone has attached to its slot: the host handles it by then.
inline constexpr int kBringForwardSignal = SIGUSR1;
// The phone's index the environment names (1-based); 0 when it names none or nothing usable.
int PhoneFromEnvironment();

inline constexpr std::uint32_t kAreaMagic = 0x4F525641; // "ORVA"
// 2: thumbnail regions after the slots; 3: the run key; 4: slots of their size, thumbnails optional,
// the loop and read lag histograms, script regions
inline constexpr std::uint32_t kAreaVersion = 4;
inline constexpr std::size_t kHeaderBytes = 4096;
// Distinct (phase, cause, status) failures a phone keeps with an example; more are only counted.
inline constexpr int kFailureRecords = 16;
inline constexpr std::size_t kExampleBytes = 112;

// One phase's histogram in a slot. minUs is stored plus one, so the zero-filled slot reads as empty.
struct SlotHistogram
{
    std::atomic<std::uint64_t> count;
    std::atomic<std::uint64_t> sumUs;
    std::atomic<std::uint32_t> minUsPlusOne;
    std::atomic<std::uint32_t> maxUs;
    // The range of buckets ever touched, so a reader scans only that: buckets kBucketCount - fromTop
    // to highPlusOne - 1. Both only grow (zero-filled: nothing touched), and both are raised before a
    // sample is counted.
    std::atomic<std::uint16_t> lowFromTop;
    std::atomic<std::uint16_t> highPlusOne;
    std::atomic<std::uint32_t> buckets[kBucketCount];
};

struct FailureRecord
{
    enum : std::uint32_t
    {
        kFree = 0,
        kWriting = 1,
        kReady = 2
    };
    std::atomic<std::uint32_t> status; // kReady: the fields below are final, only count grows
    std::uint8_t phase;
    std::uint8_t cause;
    std::uint16_t httpStatus;
    std::atomic<std::uint32_t> count;
    std::atomic<std::int64_t> lastNs; // monotonic
    char example[kExampleBytes];      // zero-terminated; the first occurrence's message
};

struct PhoneSlot
{
    std::atomic<std::int32_t> pid;    // nonzero once the phone has attached
    std::atomic<std::uint32_t> state; // PhoneState
    std::atomic<std::uint32_t> reconnections;
    std::atomic<std::uint32_t> failureTotal;
    std::atomic<std::uint32_t> failuresUnrecorded; // failures beyond kFailureRecords distinct kinds
    // The record of the phone's latest failure plus one (0: none), for "why did it end like this".
    std::atomic<std::uint32_t> lastFailurePlusOne;
    // Monotonic nanoseconds (CLOCK_MONOTONIC: one clock for every process of the machine); 0: never.
    std::atomic<std::int64_t> firstNs[kMilestoneCount];
    std::atomic<std::int64_t> latestNs[kMilestoneCount];
    // The phone's own bookkeeping: when a phase in progress began (0: none).
    std::atomic<std::int64_t> phaseBeganNs[kPhaseCount];
    FailureRecord failures[kFailureRecords];
    SlotHistogram phases[kPhaseCount];
};
// Slots lie one after the other, each on cache lines of its own.
inline constexpr std::size_t kSlotBytes = (sizeof(PhoneSlot) + 63) / 64 * 64;
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
              std::atomic<std::uint32_t>::is_always_lock_free);

struct AreaHeader
{
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t slotCount;
    std::uint32_t slotBytes;
    std::int64_t createdWallMs;
    // Set by the tester just before it sets Connect (0 until then).
    std::atomic<std::int64_t> connectMonoNs;
    std::atomic<std::int64_t> connectWallMs;
    // Where the thumbnail regions lie: from the area's start, one region of thumbnailBytes a phone;
    // thumbnailBytes is 0 when the area has none.
    std::uint64_t thumbnailOffset;
    std::uint32_t thumbnailBytes;
    std::uint16_t thumbnailMaxWidth;
    std::uint16_t thumbnailMaxHeight;
    // Drawn at random by the tester, the same for every phone of the run (their identities derive from it).
    std::uint64_t runKey;
    // Where the script regions lie: from the area's start, one region of scriptBytes a phone; both 0
    // when the run has no user script.
    std::uint64_t scriptOffset;
    std::uint32_t scriptBytes;
};

static_assert(sizeof(AreaHeader) <= kHeaderBytes);

// Monotonic and wall clocks as the results keep them.
std::int64_t MonotonicNs();
std::int64_t WallMs();

// Anything running as this user can write into an area, header included. So the area's geometry is
// what its creator made, or what an opener checked against the size it mapped, kept in the object and
// never read back from shared memory; a slot's figures are checked (SlotIsSound) before they are added.
// What an area holds for each phone beside its slot: a picture, for a mosaic; a script region, for a
// run with a user script.
enum class Pictures : bool
{
    None,
    ForMosaic
};
enum class ScriptRegions : bool
{
    None,
    PerPhone
};
struct AreaRegions
{
    Pictures pictures = Pictures::ForMosaic;
    ScriptRegions scripts = ScriptRegions::None;

    AreaRegions() = default;
    AreaRegions(Pictures p, ScriptRegions s = ScriptRegions::None) : pictures(p), scripts(s) {}
    AreaRegions(ScriptRegions s) : scripts(s) {}
};

class CResultsArea
{
public:
    // The random part of a new area's name (tests give their own).
    using NameDraw = std::function<std::uint64_t()>;

    // A new area of `slots` slots under a fresh name; nullptr with a log line when it cannot be made
    // (the space is reserved up front, so a full /dev/shm fails here and never later with SIGBUS).
    // The name has a random part, so nobody can take the next one in advance; a name already taken is
    // passed over for another, and when every try is taken the log line says who holds the last.
    static std::unique_ptr<CResultsArea> Create(int slots, AreaRegions regions = {});
    static std::unique_ptr<CResultsArea> Create(int slots, const NameDraw& draw, AreaRegions regions = {});
    // The area named `name`, made by another process of this user; nullptr with a log line when it
    // does not exist or is not a results area of this version whose slots all lie within it.
    static std::unique_ptr<CResultsArea> Open(const std::string& name);
    // An area in this process's memory only (a host recording for itself without a tester).
    static std::unique_ptr<CResultsArea> CreatePrivate(int slots, AreaRegions regions = {});
    // What Create reserves for `slots` phones.
    static std::size_t BytesFor(int slots, AreaRegions regions);
    using Pictures = Results::Pictures;
    ~CResultsArea();
    CResultsArea(const CResultsArea&) = delete;
    CResultsArea& operator=(const CResultsArea&) = delete;

    const std::string& GetName() const { return m_strName; } // empty for a private area
    int GetSlotCount() const { return m_nSlots; }
    std::uint64_t GetRunKey() const { return m_nRunKey; }
    AreaHeader& Header() { return *m_pHeader; }
    const AreaHeader& Header() const { return *m_pHeader; }
    PhoneSlot& Slot(int index);
    const PhoneSlot& Slot(int index) const;
    bool HasThumbnails() const { return m_regions.pictures == Pictures::ForMosaic; }
    // Only where HasThumbnails().
    ThumbnailRegion& Thumbnail(int index);
    const ThumbnailRegion& Thumbnail(int index) const;
    bool HasScriptRegions() const { return m_regions.scripts == ScriptRegions::PerPhone; }
    // The phone's script region; nullptr when the area has none.
    ScriptSlot* Script(int index);
    const ScriptSlot* Script(int index) const;
    // Removes the name (the creator does this when the run ends; mappings stay valid).
    void Unlink();
    // Removes areas of this user left by testers that died (their creator pid no longer runs); returns
    // their names, as GetName gives them.
    static std::vector<std::string> RemoveStale();

private:
    CResultsArea() = default;
    bool Map(int fd, std::size_t bytes);
    void Lay(int slots, AreaRegions regions, std::uint64_t runKey); // writes the header of a new area

    std::string m_strName;
    void* m_pMap = nullptr;
    std::size_t m_nBytes = 0;
    AreaHeader* m_pHeader = nullptr;
    int m_nSlots = 0;
    AreaRegions m_regions;
    std::uint64_t m_nRunKey = 0;
    bool m_bOwnsName = false;
};

// Reading a slot, for the tester and the host's own summary.
void ReadHistogram(const SlotHistogram& slot, CHistogram& into);
// False when the slot holds figures no phone records (a state or failure record of no kind, a
// histogram whose buckets do not add up to its count, a range beyond its buckets): the slot was
// written by something else, and its figures must not be added up.
bool SlotIsSound(const PhoneSlot& slot);
} // namespace Results
