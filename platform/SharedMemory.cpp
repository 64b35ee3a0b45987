/*
 * Describes who owns a shared-memory name, for error messages, from the metadata of the file
 * behind it.
 */
#include "platform/SharedMemory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

std::string DescribeSharedMemoryHolder(const std::string& name)
{
    // glibc keeps the objects in the tmpfs at /dev/shm, the name without its leading slash.
    const std::string path = "/dev/shm/" + (name.empty() || name[0] != '/' ? name : name.substr(1));
    struct stat info
    {
    };
    // Needs no permission on the object itself, so another user's 0600 object can be described; a
    // symlink is not followed.
    if (::lstat(path.c_str(), &info) != 0)
        return std::string("nothing that can be looked at (") + std::strerror(errno) + ")";
    std::string user = "#" + std::to_string(info.st_uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid also returns 0, but with found null; user then stays numeric, such as
    // "#1000".
    if (::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        user = found->pw_name;
    char text[256];
    // The mask drops the file type: 0100644 prints as 0644.
    std::snprintf(text, sizeof text, "a %s of user %s (uid %u, mode %04o)",
                  S_ISREG(info.st_mode) ? "file" : "non-file", user.c_str(),
                  static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
    return text;
}
