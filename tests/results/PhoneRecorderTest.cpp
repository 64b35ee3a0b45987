/*
 * Checks that a phone's recorder writes figures another process can read, and that it loses none
 * when threads share it. The first test forks a child that attaches through environment variables
 * and records a short session; the parent waits for it to exit and then reads the slot. The second
 * uses the recorder of this process from two threads.
 */
#include "common/results/PhoneRecorder.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace Results;

// A phone in another process writes its slot; the tester's mapping reads what it wrote.
TEST(PhoneRecorderTest, AChildPhoneRecordsIntoItsSlotOfTheTestersArea)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(3);
    ASSERT_TRUE(area);
    area->Header().connectMonoNs.store(MonotonicNs());
    const pid_t child = fork();
    if (child == 0)
    {
        // Both variables must be set before the child's first Get(), which takes the area and the
        // phone number from them.
        setenv(kAreaVariable, area->GetName().c_str(), 1);
        setenv(kPhoneVariable, "2", 1);
        CPhoneRecorder& phone = CPhoneRecorder::Get();
        phone.Mark(Milestone::Started);
        phone.Released();
        phone.Begin(Phase::AppConfig);
        phone.End(Phase::AppConfig);
        phone.Begin(Phase::FirstFrame);
        phone.PictureShown();
        phone.Fail(Phase::ScreenConnect, CauseKey{Cause::Http, 403}, "HTTP/1.0 403 Forbidden");
        // Same phase and cause as before, so it raises the count of the first entry to 2 and the
        // earlier text stays as the example.
        phone.Fail(Phase::ScreenConnect, CauseKey{Cause::Http, 403}, "HTTP/1.0 403 Forbidden again");
        // _exit() keeps the child from running the rest of the test program. Its status carries
        // the one check made here to the parent.
        _exit(phone.PhoneIndex() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // Phones count from 1 and slots from 0, so phone 2 owns Slot(1).
    const PhoneSlot& slot = area->Slot(1);
    EXPECT_EQ(slot.pid.load(), child);
    EXPECT_EQ(area->Slot(0).pid.load(), 0) << "no other slot is touched";
    for (Phase phase : {Phase::Release, Phase::AppConfig, Phase::FirstFrame, Phase::ConnectToScreen})
    {
        CHistogram histogram;
        ReadHistogram(slot.phases[Index(phase)], histogram);
        EXPECT_EQ(histogram.Count(), 1u) << NameOf(phase);
    }
    EXPECT_NE(slot.firstNs[Index(Milestone::FirstPicture)].load(), 0);
    EXPECT_EQ(slot.failureTotal.load(), 2u);
    EXPECT_EQ(slot.failures[0].count.load(), 2u);
    EXPECT_EQ(slot.failures[0].httpStatus, 403);
    EXPECT_STREQ(slot.failures[0].example, "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(static_cast<PhoneState>(slot.state.load()), PhoneState::Failed);
}

TEST(PhoneRecorderTest, PhasesTimedFromTwoThreadsAddUpAndAnUnstartedPhaseRecordsNothing)
{
    CPhoneRecorder& phone = CPhoneRecorder::Get(); // a private slot: this process has no tester
    EXPECT_FALSE(phone.End(Phase::KeyToScreen));
    auto work = [&phone]
    {
        // Samples are in ns: i % 500 runs from 0 to 499, giving 0 to 499 µs. An increment lost
        // between the threads would leave the count below 20000.
        for (int i = 0; i < 10000; ++i)
            phone.Sample(Phase::Update, 1000 * (i % 500));
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    CHistogram update;
    ReadHistogram(phone.Slot().phases[Index(Phase::Update)], update);
    EXPECT_EQ(update.Count(), 20000u);
    EXPECT_EQ(update.MinUs(), 0u);
    EXPECT_EQ(update.MaxUs(), 499u);
}
