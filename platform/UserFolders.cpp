/*
 * Chooses where settings and logs go by probing whether a folder is writable and falling back to
 * paths built from the environment or the password database. Folders and names are joined by plain
 * concatenation, so a non-empty folder must end in '/'. Only choosing the settings file can create
 * anything on disk; the log folder is merely named.
 */
#include "platform/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace platform
{
namespace
{
constexpr const char* kProgramFolder = "orva/";

std::string HomeDir()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/tmp";
}

// The base directory an XDG variable names; the specification ignores a relative one.
std::string XdgDir(const char* variable, const char* underHome)
{
    const char* value = std::getenv(variable);
    // With XDG_STATE_HOME unset and HOME=/home/u this gives /home/u/.local/state, and the function
    // returns /home/u/.local/state/orva/.
    std::string base = value != nullptr && value[0] == '/' ? std::string(value) : HomeDir() + "/" + underHome;
    if (base.back() != '/')
        base += '/';
    return base + kProgramFolder;
}

std::string FolderOf(const std::string& path)
{
    // "a/b.ini" gives "a/"; a bare "b.ini" gives "./".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}
} // namespace

bool IsWritableDir(const std::string& dir)
{
    // Creating a file needs search permission on the folder as well as write permission.
    return ::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
}

std::string UserConfigDir()
{
    return XdgDir("XDG_CONFIG_HOME", ".config");
}

std::string UserStateDir()
{
    return XdgDir("XDG_STATE_HOME", ".local/state");
}

std::string DefaultSettingsFile(const std::string& programDir, const std::string& fileName)
{
    if (IsWritableDir(programDir))
        return programDir + fileName;
    namespace fs = std::filesystem;
    const std::string dir = UserConfigDir();
    std::error_code error;
    // True only when the folder was newly made, so the mode of an existing one is left alone.
    if (fs::create_directories(dir, error))
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, error); // the user's alone
    const std::string file = dir + fileName;
    // Errors are not reported: the path is returned even if the folder or the copy could not be
    // made.
    if (!fs::exists(file, error) && fs::is_regular_file(programDir + fileName, error))
        fs::copy_file(programDir + fileName, file, error);
    return file;
}

std::string DefaultLogDir(const std::string& settingsFile)
{
    const std::string beside = FolderOf(settingsFile);
    return IsWritableDir(beside) ? beside + "logs/" : UserStateDir() + "logs/";
}
} // namespace platform
