/*
 * Checks CProfile, which reads and writes settings files made of bracketed sections and key=value
 * lines. A typical test lays down a file byte for byte, opens a profile on it, then compares what
 * the read calls return and what the file holds afterwards. The fixture gives each test its own
 * temporary directory, and m_file names a file there that does not exist until the test or a
 * profile write creates it. One test shares a profile between threads; two start the separate
 * writer program, so that real processes compete or die in mid-work. Those two must wait for their
 * children before they inspect the final file.
 */
#include "platform/Profile.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program. StartChild passes it on so that children
// inherit this process's environment.
extern char** environ;

namespace
{
namespace fs = std::filesystem;

// Binary mode hands back the bytes as stored, which the line-end and byte order mark tests depend
// on. A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The stream closes on return, so the text has left its buffer before
// a test opens a profile on the file.
void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// args[0] must be the program's full path, because posix_spawn does not search PATH. Returns the
// child's pid, or -1 if it could not be started; the caller has to collect the child with
// WaitExit.
pid_t StartChild(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the posix_spawn call. posix_spawn
    // does not modify them, so the const_cast only satisfies its signature.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array has no length of its own; the null pointer marks its end.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Returns the raw wait status, not the exit code: callers take it apart with WIFEXITED,
// WEXITSTATUS or WIFSIGNALED. Gives -1 when waitpid fails for a reason other than an interruption.
int WaitExit(pid_t pid)
{
    int status = 0;
    // A signal that arrives during the wait ends waitpid with EINTR while the child may still be
    // running, so the wait is repeated.
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// ORVA_TEST_DIR has to be defined by the build and name the directory that holds the writer
// program.
const std::string kWriter = std::string(ORVA_TEST_DIR) + "/ProfileWriterChild";

class ProfileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp needs the six X at the end of the name and overwrites them in place, so after
        // the call pattern holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "orva-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_file = m_dir / "settings.ini";
    }
    // Also runs after a failed assertion, so failing tests clean up too. The error_code overload
    // reports a failed removal there instead of throwing out of the fixture.
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path m_dir;
    fs::path m_file;
};

// Holds one trap per line for the reader: a section that appears twice in different case, a key
// that does too, blanks around and inside values, a lone quote, and numbers with signs, trailing
// letters or too many digits. Big is 2^32 + 1, so keeping its low 32 bits gives 1.
const char* const kSample = "; written by hand\n"
                            "[Other]\n"
                            "Key=other\n"
                            "\n"
                            "[settings]\n"
                            "  SetType = 6475  \n"
                            "settype=1\n"
                            "Quoted=\"  spaced  \"\n"
                            "HalfQuoted=\"abc\n"
                            "Num=12abc\n"
                            "Neg=-42\n"
                            "Plus=+7\n"
                            "Alpha=abc\n"
                            "Empty=\n"
                            "Big=4294967297\n"
                            "\n"
                            "[Settings]\n"
                            "Late=5\n";

// One look-up, checked both as text and as an integer. The integer is asked for with default -9, a
// number that does not occur in the sample, so number == -9 means that the default came back.
struct ReadCase
{
    const char* section;
    const char* key;
    const char* text; // nullptr: missing
    int number;
};

TEST_F(ProfileTest, ReadsWithWindowsRules)
{
    WriteText(m_file, kSample);
    CProfile profile(m_file.string());
    ASSERT_TRUE(profile.CanRead());
    // Text that is present but does not start with a number gives 0, not the default, as Alpha
    // shows; digits count up to the first other character, so 12abc gives 12. Quotes are removed
    // only as a pair: Quoted loses them and keeps its inner blanks, HalfQuoted keeps its single
    // one.
    const ReadCase cases[] = {
        {"Settings", "SetType", "6475", 6475},    // section and key without regard to case, trimmed
        {"SETTINGS", "settype", "6475", 6475},    // the first of two matching keys wins
        {" Settings ", " SetType", "6475", 6475}, // names asked for are trimmed too
        {"Settings", "Quoted", "  spaced  ", 0},
        {"Settings", "HalfQuoted", "\"abc", 0},
        {"Settings", "Num", "12abc", 12},
        {"Settings", "Neg", "-42", -42},
        {"Settings", "Plus", "+7", 7},
        {"Settings", "Alpha", "abc", 0},
        {"Settings", "Empty", "", -9},        // empty counts as missing for integers
        {"Settings", "Big", "4294967297", 1}, // wraps like the Windows conversion
        {"Settings", "Late", nullptr, -9},    // only the first section of a name counts
        {"Settings", "Key", nullptr, -9},
        {"Other", "key", "other", 0},
        {"Missing", "SetType", nullptr, -9},
    };
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(profile.GetProfileString(c.section, c.key, "<none>"), c.text ? c.text : "<none>");
        EXPECT_EQ(profile.GetProfileInt(c.section, c.key, -9), c.number);
    }
}

TEST_F(ProfileTest, MissingFileGivesDefaults)
{
    // SetUp only names m_file, so no file exists here. Each read must fall back to the default
    // passed in, and the binary read, which takes none, must report no value.
    CProfile profile(m_file.string());
    EXPECT_FALSE(profile.CanRead());
    EXPECT_EQ(profile.GetProfileInt("Settings", "SetType", 3815), 3815);
    EXPECT_EQ(profile.GetProfileString("Settings", "Skin", "true"), "true");
    EXPECT_FALSE(profile.GetProfileBinary("Settings", "FailoverServerIP"));
}

TEST_F(ProfileTest, WriteCreatesMissingFile)
{
    CProfile profile(m_file.string());
    ASSERT_TRUE(profile.WriteProfileString("Settings", "Skin", "true"));
    EXPECT_EQ(ReadText(m_file), "[Settings]\nSkin=true\n");
    // The same object was built before the file existed, so CanRead has to reflect the file as it
    // is now, not as it was at construction.
    EXPECT_TRUE(profile.CanRead());
}

TEST_F(ProfileTest, WritesKeepEveryOtherLine)
{
    const std::string before = "; comment\n"
                               "[Other]\n"
                               "SetType=1\n"
                               "\n"
                               "[SETTINGS]\n"
                               "  settype = 3815\n"
                               "FullScreen=false\n"
                               "\n"
                               "[Tail]\n"
                               "x=y";
    WriteText(m_file, before);
    CProfile profile(m_file.string());
    ASSERT_TRUE(profile.WriteProfileInt("Settings", "SetType", 6475));      // in place, spelling kept
    ASSERT_TRUE(profile.WriteProfileString("Settings", "DefaultApp", "2")); // appended to its section
    ASSERT_TRUE(profile.WriteProfileString("New", "A", "b"));               // new section at the end
    // Only the part after the equals sign is replaced: "  settype = 3815" becomes "  settype
    // =6475", with indent and spelling kept. DefaultApp goes before the blank line that ends its
    // section, not after it. The last line, x=y, had no line end and must get one, or [New] would
    // be joined to it.
    EXPECT_EQ(ReadText(m_file), "; comment\n"
                                "[Other]\n"
                                "SetType=1\n"
                                "\n"
                                "[SETTINGS]\n"
                                "  settype =6475\n"
                                "FullScreen=false\n"
                                "DefaultApp=2\n"
                                "\n"
                                "[Tail]\n"
                                "x=y\n"
                                "[New]\n"
                                "A=b\n");
    EXPECT_EQ(profile.GetProfileInt("settings", "SETTYPE", 0), 6475);
    EXPECT_EQ(profile.GetProfileInt("Other", "SetType", 0), 1);
}

// An added line must take over the line ends the file already uses, and the carriage return must
// not show up in the value read back.
TEST_F(ProfileTest, KeepsWindowsLineEnds)
{
    WriteText(m_file, "[Settings]\r\nA=1\r\n");
    CProfile profile(m_file.string());
    ASSERT_TRUE(profile.WriteProfileString("Settings", "A", "2"));
    ASSERT_TRUE(profile.WriteProfileString("Settings", "B", "3"));
    EXPECT_EQ(ReadText(m_file), "[Settings]\r\nA=2\r\nB=3\r\n");
    EXPECT_EQ(profile.GetProfileString("Settings", "A"), "2");
}

TEST_F(ProfileTest, RefusedWritesLeaveFileUnchanged)
{
    const std::string before = "[Settings]\nA=1\n";
    WriteText(m_file, before);
    CProfile profile(m_file.string());
    // Each row breaks the line format: a line break in the value, an equals sign in the key, a
    // closing bracket in the section, an opening bracket at the start of the key, or a name with
    // nothing left after trimming.
    struct
    {
        const char* section;
        const char* key;
        const char* value;
    } const bad[] = {
        {"Settings", "A", "1\nB=2"}, {"Settings", "A=B", "1"}, {"Set]tings", "A", "1"}, {"", "A", "1"},
        {"Settings", " ", "1"},      {"Settings", "[A", "1"},
    };
    for (const auto& c : bad)
    {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_FALSE(profile.WriteProfileString(c.section, c.key, c.value));
    }
    // One comparison after the loop covers all rows, since a write that got through would have
    // changed the bytes.
    EXPECT_EQ(ReadText(m_file), before);

    // A path that exists but is no readable file is never replaced by a new one.
    CProfile directory(m_dir.string());
    EXPECT_FALSE(directory.CanRead());
    EXPECT_FALSE(directory.WriteProfileString("Settings", "A", "1"));
    EXPECT_TRUE(fs::is_directory(m_dir));
}

// Renaming a new file onto the link's own path would turn the link into a plain file and leave
// real.ini with the old value. Both the link and its target are therefore checked.
TEST_F(ProfileTest, WritingThroughSymbolicLinkKeepsTheLink)
{
    const fs::path real = m_dir / "real.ini";
    WriteText(real, "[Settings]\nA=1\n");
    fs::create_symlink(real, m_file);
    CProfile profile(m_file.string());
    ASSERT_TRUE(profile.WriteProfileString("Settings", "A", "2"));
    EXPECT_TRUE(fs::is_symlink(m_file));
    EXPECT_EQ(ReadText(real), "[Settings]\nA=2\n");
}

TEST_F(ProfileTest, BinaryAsMfcWritesIt)
{
    CProfile profile(m_file.string());
    const BYTE address[] = {0x0A, 0x00, 0x00, 0x05};
    ASSERT_TRUE(profile.WriteProfileBinary("Settings", "FailoverServerIP", address));
    // Each byte becomes two letters counted from A, the low four bits first. 0x0A has low half 10
    // and high half 0, giving KA; each 0x00 gives AA; 0x05 gives FA.
    EXPECT_EQ(profile.GetProfileString("Settings", "FailoverServerIP"), "KAAAAAFA");

    std::vector<BYTE> every(256);
    for (int i = 0; i < 256; ++i)
        every[i] = static_cast<BYTE>(i);
    ASSERT_TRUE(profile.WriteProfileBinary("Settings", "All", every));
    EXPECT_EQ(profile.GetProfileBinary("Settings", "all"), every);
    EXPECT_EQ(profile.GetProfileBinary("Settings", "FailoverServerIP"),
              std::vector<BYTE>(std::begin(address), std::end(address)));

    // These are stored without complaint as text and must be refused only when decoded. KAA has an
    // odd length, KAAQ goes one letter past P (the letter for 15), kaaa is in lower case, and "KA
    // A" contains a blank.
    for (const char* bad : {"KAA", "KAAQ", "kaaa", "KA A", ""})
    {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(profile.WriteProfileString("Settings", "Bad", bad));
        EXPECT_FALSE(profile.GetProfileBinary("Settings", "Bad"));
    }
}

// Every write changes the same file, so two writers working from the same old content would lose
// one of the keys. The names differ by thread and index, T0_0 to T3_49, so all 200 must be there
// at the end.
TEST_F(ProfileTest, ThreadsWritingAtOnceKeepEveryKey)
{
    CProfile profile(m_file.string());
    constexpr int kThreads = 4;
    constexpr int kKeys = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&profile, t]
            {
                for (int i = 0; i < kKeys; ++i)
                    EXPECT_TRUE(profile.WriteProfileInt(
                        "Settings", "T" + std::to_string(t) + "_" + std::to_string(i), i));
            });
    // All writers must be finished before the keys are counted. A lost key would then read as -1,
    // which no thread writes.
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kKeys; ++i)
            EXPECT_EQ(
                profile.GetProfileInt("Settings", "T" + std::to_string(t) + "_" + std::to_string(i), -1), i);
}

// Separate processes share no mutex, so this needs exclusion that works through the file system.
// The SetType line written first shows that content older than both writers survives too.
TEST_F(ProfileTest, ProcessesWritingAtOnceKeepEveryKey)
{
    constexpr int kKeys = 200;
    WriteText(m_file, "[Settings]\nSetType=4700\n");
    // Both children are started before either is waited for, so that their writes can overlap. No
    // filler is passed, so key A0 holds just "A0:".
    pid_t a = StartChild({kWriter, m_file.string(), "Settings", "A", std::to_string(kKeys)});
    pid_t b = StartChild({kWriter, m_file.string(), "Settings", "B", std::to_string(kKeys)});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int statusA = WaitExit(a);
    int statusB = WaitExit(b);
    // The child exits with 1 when a write is refused. It also exits with 0 when its own 60-second
    // limit stops it early, so the keys are still checked one by one below.
    ASSERT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0);
    ASSERT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0);

    CProfile profile(m_file.string());
    EXPECT_EQ(profile.GetProfileInt("Settings", "SetType", 0), 4700);
    for (const char* prefix : {"A", "B"})
        for (int i = 0; i < kKeys; ++i)
        {
            const std::string key = prefix + std::to_string(i);
            EXPECT_EQ(profile.GetProfileString("Settings", key), key + ":") << key;
        }
}

TEST_F(ProfileTest, WriterKilledHalfWayLeavesWholeFile)
{
    constexpr int kFiller = 20000; // large values make each rewrite long enough to be interrupted
    WriteText(m_file, "[Settings]\nSetType=6450\n");
    // 100000 is the highest count the child accepts; a larger one would make it exit at once. It
    // is meant to be far more than the child can finish before the kill.
    pid_t writer = StartChild({kWriter, m_file.string(), "Settings", "K", "100000", std::to_string(kFiller)});
    ASSERT_GT(writer, 0);

    // Let it get well into its work, then kill it without warning.
    CProfile profile(m_file.string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Keys are written in order, so once K20 can be read, K0 to K20 are all in the file. The
    // deadline ends the loop if the writer never gets that far.
    while (profile.GetProfileString("Settings", "K20").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = WaitExit(writer);
    // kill also succeeds on a child that has ended but has not been waited for, so only the status
    // proves that the signal stopped it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended before it could be killed";

    // Every line is whole: the first key, then K0..Kn-1 in order with complete values.
    const std::string text = ReadText(m_file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "[Settings]");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "SetType=6450");
    int n = 0;
    while (std::getline(lines, line))
    {
        const std::string key = "K" + std::to_string(n);
        // The full value is compared, so a line cut short anywhere fails. Two lines come before
        // K0, hence n + 3 as the line number in the message.
        ASSERT_EQ(line, key + "=" + key + ":" + std::string(kFiller, 'x')) << "line " << n + 3;
        ++n;
    }
    // The wait above saw K20, and K0 to K20 make 21 lines. A smaller count would mean that keys
    // already visible were lost.
    EXPECT_GE(n, 21);
    EXPECT_EQ(profile.GetProfileInt("Settings", "SetType", 0), 6450);
    // And the file can still be written; the killed writer's temporary file goes with that write.
    EXPECT_TRUE(profile.WriteProfileString("Settings", "After", "1"));
    EXPECT_EQ(profile.GetProfileString("Settings", "After"), "1");
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(m_dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before the comparison. The
    // lock file is expected to stay; a further name would be a leftover temporary.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".settings.ini.lock", "settings.ini"}));
}

// GetAppProfile takes no path, so the choice is state shared by the whole program. A new choice
// must lead to another profile object and not change the one already handed out. Neither path
// needs to name an existing file.
TEST(AppProfileTest, FollowsTheChosenPath)
{
    const std::string first = (fs::temp_directory_path() / "orva-app-a.ini").string();
    SetAppProfilePath(first);
    CProfile& a = GetAppProfile();
    EXPECT_EQ(a.GetPath(), first);
    SetAppProfilePath("/nonexistent/b.ini");
    EXPECT_EQ(GetAppProfile().GetPath(), "/nonexistent/b.ini");
    EXPECT_EQ(a.GetPath(), first); // an earlier reference stays valid
}
} // namespace

TEST_F(ProfileTest, StaleTemporaryOfAKilledWriterGoesWhenTheFileIsOpened)
{
    WriteText(m_file, "[Settings]\nSetType=6450\n");
    // The open below does not pass O_CREAT, so the lock file has to be there first.
    WriteText(m_dir / ".settings.ini.lock", "");
    WriteText(m_dir / ".settings.ini.Ab12Cd", "half a file"); // as mkostemp names them
    WriteText(m_dir / ".settings.ini.keep", "not one of ours");
    {
        // While a writer holds the lock, its temporary is not stale.
        const int held = ::open((m_dir / ".settings.ini.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // An flock lock belongs to the open file description, not to the process. It therefore
        // also shuts out a profile in this same process that opens the lock file for itself.
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        // Construction must return while the lock is held. If it waited for the lock, the test
        // would hang, because held is closed only afterwards.
        CProfile busy(m_file.string());
        EXPECT_TRUE(fs::exists(m_dir / ".settings.ini.Ab12Cd"));
        ::close(held);
    }
    // With the lock released by the close, opening a profile is enough to clear the leftover; no
    // write is needed.
    CProfile profile(m_file.string());
    EXPECT_FALSE(fs::exists(m_dir / ".settings.ini.Ab12Cd"));
    // mkostemp fills in six characters, as in Ab12Cd. The four of "keep" do not fit that pattern,
    // so the file must be left alone.
    EXPECT_TRUE(fs::exists(m_dir / ".settings.ini.keep"));
    EXPECT_EQ(profile.GetProfileInt("Settings", "SetType", 0), 6450);
}

TEST_F(ProfileTest, FileOverTheBoundIsNotReadableAndWritesSayWhy)
{
    {
        // The valid setting comes first and the 17 MiB of filler after it, so reading only the
        // start of the file would find 6450. Getting the default below shows that the file is
        // refused as a whole. The inner scope closes the stream before the profile opens the file.
        std::ofstream out(m_file, std::ios::binary);
        out << "[Settings]\nSetType=6450\n";
        out << std::string(17 * 1024 * 1024, ';');
    }
    CProfile profile(m_file.string());
    // The readable check and the reads agree: the caller says "Cannot open" and uses its defaults.
    EXPECT_FALSE(profile.CanRead());
    EXPECT_EQ(profile.GetProfileInt("Settings", "SetType", 3815), 3815);
    std::string value, error;
    EXPECT_EQ(profile.LookUpProfileString("Settings", "SetType", value, error), EProfileLookup::Failed);
    EXPECT_EQ(error, "larger than 16 MiB");
    platformtest::CStderrCapture capture;
    errno = ENOENT; // a stale errno must not be what the line says
    EXPECT_FALSE(profile.WriteProfileString("Settings", "SetType", "4700"));
    const std::string text = capture.Text();
    EXPECT_NE(text.find("cannot read before writing: larger than 16 MiB"), std::string::npos) << text;
    // This is the system's text for the ENOENT planted above; finding it would mean that the
    // message was built from errno instead of the real reason.
    EXPECT_EQ(text.find("No such file or directory"), std::string::npos) << text;
}

// Found, Missing and Failed let a caller tell "not set" from "could not look". A file that does
// not exist counts as Missing, not Failed.
TEST_F(ProfileTest, LookUpTellsAnUnreadableFileFromAMissingKey)
{
    WriteText(m_file, "[Settings]\nUserName=alice\n");
    CProfile profile(m_file.string());
    std::string value, error;
    EXPECT_EQ(profile.LookUpProfileString("Settings", "UserName", value, error), EProfileLookup::Found);
    EXPECT_EQ(value, "alice");
    EXPECT_EQ(profile.LookUpProfileString("Settings", "Password", value, error), EProfileLookup::Missing);
    CProfile missing((m_dir / "none.ini").string());
    EXPECT_EQ(missing.LookUpProfileString("Settings", "UserName", value, error), EProfileLookup::Missing);
    // A plain open of a FIFO for reading waits until someone opens it for writing, which nobody
    // does here. The look-up must return Failed instead of blocking.
    ASSERT_EQ(::mkfifo((m_dir / "fifo.ini").c_str(), 0600), 0);
    CProfile fifo((m_dir / "fifo.ini").string());
    EXPECT_EQ(fifo.LookUpProfileString("Settings", "UserName", value, error), EProfileLookup::Failed);
    EXPECT_EQ(error, "not a regular file");
    EXPECT_FALSE(fifo.CanRead());
}

// A file saved by a Windows editor starts with a UTF-8 byte order mark: its first section is found,
// a write changes the key in place (not a second [Settings] at the end) and the mark stays.
TEST_F(ProfileTest, ByteOrderMarkIsReadPastAndKept)
{
    const std::string bom = "\xEF\xBB\xBF";
    WriteText(m_file, bom + "[Settings]\r\nServerIP=10.0.0.1\r\nServerPort=7000\r\n");
    CProfile profile(m_file.string());
    EXPECT_EQ(profile.GetProfileString("Settings", "ServerIP"), "10.0.0.1");
    ASSERT_TRUE(profile.WriteProfileString("Settings", "ServerIP", "10.0.0.2"));
    ASSERT_TRUE(profile.WriteProfileString("Settings", "SetType", "6450"));
    EXPECT_EQ(ReadText(m_file),
              bom + "[Settings]\r\nServerIP=10.0.0.2\r\nServerPort=7000\r\nSetType=6450\r\n");
    // The listed name must not carry the three bytes of the mark in front of it.
    EXPECT_EQ(profile.GetSectionNames(), (std::vector<std::string>{"Settings"}));
}

TEST_F(ProfileTest, ListsSectionsAndTheKeysLookUpsSee)
{
    WriteText(m_file, kSample);
    const CProfile profile(m_file.string());
    // The later [Settings] is not listed again, because it differs from [settings] only in case.
    // The name is given as first written in the file.
    EXPECT_EQ(profile.GetSectionNames(), (std::vector<std::string>{"Other", "settings"}));
    // The first [settings] only, duplicates as written: what a look-up finds first comes first.
    EXPECT_EQ(profile.GetKeyNames(" Settings "),
              (std::vector<std::string>{"SetType", "settype", "Quoted", "HalfQuoted", "Num", "Neg", "Plus",
                                        "Alpha", "Empty", "Big"}));
    // An unknown section and a missing file both give an empty list, so callers can loop over the
    // result without a check.
    EXPECT_TRUE(profile.GetKeyNames("None").empty());
    EXPECT_TRUE(CProfile((m_dir / "missing.ini").string()).GetSectionNames().empty());
}
