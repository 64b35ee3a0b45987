/*
 * Fills a temporary file in the target's own folder and renames it over the target at the end. The
 * calls go Open, Append as often as needed, then Commit. The first failure is kept in m_strError
 * and stops later pieces, and Discard, also run by the destructor, removes what was not committed.
 * An empty m_strTempPath marks a target written directly, where there is nothing to truncate,
 * rename or remove.
 */
#include "common/results/outputs/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Results
{
namespace
{
// The mode a new file gets from open(2): 0666 less the umask. Read from /proc, since umask(2) can
// only be read by setting it, which would race with other threads creating files.
mode_t NewFileMode()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        // The value is octal: a umask of 0022 gives 0666 & ~0022 = 0644, also the answer when no
        // such line is found.
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 0644;
}

std::string FolderOf(const std::string& path)
{
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

CAtomicFile::CAtomicFile(std::string path) : m_strPath(std::move(path)) {}

CAtomicFile::~CAtomicFile()
{
    Discard();
}

bool CAtomicFile::Fail(const char* step, int error)
{
    // Later errors are mostly consequences, so the first one stays. `error` is passed in because a
    // cleanup call may change errno.
    if (m_strError.empty())
        m_strError = m_strPath + ": cannot write (" + step + "): " + std::strerror(error);
    return false;
}

void CAtomicFile::Discard()
{
    // May run repeatedly: both members are reset, so nothing is closed or removed twice.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_strTempPath.empty())
        ::unlink(m_strTempPath.c_str());
    m_strTempPath.clear();
}

bool CAtomicFile::Open()
{
    m_strTarget = m_strPath;
    mode_t mode = 0;
    struct stat existing
    {
    };
    if (::stat(m_strPath.c_str(), &existing) == 0)
    {
        if (S_ISDIR(existing.st_mode))
            return Fail("opening it", EISDIR);
        if (!S_ISREG(existing.st_mode))
        {
            // A device or a pipe the user named: nothing to replace, written as it is.
            m_fd = ::open(m_strPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            return m_fd >= 0 || Fail("opening it", errno);
        }
        // Replaced where it is, so a link to it keeps pointing at the new file, which keeps its mode.
        if (char* real = ::realpath(m_strPath.c_str(), nullptr))
        {
            m_strTarget = real;
            std::free(real);
        }
        mode = existing.st_mode & 07777;
    }
    else
        mode = NewFileMode();

    const std::string folder = FolderOf(m_strTarget);
    const std::size_t slash = m_strTarget.rfind('/');
    std::string temp =
        folder + "/." + m_strTarget.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    // The same folder means the same file system, which rename needs. mkostemp writes the chosen
    // name into `temp` and creates the file with mode 0600, hence the fchmod below.
    m_fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (m_fd < 0)
        return Fail(("creating a file in " + folder).c_str(), errno);
    m_strTempPath = temp;
    if (::fchmod(m_fd, mode) != 0)
    {
        const int error = errno;
        Discard();
        return Fail("setting its mode", error);
    }
    return true;
}

bool CAtomicFile::Append(std::string_view bytes)
{
    if (!m_strError.empty())
        return false;
    if (m_fd < 0)
        return Fail("writing", EBADF);
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing is reported as a full disk, since errno is not set then.
        const int error = n < 0 ? errno : ENOSPC;
        // Whole pieces only: what this one left behind is cut off again.
        if (!m_strTempPath.empty() && ::ftruncate(m_fd, m_nLength) == 0)
            ::lseek(m_fd, m_nLength, SEEK_SET);
        return Fail("writing", error);
    }
    // Advances for whole pieces only: if 100 bytes stand and the next 50 stop after 20, the file
    // is cut back to 100.
    m_nLength += static_cast<off_t>(done);
    return true;
}

bool CAtomicFile::Commit()
{
    if (!m_strError.empty() || m_fd < 0)
    {
        Discard();
        return m_strError.empty() ? Fail("writing", EBADF) : false;
    }
    if (m_strTempPath.empty())
    {
        const int closed = ::close(m_fd);
        m_fd = -1;
        return closed == 0 || Fail("closing", errno);
    }
    // Must precede the rename, or a crash could leave the name on a file whose data never reached
    // the disk.
    if (::fsync(m_fd) != 0)
    {
        const int error = errno;
        Discard();
        return Fail("syncing to disk", error);
    }
    const int closed = ::close(m_fd);
    // Reset before the check, so that Discard does not close the descriptor again.
    m_fd = -1;
    if (closed != 0)
    {
        const int error = errno;
        Discard();
        return Fail("closing", error);
    }
    if (::rename(m_strTempPath.c_str(), m_strTarget.c_str()) != 0)
    {
        const int error = errno;
        Discard();
        return Fail("putting it in place", error);
    }
    // The temporary name is gone; cleared, it leaves the destructor nothing to remove.
    m_strTempPath.clear();
    return true;
}

std::string WriteFileAtomically(const std::string& path, std::string_view bytes)
{
    CAtomicFile file(path);
    if (file.Open() && file.Append(bytes))
        file.Commit();
    return file.Error();
}
} // namespace Results
