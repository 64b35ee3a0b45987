#include "tests/support/ControlTestSupport.h"

#include "platform/Profile.h"
#include "plugin/base/Settings.h"
#include "plugin/control/IdentityRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace ORVA;
using namespace ORVATest;

namespace
{
struct IdentityCase
{
    int r1, r2;
    BYTE expected[10];
};

class HardwareIdTest : public ::testing::TestWithParam<IdentityCase>
{
};

// The id is "09" followed by the first seven characters of r1 * r2 + 1250000000, written in
// decimal after wrapping to 32 signed bits, and a zero byte. For two draws of 32767 the sum is
// 2323676289, which wraps to a negative number, so the minus sign takes one of the seven places.
TEST_P(HardwareIdTest, MakesTheTenIdentityBytes)
{
    const IdentityCase& c = GetParam();
    const auto id = MakeHardwareId(c.r1, c.r2);
    EXPECT_EQ(std::memcmp(id.data(), c.expected, 10), 0)
        << std::string(reinterpret_cast<const char*>(id.data()), 9);
}

// The index is the position in the list of cases below, so a new case needs a name here at the
// same place.
std::string DrawName(std::size_t index)
{
    static const char* const kNames[] = {"FirstDrawZero", "SumWraps", "JustBelowTheWrap"};
    return kNames[index];
}

INSTANTIATE_TEST_SUITE_P(
    Draws, HardwareIdTest,
    ::testing::Values(
        // r1 = 0: "091250000"
        IdentityCase{0, 12345, {0x30, 0x39, 0x31, 0x32, 0x35, 0x30, 0x30, 0x30, 0x30, 0x00}},
        // r1 = r2 = 32767: the sum wraps to -1 971 291 007, "09-197129"
        IdentityCase{32767, 32767, {0x30, 0x39, 0x2D, 0x31, 0x39, 0x37, 0x31, 0x32, 0x39, 0x00}},
        // just below the wrap: 897 481 763 + 1 250 000 000 = 2 147 481 763, "092147481"
        IdentityCase{29959, 29957, {0x30, 0x39, 0x32, 0x31, 0x34, 0x37, 0x34, 0x38, 0x31, 0x00}}),
    [](const auto& info) { return DrawName(info.index); });

// "09", seven digits (or a minus sign and six), and a zero byte.
bool IsIdentity(const std::array<BYTE, 10>& id)
{
    const bool negative = id[2] == '-';
    return id[0] == '0' && id[1] == '9' && id[9] == 0 &&
           std::all_of(id.begin() + (negative ? 3 : 2), id.begin() + 9,
                       [](BYTE c) { return c >= '0' && c <= '9'; });
}

std::string Text(const std::array<BYTE, 10>& id)
{
    return std::string(reinterpret_cast<const char*>(id.data()), 9);
}

TEST(SettingsTest, TwoThousandPhonesOfOneRunPresentTwoThousandIdentities)
{
    for (std::uint64_t runKey : {0ull, 0x9e3779b97f4a7c15ull, ~0ull})
    {
        std::set<std::string> seen;
        for (int slot = 0; slot < 2000; ++slot)
        {
            const auto [r1, r2] = RunIdentityDraws(RunPlace{runKey, slot, 2000}, 0);
            const std::array<BYTE, 10> id = MakeHardwareId(r1, r2);
            ASSERT_TRUE(IsIdentity(id)) << Text(id);
            EXPECT_TRUE(seen.insert(Text(id)).second) << "slot " << slot << " repeats " << Text(id);
        }
    }
}

// Every identity a run walks through is reached by draws in range, each exactly once.
TEST(SettingsTest, ARunWalksEveryIdentityOnceBeforeAnyRepeats)
{
    const int count = static_cast<int>(kRunIdentities);
    std::vector<bool> seen(kRunIdentities, false);
    std::uint64_t distinct = 0;
    for (int slot = 0; slot < count; ++slot)
    {
        const auto [r1, r2] = RunIdentityDraws(RunPlace{0x0123456789abcdefull, slot, count}, 0);
        ASSERT_TRUE(r1 >= 0 && r1 <= 32767 && r2 >= 0 && r2 <= 32767) << slot;
        const std::array<BYTE, 10> id = MakeHardwareId(r1, r2);
        ASSERT_NE(id[2], '-') << "below the wrap";
        const std::size_t thousands = std::stoul(Text(id).substr(2)) - 1250000;
        ASSERT_LT(thousands, kRunIdentities);
        distinct += seen[thousands] ? 0 : 1;
        seen[thousands] = true;
    }
    EXPECT_EQ(distinct, kRunIdentities);
}

TEST(SettingsTest, EachControllerOfAProcessMakesANewIdentity)
{
    BYTE first[10];
    BYTE second[10];
    for (const std::optional<RunPlace>& place :
         {std::optional<RunPlace>(RunPlace{42, 3, 10}), std::optional<RunPlace>()})
    {
        CreateHardwareId(place);
        ASSERT_TRUE(GetHardwareId(first));
        CreateHardwareId(place);
        ASSERT_TRUE(GetHardwareId(second));
        EXPECT_NE(std::memcmp(first, second, 10), 0) << (place ? "in a run" : "without a run");
        std::array<BYTE, 10> id;
        std::memcpy(id.data(), second, 10);
        EXPECT_TRUE(IsIdentity(id)) << Text(id);
    }
}

TEST(SettingsTest, FirmwareCodeFollowsSetTypeAndStoresTheDeviceType)
{
    struct Case
    {
        const char* settings;
        int deviceType;
        const char* firmware;
        const char* title;
        int width, height;
    };
    // An empty profile means set type 3815. An unknown type such as 1234 is still stored as it is,
    // but gets the firmware code of the 3815, no title and a size of 240 by 320. FullScreen raises
    // the height of the 3815 from 255 to 320, and only in lower case.
    const Case cases[] = {
        {"", 3815, "3908K2R", "z3815", 240, 255},
        {"SetType=6475\n", 6475, "3916K7M", "6475k", 320, 240},
        {"SetType=6430\n", 6430, "3913K7W", "6430k", 240, 80},
        {"SetType=4700\n", 4700, "3908K2R", "i4700", 240, 255},
        {"SetType=1234\n", 1234, "3908K2R", "", 240, 320},
        {"SetType=3815\nFullScreen=TRUE\n", 3815, "3908K2R", "z3815", 240, 255},
        {"SetType=3815\nFullScreen=true\n", 3815, "3908K2R", "z3815", 240, 320},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.settings);
        WriteSettings(c.settings);
        char code[7];
        ASSERT_TRUE(GetFirmwareCode(code));
        // The code fills its seven chars without a terminator, so the length has to be given.
        EXPECT_EQ(std::string(code, 7), c.firmware);
        EXPECT_EQ(GetDeviceTypeCode(), c.deviceType);
        const DeviceModel model = GetDeviceModel(GetDeviceTypeCode(), ReadFullScreen());
        EXPECT_STREQ(model.pszName, c.title);
        EXPECT_EQ(model.nWidth, c.width);
        EXPECT_EQ(model.nHeight, c.height);
    }
    WriteSettings("");
    BYTE number = 0;
    EXPECT_TRUE(GetDeviceTypeNumber(number));
    // The same number that the identity request sends as x-ittype.
    EXPECT_EQ(number, 2);
}

TEST(SettingsTest, SwitchesAreOnlyTheExactTextTrue)
{
    WriteSettings("UseLightClient=true\nOneTimeConnection=True\nDefaultApp=3\n");
    EXPECT_TRUE(ReadUseLightClient());
    EXPECT_FALSE(ReadOneTimeConnection());
    EXPECT_FALSE(ReadFullScreen());
    EXPECT_EQ(ReadDefaultApp(), 3u);
    WriteSettings("");
    EXPECT_EQ(ReadDefaultApp(), 0u);
    EXPECT_EQ(ReadCookieFilePath(), "/flash0/cookies");
}

TEST(SettingsTest, CredentialsComeFromTheProfileElseTheDefaultsFile)
{
    // The defaults file ships in the output folder; the test binary lives elsewhere.
    SetDefaultsFilePath(ORVA_BIN_DIR "/orva-defaults.ini");
    WriteSettings("");
    EXPECT_EQ(GetUserName(), "u0347Qgsq");
    EXPECT_EQ(GetPassword(), "k8316forelamb");
    WriteSettings("UserName=alice\nPassword=\n");
    EXPECT_EQ(GetUserName(), "alice");
    // An empty password is a value of its own; only a key that is absent from the profile leads to
    // the defaults file.
    EXPECT_EQ(GetPassword(), ""); // present but empty is the profile's answer
    CTempDir dir;
    SetDefaultsFilePath(dir.File("missing.ini"));
    WriteSettings("");
    // A missing defaults file gives an empty name, not a failed read; the last test of this file
    // shows the difference.
    EXPECT_EQ(GetUserName(), "");
    // The path holds for the whole process, so tests that run later need it put back.
    SetDefaultsFilePath(ORVA_BIN_DIR "/orva-defaults.ini");
}

// The defaults file is read once per process: a change to it is seen only once the file is named again.
TEST(SettingsTest, DefaultsFileIsReadOnce)
{
    CTempDir dir;
    const std::string path = dir.File("defaults.ini");
    std::ofstream(path) << "[Settings]\nUserName=first\n";
    SetDefaultsFilePath(path);
    WriteSettings("");
    EXPECT_EQ(GetUserName(), "first");
    std::ofstream(path) << "[Settings]\nUserName=second\n";
    EXPECT_EQ(GetUserName(), "first");
    // Naming the file again, even under the same path, drops what was remembered and has it read
    // anew.
    SetDefaultsFilePath(path);
    EXPECT_EQ(GetUserName(), "second");
    SetDefaultsFilePath(ORVA_BIN_DIR "/orva-defaults.ini");
}

TEST(SettingsTest, FailoverKeysAreWrittenAsBinary)
{
    WriteSettings("");
    WriteFailoverServer({127, 0, 0, 1}, 0x1234);
    const auto ip = GetAppProfile().GetProfileBinary(kSettingsSection, "FailoverServerIP");
    const auto port = GetAppProfile().GetProfileBinary(kSettingsSection, "FailoverServerPort");
    // Both keys must exist before they are dereferenced below.
    ASSERT_TRUE(ip && port);
    EXPECT_EQ(*ip, (std::vector<BYTE>{127, 0, 0, 1}));
    std::uint32_t value = 0;
    ASSERT_EQ(port->size(), 4u);
    // Copied back without swapping: the port is stored as four bytes in the machine's own order,
    // unlike the big-endian numbers of the control messages.
    std::memcpy(&value, port->data(), 4);
    EXPECT_EQ(value, 0x1234u);
    WriteSettings("");
}
} // namespace

namespace
{
// Takes every descriptor the process may still open (a real EMFILE for whoever opens next), until
// destroyed.
class CDescriptorsExhausted
{
public:
    CDescriptorsExhausted()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Only the soft limit is lowered, to 4096 at most, so that using it up takes few calls.
        // The hard limit stays, which is what lets the destructor raise the soft one again.
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;)
            m_fds.push_back(fd);
        // Kept at once, before another call can change errno. The test checks it for EMFILE, which
        // shows that the loop ended for want of descriptors and not because descriptor 0 was
        // closed.
        m_nErrno = errno;
    }
    ~CDescriptorsExhausted()
    {
        for (int fd : m_fds)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    int Errno() const { return m_nErrno; }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
    int m_nErrno = 0;
};
} // namespace

TEST(SettingsTest, CredentialsThatCannotBeReadGiveNoIdentityRequest)
{
    SetDefaultsFilePath(ORVA_BIN_DIR "/orva-defaults.ini");
    // Written while files can still be opened; inside the block below nothing new can be.
    WriteSettings("UserName=alice\nPassword=pw\n");
    {
        CDescriptorsExhausted exhausted;
        ASSERT_EQ(exhausted.Errno(), EMFILE);
        // No value at all, as opposed to the empty text of a missing file: an unreadable profile
        // must not pass for one without a name, or a request with wrong credentials would go out.
        EXPECT_EQ(GetUserName(), std::nullopt);
        EXPECT_EQ(GetPassword(), std::nullopt);
        std::string why;
        EXPECT_EQ(BuildIdentityRequest("APPCONFIG / HTTP/1.0", {}, &why), std::nullopt);
        EXPECT_EQ(why, "the user name or password could not be read");
    }
    // With the descriptors released the same call succeeds, so the failure was not remembered.
    const auto request = BuildIdentityRequest("APPCONFIG / HTTP/1.0");
    ASSERT_TRUE(request.has_value());
    EXPECT_NE(request->find("x-username: alice\r\nx-password: pw\r\n"), std::string::npos);
}
