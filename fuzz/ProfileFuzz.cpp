// The settings (INI) reader over any file, and a write into it: input "SECTION\nKEY\nVALUE\n" then the
// file's bytes. A write the reader refuses leaves the file as it was; a write it takes reads back as
// written (trimmed, outer quotes dropped), as a binary value too, and leaves every other key alone.
#include "FuzzCommon.h"

#include "platform/Profile.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace
{
std::string g_dir;

void RemoveDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

void WriteFile(const std::string& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ORVA::Fuzz::Check(fd >= 0);
    ORVA::Fuzz::Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string ReadFile(const CProfile& profile)
{
    std::string text;
    const int fd = ::open(profile.GetPath().c_str(), O_RDONLY | O_CLOEXEC);
    ORVA::Fuzz::Check(fd >= 0);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The key every settings file has, read before and after the write.
constexpr std::string_view kProbeSection = "Settings";
constexpr std::string_view kProbeKey = "ServerIP";
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // On tmpfs where there is one: every write syncs, and syncing a disk would slow the run a hundredfold.
    std::string base =
        ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string dir = base + "/orva-profile-fuzz-XXXXXX";
    ORVA::Fuzz::Check(::mkdtemp(dir.data()) != nullptr);
    g_dir = dir;
    std::atexit(RemoveDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using ORVA::Fuzz::Check;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view fields[3];
    for (std::string_view& field : fields)
    {
        const std::size_t nl = input.find('\n');
        if (nl == std::string_view::npos)
            return 0;
        field = input.substr(0, nl);
        input.remove_prefix(nl + 1);
    }
    const auto [section, key, value] = fields;

    const std::string path = g_dir + "/settings.ini";
    WriteFile(path, input);
    CProfile profile(path);
    Check(profile.CanRead());
    (void)profile.GetProfileInt(section, key, -1);
    (void)profile.GetProfileBinary(section, key);
    const std::string probeBefore = profile.GetProfileString(kProbeSection, kProbeKey, "<none>");
    // The profile's own rules for names: the fuzz checks the file's reading and writing, not them.
    const bool probeIsTarget =
        EqualsNoCase(TrimBlanks(section), kProbeSection) && EqualsNoCase(TrimBlanks(key), kProbeKey);

    if (!profile.WriteProfileString(section, key, value))
    {
        Check(ReadFile(profile) == input);
        return 0;
    }
    std::string_view expected = TrimBlanks(value);
    if (expected.size() >= 2 && expected.front() == '"' && expected.back() == '"')
        expected = expected.substr(1, expected.size() - 2);
    Check(profile.GetProfileString(section, key, "<none>") == expected);
    if (!probeIsTarget)
        Check(profile.GetProfileString(kProbeSection, kProbeKey, "<none>") == probeBefore);

    const std::span<const BYTE> bytes(reinterpret_cast<const BYTE*>(value.data()), value.size());
    Check(profile.WriteProfileBinary(section, key, bytes));
    const std::optional<std::vector<BYTE>> back = profile.GetProfileBinary(section, key);
    if (value.empty())
        Check(!back);
    else
        Check(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
    return 0;
}
