#pragma once
// The phone's side of the results: what one emulated phone records about itself, into its slot of
// the run's results area (or, started without a tester, into a slot of its own memory that nobody
// reads unless the host writes it out).
//
// Threads: callable from the UI thread and the worker at once. Every operation is a few lock-free
// atomic operations and at most one clock read: it never blocks and never allocates (a failure's
// example text is copied into the slot, cut to its size).
#include "common/results/ResultsArea.h"
#include "common/results/ScriptSlot.h"

#include <memory>
#include <string_view>

namespace Results
{
class CPhoneRecorder
{
public:
    // The process's recorder, attached on first use to the slot the environment names
    // (kAreaVariable, kPhoneVariable), else to a private slot.
    static CPhoneRecorder& Get();

    // The launch number the tester gave this phone (1-based); 0 when it was started by hand.
    int PhoneIndex() const { return m_nPhone; }
    bool IsShared() const { return m_nPhone > 0; }
    const PhoneSlot& Slot() const { return *m_pSlot; }
    const AreaHeader& Header() const { return m_pArea->Header(); }
    // The phone's picture in small, for the mosaic (written on the UI thread only, CThumbnailWriter);
    // null when the run draws no mosaic.
    ThumbnailRegion* Thumbnail()
    {
        return m_pArea->HasThumbnails() ? &m_pArea->Thumbnail(m_nPhone > 0 ? m_nPhone - 1 : 0) : nullptr;
    }

    void SetState(PhoneState state);
    PhoneState GetState() const;
    // A moment reached now (or at `atNs`, monotonic): keeps the first and the latest occurrence.
    void Mark(Milestone milestone, std::int64_t atNs = 0);

    // Timing a phase: Begin (re)starts its clock, End records the time since as a sample.
    void Begin(Phase phase, std::int64_t atNs = 0);
    // Starts the clock only when it is not running (an update's first byte, a key before the picture
    // of the previous one came); true when it started.
    bool BeginIfIdle(Phase phase, std::int64_t atNs = 0);
    // True when the phase was running and a sample was recorded.
    bool End(Phase phase, std::int64_t atNs = 0);
    void Cancel(Phase phase);
    bool IsRunning(Phase phase) const;
    void Sample(Phase phase, std::int64_t durationNs);
    // An attempt of `phase` failed: counted under its cause with the message as an example (the first
    // message of each kind is kept), the phase's clock stops without a sample, the state becomes failed.
    void Fail(Phase phase, CauseKey cause, std::string_view example);
    void Fail(Phase phase, Cause cause, std::string_view example)
    {
        Fail(phase, CauseKey{cause, 0}, example);
    }

    // A failure of the phone's user script: `phaseCode` is kIterationPhaseCode or kFirstStepPhaseCode
    // plus the step's index. The phone's state and clocks are left as they are.
    void FailScript(std::uint8_t phaseCode, CauseKey cause, std::string_view example);
    // Where the user script records its steps, checks and iterations (UI thread only).
    ScriptSlot& Script();

    // Woke from Connect: the release sample runs from the moment the tester set it.
    void Released();
    // A picture was put on the screen: ends the update clock; the first one after a handshake also
    // ends first_frame, and the first of the phone's life connect_to_screen.
    void PictureShown();
    // The screen now differs from what it showed: ends key_to_screen (the answer to a key is the
    // next picture that differs, not the repaint of what was there).
    void ScreenChanged();
    // The phone tries to connect again (now, or at `atNs`): counted, and the latest one kept.
    void Reconnecting(std::int64_t atNs = 0);

    // For a host that writes its own summary and for tests.
    CResultsArea& Area() { return *m_pArea; }

    // Re-attaches to another slot (tests; a host that made its own area before the plug-in loads uses
    // the environment instead).
    void AttachTo(std::unique_ptr<CResultsArea> area, int phone);

private:
    CPhoneRecorder();
    // The area and slot the environment names (ORVA_RESULTS_AREA, ORVA_PHONE_INDEX), else a private one.
    void AttachFromEnvironment();
    PhoneSlot& MySlot() { return *m_pSlot; }
    void Count(Phase phase, std::int64_t durationNs);
    void RecordFailure(std::uint8_t phaseByte, CauseKey cause, std::string_view example);

    std::unique_ptr<CResultsArea> m_pArea;
    PhoneSlot* m_pSlot = nullptr;
    int m_nPhone = 0;
    ScriptSlot* m_pScript = nullptr;              // the area's region for this phone, or the private one
    std::unique_ptr<ScriptSlot> m_pPrivateScript; // without a region in the area
};
} // namespace Results
