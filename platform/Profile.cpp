#include "platform/Profile.h"

#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/internal/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace
{
// A settings file is a few hundred bytes; anything this large is not one, and reading it whole would
// only waste memory.
constexpr off_t kMaxProfileBytes = 16 * 1024 * 1024;

// Serialises this process's writers; the companion lock file serialises other processes.
std::mutex g_writeMutex;

using platform::internal::CFd;

enum class ReadResult
{
    Ok,
    Missing,
    Failed
};

// Reads the whole file. Missing only when the file does not exist, so a writer never mistakes an
// unreadable file for an empty one and overwrites it. On Failed, why says what went wrong (errno is
// not always the cause: a file too large or not regular has none).
ReadResult ReadWholeFile(const std::string& path, std::string& out, std::string* why = nullptr)
{
    out.clear();
    auto failed = [why](std::string text)
    {
        if (why)
            *why = std::move(text);
        return ReadResult::Failed;
    };
    // Non-blocking, so a FIFO or a device under the name cannot hold the reader in open().
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0)
        return errno == ENOENT ? ReadResult::Missing : failed(std::strerror(errno));
    struct stat st = {};
    if (::fstat(fd.Get(), &st) != 0)
        return failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return failed("not a regular file");
    if (st.st_size > kMaxProfileBytes)
        return failed("larger than " + std::to_string(kMaxProfileBytes / (1024 * 1024)) + " MiB");
    out.reserve(static_cast<size_t>(st.st_size));
    char buffer[8192];
    for (;;)
    {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return failed(std::strerror(errno));
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxProfileBytes))
            return failed("larger than " + std::to_string(kMaxProfileBytes / (1024 * 1024)) + " MiB");
        out.append(buffer, static_cast<size_t>(n));
    }
    return ReadResult::Ok;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One line of the file, split where it matters; the raw text is what gets written back.
struct Line
{
    std::string text; // without the line break
    enum Kind
    {
        Other,
        Section,
        Key
    } kind = Other;
    std::string name;  // section or key name, trimmed
    std::string value; // key value, trimmed
};

Line ParseLine(std::string text)
{
    Line line;
    line.text = std::move(text);
    std::string_view t = TrimBlanks(line.text);
    if (t.empty() || t.front() == ';')
        return line;
    if (t.front() == '[')
    {
        size_t close = t.find(']');
        if (close == std::string_view::npos)
            return line;
        line.kind = Line::Section;
        line.name = std::string(TrimBlanks(t.substr(1, close - 1)));
        return line;
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return line;
    line.kind = Line::Key;
    line.name = std::string(TrimBlanks(t.substr(0, eq)));
    line.value = std::string(TrimBlanks(t.substr(eq + 1)));
    return line;
}

// What a Windows editor puts before the first line when it saves UTF-8.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct Document
{
    std::vector<Line> lines;
    bool endsWithNewline = true;
    bool byteOrderMark = false; // read past, and written back as it was
    std::string eol = "\n";

    explicit Document(std::string_view text)
    {
        if (text.starts_with(kUtf8Bom))
        {
            byteOrderMark = true;
            text.remove_prefix(kUtf8Bom.size());
        }
        if (text.empty())
            return;
        endsWithNewline = text.back() == '\n';
        size_t pos = 0;
        while (pos < text.size())
        {
            size_t nl = text.find('\n', pos);
            size_t end = nl == std::string_view::npos ? text.size() : nl;
            lines.push_back(ParseLine(std::string(text.substr(pos, end - pos))));
            pos = end == text.size() ? end : end + 1;
        }
        if (!lines.empty() && !lines.front().text.empty() && lines.front().text.back() == '\r')
            eol = "\r\n";
    }
    // Index of the first key line `key` in the first section `section`, or npos.
    size_t FindKey(std::string_view section, std::string_view key, size_t* sectionEnd = nullptr,
                   bool* sectionFound = nullptr) const
    {
        bool inSection = false;
        bool found = false;
        size_t lastInSection = std::string::npos;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            const Line& line = lines[i];
            if (line.kind == Line::Section)
            {
                if (found)
                    break; // only the first section of that name counts
                inSection = EqualsNoCase(line.name, section);
                if (inSection)
                {
                    found = true;
                    lastInSection = i;
                }
                continue;
            }
            if (!inSection)
                continue;
            if (!TrimBlanks(line.text).empty())
                lastInSection = i;
            if (line.kind == Line::Key && EqualsNoCase(line.name, key))
                return i;
        }
        if (sectionEnd)
            *sectionEnd = lastInSection;
        if (sectionFound)
            *sectionFound = found;
        return std::string::npos;
    }

    std::string Serialise() const
    {
        std::string out(byteOrderMark ? kUtf8Bom : std::string_view());
        for (size_t i = 0; i < lines.size(); ++i)
        {
            out += lines[i].text;
            if (i + 1 < lines.size() || endsWithNewline)
                out += '\n';
        }
        return out;
    }
};

// The file's document; nullopt when it is missing or cannot be read.
std::optional<Document> ReadDocument(const std::string& path, bool* failed = nullptr,
                                     std::string* why = nullptr)
{
    std::string text;
    const ReadResult read = ReadWholeFile(path, text, why);
    if (failed)
        *failed = read == ReadResult::Failed;
    if (read != ReadResult::Ok)
        return std::nullopt;
    return Document(text);
}

std::optional<std::string> LookUp(const std::string& path, std::string_view section, std::string_view key,
                                  bool* failed = nullptr, std::string* why = nullptr)
{
    const std::optional<Document> doc = ReadDocument(path, failed, why);
    if (!doc)
        return std::nullopt;
    size_t i = doc->FindKey(TrimBlanks(section), TrimBlanks(key));
    if (i == std::string::npos)
        return std::nullopt;
    std::string_view value = doc->lines[i].value;
    // As GetPrivateProfileString: a value wholly in double quotes loses them.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

bool HasLineBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string LockPathFor(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "/." + name + ".lock";
}

std::string ResolveLinks(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path; // a dangling link: writing replaces the link itself
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Temporary files are only ever there while their writer holds the lock, so one found by the lock's
// holder belongs to a writer that was killed; left alone, killed clients would pile them up.
void RemoveStaleTemporaries(const std::string& dir, const std::string& base)
{
    const std::string prefix = "." + base + ".";
    constexpr size_t kTemplateSuffix = 6; // the XXXXXX of mkostemp
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* entry = ::readdir(d))
    {
        std::string_view name(entry->d_name);
        if (name.size() == prefix.size() + kTemplateSuffix && name.substr(0, prefix.size()) == prefix)
            ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}
} // namespace

CProfile::CProfile(std::string path) : m_strPath(std::move(path))
{
    // A writer killed between creating its temporary file and renaming it leaves the temporary behind.
    // When nobody holds the write lock now, no writer is running: clean them up here, not only at the
    // next write. The lock file is not created for this (a reader must not add files).
    const std::string target = ResolveLinks(m_strPath);
    CFd lockFd(::open(LockPathFor(target).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (lockFd.Get() >= 0 && ::flock(lockFd.Get(), LOCK_EX | LOCK_NB) == 0)
    {
        const size_t slash = target.rfind('/');
        RemoveStaleTemporaries(DirectoryOf(target),
                               slash == std::string::npos ? target : target.substr(slash + 1));
    }
}

bool CProfile::CanRead() const
{
    // The same test as every read: a file that reads as empty (too large, not regular) is not readable.
    std::string text;
    return ReadWholeFile(m_strPath, text) == ReadResult::Ok;
}

EProfileLookup CProfile::LookUpProfileString(std::string_view section, std::string_view key,
                                             std::string& value, std::string& error) const
{
    bool failed = false;
    std::optional<std::string> found = LookUp(m_strPath, section, key, &failed, &error);
    if (failed)
        return EProfileLookup::Failed;
    if (!found)
        return EProfileLookup::Missing;
    value = std::move(*found);
    return EProfileLookup::Found;
}

int CProfile::GetProfileInt(std::string_view section, std::string_view key, int defaultValue) const
{
    std::optional<std::string> value = LookUp(m_strPath, section, key);
    // GetPrivateProfileInt falls back to the default when the value is empty as well.
    if (!value || value->empty())
        return defaultValue;
    std::string_view s = *value;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
    {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Unsigned arithmetic wraps like the Windows conversion and cannot overflow.
    std::uint32_t result = 0;
    for (char c : s)
    {
        if (c < '0' || c > '9')
            break;
        result = result * 10u + static_cast<std::uint32_t>(c - '0');
    }
    if (negative)
        result = 0u - result;
    return static_cast<int>(result);
}

std::string CProfile::GetProfileString(std::string_view section, std::string_view key,
                                       std::string_view defaultValue) const
{
    std::optional<std::string> value = LookUp(m_strPath, section, key);
    return value ? *value : std::string(defaultValue);
}

std::vector<std::string> CProfile::GetSectionNames() const
{
    std::vector<std::string> names;
    if (const std::optional<Document> doc = ReadDocument(m_strPath))
    {
        for (const Line& line : doc->lines)
        {
            const bool seen =
                std::any_of(names.begin(), names.end(),
                            [&](const std::string& name) { return EqualsNoCase(name, line.name); });
            if (line.kind == Line::Section && !seen)
                names.push_back(line.name);
        }
    }
    return names;
}

std::vector<std::string> CProfile::GetKeyNames(std::string_view section) const
{
    std::vector<std::string> names;
    const std::optional<Document> doc = ReadDocument(m_strPath);
    if (!doc)
        return names;
    bool inSection = false;
    bool found = false;
    for (const Line& line : doc->lines)
    {
        if (line.kind == Line::Section)
        {
            if (found)
                break; // only the first section of that name counts, as for every look-up
            inSection = found = EqualsNoCase(line.name, TrimBlanks(section));
        }
        else if (inSection && line.kind == Line::Key)
            names.push_back(line.name);
    }
    return names;
}

std::optional<std::vector<BYTE>> CProfile::GetProfileBinary(std::string_view section,
                                                            std::string_view key) const
{
    std::optional<std::string> value = LookUp(m_strPath, section, key);
    if (!value || value->empty() || value->size() % 2 != 0)
        return std::nullopt;
    std::vector<BYTE> data(value->size() / 2);
    for (size_t i = 0; i < data.size(); ++i)
    {
        char low = (*value)[2 * i];
        char high = (*value)[2 * i + 1];
        if (low < 'A' || low > 'P' || high < 'A' || high > 'P')
            return std::nullopt;
        data[i] = static_cast<BYTE>(((high - 'A') << 4) | (low - 'A'));
    }
    return data;
}

bool CProfile::WriteProfileString(std::string_view section, std::string_view key, std::string_view value)
{
    // A line break would split the entry and a bracket or '=' would change what the line means.
    std::string_view trimmedSection = TrimBlanks(section);
    std::string_view trimmedKey = TrimBlanks(key);
    if (trimmedSection.empty() || trimmedKey.empty() || HasLineBreak(section) || HasLineBreak(key) ||
        HasLineBreak(value) || section.find(']') != std::string_view::npos ||
        key.find('=') != std::string_view::npos || trimmedKey.front() == '[' || trimmedKey.front() == ';')
    {
        LogLine("profile %s: refused to write key \"%.*s\" of section \"%.*s\" (invalid name or value)",
                m_strPath.c_str(), static_cast<int>(key.size()), key.data(), static_cast<int>(section.size()),
                section.data());
        return false;
    }

    // A settings file that is a symbolic link stays one: the link's target is what gets replaced.
    const std::string target = ResolveLinks(m_strPath);

    std::lock_guard<std::mutex> processLock(g_writeMutex);
    CFd lockFd(::open(LockPathFor(target).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lockFd.Get() < 0)
    {
        LogLine("profile %s: cannot open lock file: %s", m_strPath.c_str(), std::strerror(errno));
        return false;
    }
    while (::flock(lockFd.Get(), LOCK_EX) != 0)
    {
        if (errno != EINTR)
        {
            LogLine("profile %s: cannot lock: %s", m_strPath.c_str(), std::strerror(errno));
            return false;
        }
    }
    // The lock file is closed (and the lock dropped) when lockFd goes out of scope.

    std::string text;
    std::string why;
    ReadResult read = ReadWholeFile(target, text, &why);
    if (read == ReadResult::Failed)
    {
        LogLine("profile %s: cannot read before writing: %s", m_strPath.c_str(), why.c_str());
        return false;
    }

    Document doc(text);
    size_t sectionEnd = std::string::npos;
    bool sectionFound = false;
    size_t at = doc.FindKey(trimmedSection, trimmedKey, &sectionEnd, &sectionFound);
    if (at != std::string::npos)
    {
        // Keep the key as spelled in the file and everything before the '='.
        std::string& line = doc.lines[at].text;
        size_t eq = line.find('=');
        bool cr = !line.empty() && line.back() == '\r';
        line = line.substr(0, eq + 1) + std::string(value) + (cr ? "\r" : "");
        doc.lines[at] = ParseLine(std::move(line));
    }
    else
    {
        std::string cr = doc.eol == "\r\n" ? "\r" : "";
        Line entry = ParseLine(std::string(trimmedKey) + "=" + std::string(value) + cr);
        if (sectionFound)
        {
            doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd) + 1,
                             std::move(entry));
        }
        else
        {
            doc.lines.push_back(ParseLine("[" + std::string(trimmedSection) + "]" + cr));
            doc.lines.push_back(std::move(entry));
        }
        doc.endsWithNewline = true;
    }
    std::string newText = doc.Serialise();

    // Same directory as the file, so the rename is atomic.
    std::string dir = DirectoryOf(target);
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    RemoveStaleTemporaries(dir, base);
    std::string tempPath = dir + "/." + base + ".XXXXXX";
    CFd tempFd(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (tempFd.Get() < 0)
    {
        LogLine("profile %s: cannot create temporary file: %s", m_strPath.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st = {};
    mode_t mode = 0644;
    if (::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    bool ok =
        ::fchmod(tempFd.Get(), mode) == 0 && WriteAll(tempFd.Get(), newText) && ::fsync(tempFd.Get()) == 0;
    int savedErrno = errno;
    if (::close(tempFd.Release()) != 0)
        ok = false;
    if (ok && ::rename(tempPath.c_str(), target.c_str()) != 0)
    {
        savedErrno = errno;
        ok = false;
    }
    if (!ok)
    {
        ::unlink(tempPath.c_str());
        LogLine("profile %s: cannot write: %s", m_strPath.c_str(), std::strerror(savedErrno));
        return false;
    }
    // Make the rename itself durable.
    CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() >= 0)
        ::fsync(dirFd.Get());
    return true;
}

bool CProfile::WriteProfileInt(std::string_view section, std::string_view key, int value)
{
    return WriteProfileString(section, key, std::to_string(value));
}

bool CProfile::WriteProfileBinary(std::string_view section, std::string_view key, std::span<const BYTE> data)
{
    std::string text;
    text.reserve(data.size() * 2);
    for (BYTE b : data)
    {
        text += static_cast<char>('A' + (b & 0x0F));
        text += static_cast<char>('A' + (b >> 4));
    }
    return WriteProfileString(section, key, text);
}

namespace
{
std::mutex g_appProfileMutex;
// Every profile ever made stays alive, so a reference handed out earlier never dangles when the path
// is set again.
std::vector<std::unique_ptr<CProfile>> g_appProfiles;

std::string DefaultAppProfilePath()
{
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "settings.ini";
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/settings.ini";
}
} // namespace

void SetAppProfilePath(std::string path)
{
    std::lock_guard<std::mutex> lock(g_appProfileMutex);
    g_appProfiles.push_back(std::make_unique<CProfile>(std::move(path)));
}

CProfile& GetAppProfile()
{
    std::lock_guard<std::mutex> lock(g_appProfileMutex);
    if (g_appProfiles.empty())
        g_appProfiles.push_back(std::make_unique<CProfile>(DefaultAppProfilePath()));
    return *g_appProfiles.back();
}
