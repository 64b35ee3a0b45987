/*
 * Checks which cookies CCookieStore loads from a file and hands out by kind, and what it does when
 * the file is malformed, absent or not a regular file. Record lays out the bytes of one cookie,
 * Load writes them to a file in a temporary directory and loads a store from it, and Enumerate
 * collects what Enum passes to its callback. One test goes through EnumCookies instead, whose
 * contents are shared by the process.
 */
#include "tests/support/ControlTestSupport.h"

#include "plugin/base/ByteOrder.h"
#include "plugin/control/CookieStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ORVA;
using namespace ORVATest;

namespace
{
// A 16-byte header holds the little-endian kind at 0, the scope at 8 and the two lengths as single
// bytes at 12 and 13; name and value follow. A length of -1 means the real size; another value
// lets a record claim more than it carries.
std::string Record(std::uint32_t kind, std::uint32_t scope, const std::string& name, const std::string& value,
                   int nameLength = -1, int valueLength = -1)
{
    BYTE header[16] = {};
    WriteLE32(header, kind);
    WriteLE32(header + 8, scope);
    header[12] = static_cast<BYTE>(nameLength < 0 ? name.size() : static_cast<std::size_t>(nameLength));
    header[13] = static_cast<BYTE>(valueLength < 0 ? value.size() : static_cast<std::size_t>(valueLength));
    return std::string(reinterpret_cast<char*>(header), 16) + name + value;
}

struct Given
{
    int kind;
    std::string name, value;
};

std::vector<Given> Enumerate(const CCookieStore& store, int kind)
{
    std::vector<Given> given;
    // The lambda captures nothing, so the vector travels through context. Name and value are
    // copied by their recorded lengths, without relying on a closing zero.
    const int result = store.Enum(
        kind,
        [](int k, void* context, int, const COOKIE_RECORD* record)
        {
            static_cast<std::vector<Given>*>(context)->push_back(
                {k, std::string(reinterpret_cast<const char*>(record->pName), record->nNameLength),
                 std::string(reinterpret_cast<const char*>(record->pValue), record->nValueLength)});
            return 0;
        },
        &given);
    EXPECT_EQ(result, 0);
    return given;
}

class CookieStoreTest : public ::testing::Test
{
protected:
    CCookieStore Load(const std::string& contents)
    {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before store.Load() reads it. Opening also empties the file, which lets one test call
        // Load twice.
        std::ofstream(m_dir.File("cookies"), std::ios::binary) << contents;
        CCookieStore store(m_dir.File("cookies"));
        store.Load();
        return store;
    }
    CTempDir m_dir;
};

TEST_F(CookieStoreTest, GivesOutByKindAndScope)
{
    auto store = Load(Record(1, 2, "s", "both") + Record(1, 0, "o", "own") + Record(0, 1, "z", "zero"));
    const auto zero = Enumerate(store, 0);
    ASSERT_EQ(zero.size(), 2u);
    EXPECT_EQ(zero[0].name, "z");
    EXPECT_EQ(zero[1].name, "s"); // list 0 first, then the other kind's scope-2 cookies
    const auto one = Enumerate(store, 1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].name, "s");
    EXPECT_EQ(one[1].value, "own");
    EXPECT_EQ(one[1].kind, 1);
    for (int bad : {2, -1})
        EXPECT_EQ(store.Enum(
                      bad, [](int, void*, int, const COOKIE_RECORD*) { return 0; }, nullptr),
                  -1);
    EXPECT_EQ(store.Enum(0, nullptr, nullptr), -1);
}

TEST_F(CookieStoreTest, DropsOversizedAndKindlessRecordsAndGoesOn)
{
    const std::string name(128, 'n');
    auto store = Load(Record(0, 0, name, std::string(128, 'v')) + // 256: fits exactly
                      Record(0, 0, name, std::string(129, 'v')) + // 257: dropped
                      Record(5, 0, "k", "kindless") +             // no list: dropped
                      Record(0, 0, "last", "one"));
    // A dropped record must still be stepped over by its full length, 257 bytes of name and value
    // in the first case, or "last" would not be found.
    const auto given = Enumerate(store, 0);
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].value.size(), 128u);
    EXPECT_EQ(given[1].name, "last");
}

TEST_F(CookieStoreTest, AnEmptyPartOrACutRecordEndsLoading)
{
    // "b" has an empty value, so "c" after it is not reached.
    auto empty = Load(Record(0, 0, "a", "1") + Record(0, 0, "b", "") + Record(0, 0, "c", "3"));
    EXPECT_EQ(empty.GetCount(0), 1u);
    auto cut = Load(Record(1, 0, "a", "1") + Record(1, 0, "bb", "2", 2, 9));
    EXPECT_EQ(cut.GetCount(1), 1u);
    CCookieStore missing(m_dir.File("none"));
    missing.Load();
    EXPECT_TRUE(Enumerate(missing, 0).empty());
}

TEST_F(CookieStoreTest, ProcessStoreReadsTheConfiguredFileOnce)
{
    std::ofstream(m_dir.File("jar"), std::ios::binary) << Record(0, 0, "name", "value");
    // Has to come before the first EnumCookies call in the process, as the file is read only once.
    WriteSettings("CookieFile=" + m_dir.File("jar") + "\n");
    int count = 0;
    auto counter = [](int, void* context, int, const COOKIE_RECORD*)
    {
        ++*static_cast<int*>(context);
        return 0;
    };
    EXPECT_EQ(EnumCookies(0, counter, &count), 0);
    std::ofstream(m_dir.File("jar"), std::ios::binary | std::ios::app) << Record(0, 0, "more", "later");
    EXPECT_EQ(EnumCookies(0, counter, &count), 0);
    EXPECT_EQ(count, 2); // one cookie, given twice: later changes are not seen
    EXPECT_EQ(EnumCookies(2, counter, &count), -1);
    WriteSettings("");
}
} // namespace

TEST_F(CookieStoreTest, AFifoUnderTheNameIsNotWaitedOn)
{
    const std::string path = m_dir.File("cookies");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    CCookieStore store(path);
    // Loading runs on its own thread because open() for reading on a FIFO can block until a writer
    // appears; the 5-second limit turns that into a failed check instead of a hung test.
    auto loading = std::async(std::launch::async, [&store] { store.Load(); });
    const bool returned = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned)
    {
        // Release the blocked open() so the test can end: a writer appears and goes.
        const int writer = ::open(path.c_str(), O_WRONLY);
        if (writer >= 0)
            ::close(writer);
        loading.wait();
    }
    EXPECT_TRUE(returned) << "Load() blocked in open() on a FIFO";
    EXPECT_TRUE(Enumerate(store, 0).empty());
}

TEST_F(CookieStoreTest, ADirectoryUnderTheNameGivesNoCookies)
{
    // On Linux a directory can be opened for reading and only the read fails, so a successful open
    // does not mean there are records.
    std::filesystem::create_directory(m_dir.File("cookies"));
    CCookieStore store(m_dir.File("cookies"));
    store.Load();
    EXPECT_TRUE(Enumerate(store, 0).empty());
}
