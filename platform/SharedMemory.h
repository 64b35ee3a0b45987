#pragma once
// POSIX shared-memory objects of this system: the names are public (/dev/shm), so a name we cannot
// take may be held by someone else, and the error says who.
#include <string>

// Who holds the object named `name` ("/orva-..."): "a file of user NAME (uid N, mode 0644)", or why
// that cannot be told.
std::string DescribeSharedMemoryHolder(const std::string& name);
