#pragma once
// Files written whole or not at all. A file is written beside the one it replaces under a temporary
// name, every write, the fsync and the close checked, and renamed over it only once all of it is on
// disk: a full disk, a read-only folder or a file-size limit leave the older file as it was, and the
// error names the file and why. Nothing here buffers, so no failure can hide in a later flush.
//
// A path that names a device or a pipe (/dev/stdout, a process substitution) has nothing to replace:
// it is written directly, with the same checks.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace Results
{
// Empty when `bytes` are in place at `path`; else "PATH: cannot write (STEP): WHY".
std::string WriteFileAtomically(const std::string& path, std::string_view bytes);

// A file filled a piece at a time while a run lasts and put in place at the end. Each piece is
// written whole or cut off again, so a full disk never leaves half a row; once a piece fails, the
// rest are refused and Commit reports that failure. Without a commit (a run that stopped before its
// end) the temporary file is removed and the older file stays.
class CAtomicFile
{
public:
    explicit CAtomicFile(std::string path);
    ~CAtomicFile();
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;

    // Creates the temporary file; false with Error() set when it cannot.
    bool Open();
    // False once anything has failed (this piece or an earlier one).
    bool Append(std::string_view bytes);
    // Syncs, closes and renames into place; false with Error() set, the older file kept.
    bool Commit();

    const std::string& Path() const { return m_strPath; }
    // "PATH: cannot write (STEP): WHY" for the first failure; empty while all went well.
    const std::string& Error() const { return m_strError; }

private:
    bool Fail(const char* step, int error);
    void Discard();

    std::string m_strPath;     // as given, for messages
    std::string m_strTarget;   // where it is renamed to: the path with its symbolic links followed
    std::string m_strTempPath; // empty when writing directly (a device or a pipe)
    std::string m_strError;
    int m_fd = -1;
    off_t m_nLength = 0; // bytes written whole so far
};
} // namespace Results
