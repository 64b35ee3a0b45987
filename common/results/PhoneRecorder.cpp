/*
 * Keeps one phone's record in a single PhoneSlot, either in the area the environment names or in a
 * private mapping, so callers need not know which. Attaching sets the area, phone number, slot and
 * script region together, and later calls work through those pointers. Durations reach the
 * histograms through one routine, whether they come from a Begin and End pair, a ready sample or a
 * computed origin; failures have a routine of their own. Counters and stamps change by relaxed
 * atomics, with release order kept for stores that publish earlier writes.
 */
#include "common/results/PhoneRecorder.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Results
{
namespace
{
// A failed exchange reloads `current`, so the loop ends once another thread has stored something
// at least as large. With 5 stored and threads offering 7 and 9, the result is 9 in either order.
template <typename T> void RaiseTo(std::atomic<T>& value, T candidate)
{
    T current = value.load(std::memory_order_relaxed);
    while (current < candidate && !value.compare_exchange_weak(current, candidate, std::memory_order_relaxed))
    {
    }
}

// Zero stands for "now", so a caller that already holds a stamp saves a clock read.
std::int64_t NowOr(std::int64_t atNs)
{
    return atNs != 0 ? atNs : MonotonicNs();
}

} // namespace

// The whole text must be a decimal number from 1 to 999999: "12" gives 12, while "", "12a", "-3"
// and "1000000" all give 0, the value of a phone without a number.
int PhoneFromEnvironment()
{
    const char* text = std::getenv(kPhoneVariable);
    if (!text)
        return 0;
    char* end = nullptr;
    const long phone = std::strtol(text, &end, 10);
    // A number too large for long comes back as LONG_MAX and fails the upper bound, so errno need
    // not be looked at.
    return (end != text && *end == '\0' && phone > 0 && phone < 1000000) ? static_cast<int>(phone) : 0;
}

namespace
{
// Set in a child forked after the recorder was made (a phone forked by the host's launcher, which
// loaded the plug-in): that child finds its own slot through its own environment on first use.
std::atomic<bool> g_forked{false};
} // namespace

CPhoneRecorder& CPhoneRecorder::Get()
{
    // Whoever outlives it must have made it first: the plug-in's module object does, so a controller
    // destroyed at unload still records into a live slot.
    static CPhoneRecorder recorder;
    // The plain load keeps the usual path to one read; the exchange then lets a single thread do
    // the re-attaching.
    if (g_forked.load(std::memory_order_relaxed) && g_forked.exchange(false)) [[unlikely]]
        recorder.AttachFromEnvironment();
    return recorder;
}

// The fork handler only stores a flag. Opening an area allocates, maps and may log, so that work
// waits for the child's next Get.
CPhoneRecorder::CPhoneRecorder()
{
    ::pthread_atfork(nullptr, nullptr, [] { g_forked.store(true, std::memory_order_relaxed); });
    AttachFromEnvironment();
}

// A private slot with phone number 0 is used when a variable is absent, the area does not open or
// the number is beyond its slots: phone 5 in an area of 4 is not recorded there.
void CPhoneRecorder::AttachFromEnvironment()
{
    const char* name = std::getenv(kAreaVariable);
    const int phone = PhoneFromEnvironment();
    std::unique_ptr<CResultsArea> area;
    if (name && phone > 0)
    {
        area = CResultsArea::Open(name);
        if (area && phone > area->GetSlotCount())
            area.reset();
    }
    if (area)
        AttachTo(std::move(area), phone);
    else
        AttachTo(CResultsArea::CreatePrivate(1), 0);
}

// Phone numbers start at 1 and slots at 0, so phone 3 gets slot 2, and phone 0 the first. The
// caller must keep `phone` within the area's slots. The old area is unmapped here, so references
// taken from it earlier end with this call.
void CPhoneRecorder::AttachTo(std::unique_ptr<CResultsArea> area, int phone)
{
    if (!area)
        std::abort(); // a private slot could not be mapped: nothing sensible is left to do
    m_pArea = std::move(area);
    m_nPhone = phone;
    m_pSlot = &m_pArea->Slot(phone > 0 ? phone - 1 : 0);
    // The area's script region when the run has a script; else a private one, made on first use.
    m_pScript = m_pArea->Script(phone > 0 ? phone - 1 : 0);
    m_pPrivateScript.reset();
    // Read anew at each attach, so a forked child stores its own pid and not its parent's.
    m_pSlot->pid.store(static_cast<std::int32_t>(::getpid()), std::memory_order_release);
}

void CPhoneRecorder::SetState(PhoneState state)
{
    MySlot().state.store(static_cast<std::uint32_t>(state), std::memory_order_relaxed);
}

PhoneState CPhoneRecorder::GetState() const
{
    const std::uint32_t state = m_pSlot->state.load(std::memory_order_relaxed);
    // The number comes from memory that other processes can map, so it is range-checked before it
    // becomes an enum.
    return state < kStateCount ? static_cast<PhoneState>(state) : PhoneState::Starting;
}

void CPhoneRecorder::Mark(Milestone milestone, std::int64_t atNs)
{
    const std::int64_t at = NowOr(atNs);
    std::int64_t never = 0;
    // The exchange succeeds only while the field is still zero: marks at 100 and then 250 leave
    // 100 as the first and 250 as the latest.
    MySlot().firstNs[Index(milestone)].compare_exchange_strong(never, at, std::memory_order_relaxed);
    MySlot().latestNs[Index(milestone)].store(at, std::memory_order_relaxed);
}

// A start of zero means the phase is idle. Beginning a running phase overwrites its start, and the
// time so far gives no sample.
void CPhoneRecorder::Begin(Phase phase, std::int64_t atNs)
{
    MySlot().phaseBeganNs[Index(phase)].store(NowOr(atNs), std::memory_order_relaxed);
}

bool CPhoneRecorder::BeginIfIdle(Phase phase, std::int64_t atNs)
{
    std::int64_t idle = 0;
    // Of two threads starting the same idle phase, one exchange finds zero and wins; the other
    // returns false and leaves the winner's start alone.
    return MySlot().phaseBeganNs[Index(phase)].compare_exchange_strong(idle, NowOr(atNs),
                                                                       std::memory_order_relaxed);
}

bool CPhoneRecorder::End(Phase phase, std::int64_t atNs)
{
    // Taking the start and stopping the clock is one step, so two threads ending the same phase
    // give one sample, not two.
    const std::int64_t began = MySlot().phaseBeganNs[Index(phase)].exchange(0, std::memory_order_relaxed);
    if (began == 0)
        return false;
    // A kernel stamp a little before the Begin (clocks read apart) is a phase of zero, never negative.
    Count(phase, std::max<std::int64_t>(NowOr(atNs) - began, 0));
    return true;
}

void CPhoneRecorder::Cancel(Phase phase)
{
    MySlot().phaseBeganNs[Index(phase)].store(0, std::memory_order_relaxed);
}

bool CPhoneRecorder::IsRunning(Phase phase) const
{
    return m_pSlot->phaseBeganNs[Index(phase)].load(std::memory_order_relaxed) != 0;
}

void CPhoneRecorder::Sample(Phase phase, std::int64_t durationNs)
{
    Count(phase, durationNs);
}

void CPhoneRecorder::Count(Phase phase, std::int64_t durationNs)
{
    // Rounds to the nearest microsecond: 1499 ns counts as 1, 1500 ns as 2.
    const std::uint64_t us = durationNs <= 0 ? 0 : static_cast<std::uint64_t>(durationNs + 500) / 1000;
    // One below the maximum, because the minimum is stored plus one and must not wrap to zero.
    const std::uint32_t clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX - 1));
    const int bucket = BucketOf(us);
    SlotHistogram& h = MySlot().phases[Index(phase)];
    // The readable range grows before the sample is counted, so a reader that sees the count scans it.
    RaiseTo<std::uint16_t>(h.lowFromTop, static_cast<std::uint16_t>(kBucketCount - bucket));
    // Both bounds grow from zero, where the range is empty. A sample in bucket 3 raises them to at
    // least kBucketCount - 3 and 4, which a reader turns back into a range that includes 3.
    RaiseTo<std::uint16_t>(h.highPlusOne, static_cast<std::uint16_t>(bucket + 1));
    h.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    h.sumUs.fetch_add(us, std::memory_order_relaxed);
    RaiseTo<std::uint32_t>(h.maxUs, clamped);
    // Stored plus one, so zero means "no sample yet".
    std::uint32_t current = h.minUsPlusOne.load(std::memory_order_relaxed);
    while ((current == 0 || clamped + 1 < current) &&
           !h.minUsPlusOne.compare_exchange_weak(current, clamped + 1, std::memory_order_relaxed))
    {
    }
    // Counted last and with release, so a reader that acquires this count also sees the bucket,
    // sum and extremes behind it.
    h.count.fetch_add(1, std::memory_order_release);
}

void CPhoneRecorder::Fail(Phase phase, CauseKey cause, std::string_view example)
{
    MySlot().phaseBeganNs[Index(phase)].store(0, std::memory_order_relaxed);
    SetState(PhoneState::Failed);
    RecordFailure(static_cast<std::uint8_t>(phase), cause, example);
}

void CPhoneRecorder::FailScript(std::uint8_t phaseCode, CauseKey cause, std::string_view example)
{
    RecordFailure(phaseCode, cause, example);
}

// Failures alike in phase, cause and HTTP status share a record: three of them give a count of 3
// and the first one's text. A record another thread is still writing is passed over, not waited
// for, so one kind can take two records.
void CPhoneRecorder::RecordFailure(std::uint8_t phaseByte, CauseKey cause, std::string_view example)
{
    PhoneSlot& slot = MySlot();
    slot.failureTotal.fetch_add(1, std::memory_order_relaxed);
    const auto causeByte = static_cast<std::uint8_t>(cause.cause);
    const auto status = static_cast<std::uint16_t>(cause.httpStatus);
    const std::int64_t now = MonotonicNs();
    for (int i = 0; i < kFailureRecords; ++i)
    {
        FailureRecord& record = slot.failures[i];
        std::uint32_t state = record.status.load(std::memory_order_acquire);
        if (state == FailureRecord::kFree)
        {
            // Claim it; a thread that loses the race looks at it again as a taken record.
            if (record.status.compare_exchange_strong(state, FailureRecord::kWriting,
                                                      std::memory_order_acquire))
            {
                record.phase = phaseByte;
                record.cause = causeByte;
                record.httpStatus = status;
                const std::size_t n = std::min(example.size(), kExampleBytes - 1);
                std::memcpy(record.example, example.data(), n);
                record.example[n] = '\0';
                record.lastNs.store(now, std::memory_order_relaxed);
                record.count.store(1, std::memory_order_relaxed);
                // Phase, cause, status and text are plain fields; this release store publishes
                // them, and they may be read only after kReady has been seen.
                record.status.store(FailureRecord::kReady, std::memory_order_release);
                slot.lastFailurePlusOne.store(static_cast<std::uint32_t>(i + 1), std::memory_order_relaxed);
                return;
            }
        }
        // A lost claim has reloaded `state`, so a record the winner has already finished can match
        // here at once.
        if (state == FailureRecord::kReady && record.phase == phaseByte && record.cause == causeByte &&
            record.httpStatus == status)
        {
            record.count.fetch_add(1, std::memory_order_relaxed);
            record.lastNs.store(now, std::memory_order_relaxed);
            slot.lastFailurePlusOne.store(static_cast<std::uint32_t>(i + 1), std::memory_order_relaxed);
            return;
        }
    }
    // No record was free or alike: the failure is still in the total, but its kind and text are
    // not kept.
    slot.failuresUnrecorded.fetch_add(1, std::memory_order_relaxed);
}

void CPhoneRecorder::Released()
{
    const std::int64_t now = MonotonicNs();
    Mark(Milestone::Released, now);
    const std::int64_t connectAt = Header().connectMonoNs.load(std::memory_order_acquire);
    // Zero means Connect was not set. A Connect stamp later than `now` gives no sample.
    if (connectAt > 0 && connectAt <= now)
        Count(Phase::Release, now - connectAt);
}

// One clock reading serves all the samples and marks, so they end at the same moment.
void CPhoneRecorder::PictureShown()
{
    const std::int64_t now = MonotonicNs();
    // Read before the mark below fills this field.
    const bool first = m_pSlot->firstNs[Index(Milestone::FirstPicture)].load(std::memory_order_relaxed) == 0;
    Mark(Milestone::Update, now);
    End(Phase::Update, now);
    // True only if a handshake's clock was running, so a later repaint does not turn a failed
    // state back to shown.
    if (End(Phase::FirstFrame, now))
        SetState(PhoneState::Shown);
    if (first)
    {
        Mark(Milestone::FirstPicture, now);
        SetState(PhoneState::Shown);
        // From Connect when the phone waited for it, else from its own start.
        const std::int64_t released =
            m_pSlot->firstNs[Index(Milestone::Released)].load(std::memory_order_relaxed);
        const std::int64_t connectAt = Header().connectMonoNs.load(std::memory_order_acquire);
        const std::int64_t origin =
            (released != 0 && connectAt > 0)
                ? connectAt
                : m_pSlot->firstNs[Index(Milestone::Started)].load(std::memory_order_relaxed);
        // With Connect at 2 s and the picture at 5 s, a released phone records 3 s; one that never
        // waited and started at 1 s records 4 s.
        if (origin > 0 && origin <= now)
            Count(Phase::ConnectToScreen, now - origin);
    }
}

// Records nothing when no key is waiting, since End finds its clock at zero.
void CPhoneRecorder::ScreenChanged()
{
    End(Phase::KeyToScreen);
}

// Allocates at most once per attachment, and the reference holds until the next AttachTo.
ScriptSlot& CPhoneRecorder::Script()
{
    if (!m_pScript)
    {
        m_pPrivateScript = std::make_unique<ScriptSlot>();
        m_pScript = m_pPrivateScript.get();
    }
    return *m_pScript;
}

void CPhoneRecorder::Reconnecting(std::int64_t atNs)
{
    MySlot().reconnections.fetch_add(1, std::memory_order_relaxed);
    Mark(Milestone::Reconnection, atNs);
}
} // namespace Results
