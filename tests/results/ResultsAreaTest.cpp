// The results area as anything else running as this user may leave it: a header scribbled over,
// slots of impossible figures, the next names taken in advance.
#include "common/results/PhoneRecorder.h"
#include "common/results/RunSummary.h"
#include "common/results/outputs/JsonOutput.h"
#include "common/results/outputs/TableOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Results;

namespace
{
// What the code under test writes to standard error while `run` runs.
std::string StderrOf(const std::function<void()>& run)
{
    // A file, not a pipe, because nothing reads it until `run` has returned, and a full pipe would
    // block the writer.
    std::FILE* capture = std::tmpfile();
    // Keeps the real standard error so it can be put back. The redirection is of the descriptor,
    // so it holds for the whole process while `run` runs.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    // Has to return normally, since the descriptor is restored only afterwards.
    run();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // The duplicated descriptor shares its file position with this stream, so after the writing it
    // stands at the end.
    std::rewind(capture);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;)
        text.append(buffer, n);
    std::fclose(capture);
    return text;
}

// The start of the names of one creator's areas: user id, then process id. The closing dash keeps
// process 12 from matching the names of process 123.
std::string AreaPrefix(pid_t creator)
{
    return "/orva-results-" + std::to_string(::getuid()) + "-" + std::to_string(creator) + "-";
}

// Makes a shared-memory object under `name` as someone other than the tester might.
void Occupy(const std::string& name, mode_t mode)
{
    // O_EXCL makes this fail if the name exists, so the test never takes over an object it did not
    // make. The mode is set separately because the umask could take bits away from the one given
    // here.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // A fatal assertion leaves only this function; the calling test goes on and meets the failure
    // in its own checks.
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ::fchmod(fd, mode);
    ::close(fd);
}

// Tells whether the object can be opened for reading, so a name that exists but may not be read
// counts as absent too.
bool Exists(const std::string& name)
{
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// Phones count from 1 and slots from 0: phone 2 writes to Slot(1). The recorder gets its own
// mapping, opened by name, so what the test reads through `area` has passed through shared memory.
CPhoneRecorder& PhoneOf(const CResultsArea& area, int phone)
{
    CPhoneRecorder& recorder = CPhoneRecorder::Get();
    recorder.AttachTo(CResultsArea::Open(area.GetName()), phone);
    return recorder;
}
} // namespace

// The creator has to go by the geometry it knew when it made the area. The header can be written
// by others at any time, so a count or offset read from it later could lead outside the mapping.
TEST(ResultsAreaTest, AHeaderScribbledOverAfterCreationChangesNothingTheTesterReads)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(3);
    ASSERT_TRUE(area);
    CPhoneRecorder& phone = PhoneOf(*area, 2);
    phone.Sample(Phase::Update, 2'000'000);
    phone.SetState(PhoneState::Shown);

    AreaHeader& header = area->Header(); // the same shared memory any process of the user can map
    // Taken at its word, this count would send a loop over the slots far past the three that
    // exist.
    header.slotCount = 0x7fffffff;
    header.thumbnailOffset = std::uint64_t{1} << 40;

    EXPECT_EQ(area->GetSlotCount(), 3);
    Thumbnail none;
    // An address worked out from the offset written above would lie 2^40 bytes away, far outside
    // the mapping.
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_FALSE(ReadThumbnail(area->Thumbnail(slot), none)) << "within the area, and empty";
    const CRunSummary summary = CRunSummary::FromArea(*area, std::vector<HostInfo>(3), RunInfo{});
    // All three slots count as started, although only phone 2 recorded something.
    EXPECT_EQ(summary.phonesStarted, 3);
    EXPECT_EQ(summary.updates, 1u);
    EXPECT_EQ(summary.states[Index(PhoneState::Shown)], 1u);
}

// A run without a mosaic reserves no picture for its phones: the area is the header and the slots, and
// a phone attached to it writes no thumbnail; one with a mosaic has a region for each.
TEST(ResultsAreaTest, PicturesTakeRoomOnlyWhenAMosaicIsDrawn)
{
    using Pictures = CResultsArea::Pictures;
    for (const Pictures pictures : {Pictures::None, Pictures::ForMosaic})
    {
        const bool thumbnails = pictures == Pictures::ForMosaic;
        std::unique_ptr<CResultsArea> area = CResultsArea::Create(4, pictures);
        ASSERT_TRUE(area);
        struct stat info = {};
        // Opened by name to ask the system for the object's real size, independent of what the
        // area says of itself.
        const int fd = ::shm_open(area->GetName().c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fstat(fd, &info), 0);
        ::close(fd);
        EXPECT_EQ(static_cast<std::size_t>(info.st_size), CResultsArea::BytesFor(4, pictures));
        EXPECT_EQ(CResultsArea::Open(area->GetName())->HasThumbnails(), thumbnails);
        // The last phone, whose slot ends the slot region, so a wrong size or offset would show
        // here first.
        CPhoneRecorder& phone = PhoneOf(*area, 4);
        // A null pointer is how the recorder knows that it has no picture to write.
        EXPECT_EQ(phone.Thumbnail() != nullptr, thumbnails);
        phone.Sample(Phase::AppConfig, 1000);
        EXPECT_EQ(area->Slot(3).phases[Index(Phase::AppConfig)].count.load(), 1u);
    }
    // 2,000 phones without a mosaic: a slot each and the header, nothing more.
    EXPECT_EQ(CResultsArea::BytesFor(2000, Pictures::None), kHeaderBytes + 2000 * kSlotBytes);
    // A slot may be padded by less than 64 bytes, so that room for a picture cannot slip back into
    // it.
    EXPECT_LT(kSlotBytes, sizeof(PhoneSlot) + 64);
}

// Open checks the header against the size of the object it mapped and against its own layout. A
// mismatch gives a null pointer and a message, which is the same for every case here.
TEST(ResultsAreaTest, APhoneOpensOnlyAnAreaWhoseHeaderMatchesWhatItMapped)
{
    struct Case
    {
        const char* what;
        std::function<void(AreaHeader&)> scribble;
    };
    // The untouched area comes first to show that a sound header is accepted; without it, an Open
    // that refused everything would pass. The cases run from absurd values to a count of 4 in an
    // area made for 3.
    const Case cases[] = {
        {"untouched", [](AreaHeader&) {}},
        {"slotCount 0x7fffffff", [](AreaHeader& h) { h.slotCount = 0x7fffffff; }},
        {"slotCount 0xffffffff", [](AreaHeader& h) { h.slotCount = 0xffffffff; }},
        {"one slot more than made", [](AreaHeader& h) { h.slotCount = 4; }},
        {"no slot", [](AreaHeader& h) { h.slotCount = 0; }},
        {"thumbnailOffset 2^40", [](AreaHeader& h) { h.thumbnailOffset = std::uint64_t{1} << 40; }},
        {"slotBytes", [](AreaHeader& h) { h.slotBytes = 1; }},
        {"an older version", [](AreaHeader& h) { h.version = kAreaVersion - 1; }},
    };
    for (const Case& c : cases)
    {
        // A new area for each case, so that one case's change does not carry over to the next.
        std::unique_ptr<CResultsArea> area = CResultsArea::Create(3);
        ASSERT_TRUE(area);
        c.scribble(area->Header());
        std::unique_ptr<CResultsArea> opened;
        const std::string log = StderrOf([&] { opened = CResultsArea::Open(area->GetName()); });
        // The case is recognised by its text, so the two strings have to change together.
        if (std::string(c.what) == "untouched")
        {
            ASSERT_TRUE(opened) << log;
            EXPECT_EQ(opened->GetSlotCount(), 3);
            // The run key has to be the same on both sides, as both look at one area.
            EXPECT_EQ(opened->GetRunKey(), area->GetRunKey());
        }
        else
        {
            EXPECT_FALSE(opened) << c.what;
            EXPECT_NE(log.find("its header does not match its size"), std::string::npos)
                << c.what << ": " << log;
        }
    }
}

// Five slots, three of them spoiled in different ways. The summary has to drop each spoiled slot
// whole, count it, and keep the figures of the two sound ones exact.
TEST(ResultsAreaTest, SlotsOfImpossibleFiguresAreLeftOutOfTheSummaryAndCounted)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(5);
    ASSERT_TRUE(area);
    CPhoneRecorder& phone = PhoneOf(*area, 1);
    phone.Sample(Phase::Update, 1'000'000);
    phone.Sample(Phase::Update, 3'000'000);
    phone.Fail(Phase::ScreenConnect, Cause::Lost, "closed");
    // Slot 2: random bytes. Slot 3: an update count its buckets do not hold. Slot 4: a state of no
    // kind. Slot 5: launched, never attached (all zero), which is sound.
    std::mt19937_64 random(17);
    std::vector<std::uint64_t> noise(sizeof(PhoneSlot) / 8);
    for (std::uint64_t& word : noise)
        word = random();
    // The cast to void* tells the compiler that overwriting a structure with atomic members byte
    // by byte is intended.
    std::memcpy(static_cast<void*>(&area->Slot(1)), noise.data(), noise.size() * 8);
    // With a process id the slot looks attached, so its other figures alone must give it away.
    area->Slot(2).pid.store(4242);
    // Five updates are claimed while the buckets are still all 0.
    area->Slot(2).phases[Index(Phase::Update)].count.store(5);
    area->Slot(3).pid.store(4243);
    // Valid states run from 0 to kStateCount - 1, so this is the first value past them.
    area->Slot(3).state.store(kStateCount);
    EXPECT_FALSE(SlotIsSound(area->Slot(1)));
    EXPECT_TRUE(SlotIsSound(area->Slot(4)));

    const CRunSummary summary = CRunSummary::FromArea(*area, std::vector<HostInfo>(5), RunInfo{});
    // The two figures make up the whole area: 3 corrupted + 2 started = 5 slots.
    EXPECT_EQ(summary.phonesCorrupted, 3);
    EXPECT_EQ(summary.phonesStarted, 2);
    EXPECT_EQ(summary.states[Index(PhoneState::Failed)], 1u);
    EXPECT_EQ(summary.states[Index(PhoneState::Starting)], 1u);
    EXPECT_EQ(summary.updates, 2u) << "only the sound phone's updates";
    EXPECT_EQ(summary.FailureTotal(), 1u);
    // The rows of single phones leave out the same three slots.
    EXPECT_EQ(CRunSummary::PhoneRows(*area, std::vector<HostInfo>(5), 0).size(), 2u);
    EXPECT_NE(SummaryTable(summary).find("3 phones left out: their results were corrupted"),
              std::string::npos)
        << SummaryTable(summary);

    std::string error;
    // The count must survive being written and read back, or a report made from a saved summary
    // would hide the loss.
    const std::optional<CRunSummary> read = SummaryFromJsonText(SummaryToJsonText(summary), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->phonesCorrupted, 3);
    CRunSummary merged = *read;
    ASSERT_TRUE(merged.Merge(summary, error)) << error;
    // Merging adds the counts, 3 + 3, like those of two separate testers.
    EXPECT_EQ(merged.phonesCorrupted, 6);
}

// A run with a user script has a script region per phone, where the phone's recorder writes its
// steps and the tester reads them; a run without one is the size it always was.
TEST(ResultsAreaTest, AScriptedRunsAreaHasAScriptRegionPerPhoneThatTheTesterReads)
{
    // Both kinds go through the same recording steps, since a phone must be able to record its
    // script whether or not the area has room for it.
    for (const ScriptRegions scripts : {ScriptRegions::None, ScriptRegions::PerPhone})
    {
        const bool scripted = scripts == ScriptRegions::PerPhone;
        SCOPED_TRACE(scripted ? "with a script" : "without");
        std::unique_ptr<CResultsArea> area = CResultsArea::Create(3, scripts);
        ASSERT_TRUE(area);
        struct stat info
        {
        };
        // On Linux, shared-memory objects appear as files under /dev/shm, and the area's name
        // already begins with the slash.
        ASSERT_EQ(::stat(("/dev/shm" + area->GetName()).c_str(), &info), 0);
        EXPECT_EQ(static_cast<std::size_t>(info.st_size), CResultsArea::BytesFor(3, scripts));
        // The regions must be the only difference in size between the two kinds of area.
        EXPECT_EQ(CResultsArea::BytesFor(3, ScriptRegions::PerPhone) -
                      CResultsArea::BytesFor(3, ScriptRegions::None),
                  3 * kScriptRegionBytes);
        // Sets a limit of 256 KiB for each phone, worked out for 2,000 phones without the header.
        EXPECT_LE((CResultsArea::BytesFor(2000, scripts) - kHeaderBytes) / 2000, 256u * 1024) << "per phone";
        EXPECT_EQ(area->HasScriptRegions(), scripted);
        EXPECT_EQ(area->Script(0) != nullptr, scripted);
        // An index past the end gives null in both kinds of area, not an address outside the
        // mapping.
        EXPECT_EQ(area->Script(3), nullptr) << "past the last phone";

        CPhoneRecorder& phone = PhoneOf(*area, 2);
        // Script() gives a reference in either case, so the writes below need no test for a
        // missing region.
        ScriptSlot& script = phone.Script();
        const int search = ScriptSlotWriter::StepIndex(script, "search");
        ScriptSlotWriter::Record(script.steps[search], 120'000);
        script.steps[search].failed.store(1);
        script.checkPassed[ScriptSlotWriter::CheckIndex(script, "six items")].store(4);
        script.running.store(1);
        // The code lies beyond the ordinary phases, and the slot check must accept it even in an
        // area without script regions.
        phone.FailScript(kFirstStepPhaseCode + search, CauseKey{Cause::ScreenTimeout, 0}, "no entry screen");
        EXPECT_TRUE(SlotIsSound(area->Slot(1))) << "a step's failure is a failure a phone records";

        std::unique_ptr<CResultsArea> opened = CResultsArea::Open(area->GetName());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->HasScriptRegions(), scripted);
        if (!scripted)
        {
            // The same address on a second call shows that the private region lasts, so what was
            // recorded there is kept.
            EXPECT_EQ(&script, &phone.Script()) << "the phone keeps a private region";
            continue;
        }
        EXPECT_EQ(area->Script(1)->stepCount.load(), 1u) << "the creator's mapping sees it";
        // Read through a third mapping, neither the creator's nor the phone's, so the figures must
        // lie in the shared object itself.
        const ScriptFigures figures = ReadScriptSlot(*opened->Script(1));
        ASSERT_EQ(figures.steps.size(), 1u);
        EXPECT_EQ(figures.steps[0].name, "search");
        EXPECT_EQ(figures.steps[0].histogram.Count(), 1u);
        EXPECT_EQ(figures.steps[0].failed, 1u);
        ASSERT_EQ(figures.checks.size(), 1u);
        EXPECT_EQ(figures.checks[0].passed, 4u);
        EXPECT_EQ(opened->Script(1)->running.load(), 1u);
        // Phone 1 recorded nothing; a step here would mean that the regions overlap or are off by
        // one.
        EXPECT_EQ(ReadScriptSlot(*opened->Script(0)).steps.size(), 0u) << "another phone's region";
    }
}

// Script regions are described by an offset and a size, and both must agree with the object's real
// size. The cases claim regions that are not there, or misplace or resize those that are.
TEST(ResultsAreaTest, AnOpenerRefusesScriptRegionsTheAreaCannotHold)
{
    struct Case
    {
        const char* what;
        ScriptRegions made;
        std::function<void(AreaHeader&)> scribble;
    };
    const Case cases[] = {
        {"script regions in an area without them", ScriptRegions::None,
         [](AreaHeader& h)
         {
             // The most believable claim of all: the right size, placed just behind the pictures.
             // Only the object's length shows that there is nothing there.
             h.scriptBytes = static_cast<std::uint32_t>(kScriptRegionBytes);
             h.scriptOffset = h.thumbnailOffset + 3 * h.thumbnailBytes;
         }},
        {"an offset without regions", ScriptRegions::None, [](AreaHeader& h) { h.scriptOffset = 4096; }},
        {"regions of another size", ScriptRegions::PerPhone, [](AreaHeader& h) { h.scriptBytes = 4096; }},
        {"regions elsewhere", ScriptRegions::PerPhone, [](AreaHeader& h) { h.scriptOffset = kHeaderBytes; }},
        {"regions far away", ScriptRegions::PerPhone,
         [](AreaHeader& h) { h.scriptOffset = std::uint64_t{1} << 40; }},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<CResultsArea> area = CResultsArea::Create(3, c.made);
        ASSERT_TRUE(area);
        c.scribble(area->Header());
        std::unique_ptr<CResultsArea> opened;
        const std::string log = StderrOf([&] { opened = CResultsArea::Open(area->GetName()); });
        EXPECT_FALSE(opened) << c.what;
        EXPECT_NE(log.find("its header does not match its size"), std::string::npos) << c.what << ": " << log;
        // The creator still answers by what it made, whatever the header now says.
        EXPECT_EQ(area->HasScriptRegions(), c.made == ScriptRegions::PerPhone) << "the creator's geometry";
    }
}

// The reader looks at a slot while both of a phone's threads record into it: what it sees half
// written must never make a sound slot look corrupted.
TEST(ResultsAreaTest, ASlotReadWhileItsPhoneRecordsIsNeverTakenForCorrupted)
{
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(1);
    ASSERT_TRUE(area);
    CPhoneRecorder& phone = PhoneOf(*area, 1);
    // The number of threads still recording; the reader goes on until it reaches 0.
    std::atomic<int> running{2};
    auto record = [&](int seed)
    {
        for (int i = 0; i < 100000; ++i)
        {
            // Spreads the times over 0 to 199,999 microseconds so that many buckets are hit: i = 1
            // with seed 1 gives 7,920. The two seeds shift the threads' sequences against each
            // other, and odd and even rounds use different phases.
            phone.Sample(i % 2 ? Phase::Update : Phase::KeyToScreen, 1000LL * ((i * 7919 + seed) % 200000));
            // Twenty times in each thread, with codes 400 to 419, so new causes keep being added
            // while the slot is read.
            if (i % 5000 == 0)
                phone.Fail(Phase::Update, CauseKey{Cause::Http, 400 + (i / 5000) % 20}, "example");
        }
        --running;
    };
    std::thread ui(record, 1);
    std::thread worker(record, 2);
    int reads = 0;
    int corrupted = 0;
    // The second condition makes sure of at least one read, should both threads finish before the
    // loop begins.
    while (running.load() > 0 || reads == 0)
    {
        ++reads;
        corrupted += SlotIsSound(area->Slot(0)) ? 0 : 1;
    }
    ui.join();
    worker.join();
    EXPECT_EQ(corrupted, 0) << "of " << reads << " reads";
    // With both threads joined nothing is half written, so this checks the final figures
    // themselves.
    EXPECT_TRUE(SlotIsSound(area->Slot(0)));
}

TEST(ResultsAreaTest, CreationPassesOverTakenNamesAndSaysWhoHoldsTheLast)
{
    // The names the creator's pid and a sequence number would have given, taken in advance.
    std::vector<std::string> taken;
    for (int i = 0; i < 64; ++i)
    {
        taken.push_back(AreaPrefix(::getpid()) + std::to_string(i));
        Occupy(taken.back(), 0644);
    }
    std::unique_ptr<CResultsArea> area = CResultsArea::Create(1);
    ASSERT_TRUE(area);
    // The name ends in 16 characters after the prefix, not in a short sequence number, so names
    // that are easy to foretell do not get in its way.
    EXPECT_EQ(area->GetName().size(), AreaPrefix(::getpid()).size() + 16) << area->GetName();

    // A file of this user with another mode stands in for one of another user.
    const std::string held = AreaPrefix(::getpid()) + "000000000000000a";
    Occupy(held, 0644);
    taken.push_back(held);
    // The first two draws hit the held name and the third is free, so creation has to try again
    // more than once.
    std::vector<std::uint64_t> draws = {0xa, 0xa, 0xb};
    std::size_t next = 0;
    std::unique_ptr<CResultsArea> passed =
        CResultsArea::Create(1, [&] { return draws[next++ % draws.size()]; });
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->GetName(), AreaPrefix(::getpid()) + "000000000000000b");

    std::unique_ptr<CResultsArea> none;
    // This source always draws the taken name, so Create must give up after some tries and return
    // null, not loop for ever.
    const std::string log =
        StderrOf([&] { none = CResultsArea::Create(1, [] { return std::uint64_t{0xa}; }); });
    EXPECT_FALSE(none);
    // The message names the file's owner, which is this user here, so the expected text is built
    // from the same account entry.
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_NE(log.find("the last (" + held + ") by a file of user " + me->pw_name + " (uid " +
                       std::to_string(::getuid()) + ", mode 0644)"),
              std::string::npos)
        << log;
    // Shared-memory objects outlive the process that made them, so the names taken by hand are
    // removed by hand.
    for (const std::string& name : taken)
        ::shm_unlink(name.c_str());
}

TEST(ResultsAreaTest, RemoveStaleRemovesTheAreasOfDeadCreatorsOnly)
{
    // A child that ends at once provides a process id that was real and belongs to a dead process.
    // It leaves by _exit so that it does not run the parent's exit handlers or flush its buffers a
    // second time.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        ::_exit(0);
    // Until it is waited for, an ended child remains in the process table and its id still counts
    // as existing.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string stale = AreaPrefix(dead) + "00000000000000c1";
    // Mode 0600 here, unlike the 0644 that stands for another user's file above.
    Occupy(stale, 0600);
    std::unique_ptr<CResultsArea> live = CResultsArea::Create(1);
    ASSERT_TRUE(live);

    CResultsArea::RemoveStale();
    EXPECT_FALSE(Exists(stale));
    // This area's creator is the test itself, still running, so it must be left in place.
    EXPECT_TRUE(Exists(live->GetName()));
    ::shm_unlink(stale.c_str());
}
