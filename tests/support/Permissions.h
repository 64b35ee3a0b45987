#pragma once
// Root writes into a read-only folder: a test case that refuses a write by the folder's mode alone
// runs only for other users (CI runs as root; the other cases of the same test hold for both).
#include <unistd.h>

namespace ORVA::Testing
{
inline bool FolderModesHold()
{
    return ::geteuid() != 0;
}
} // namespace ORVA::Testing
