#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace vizidu {

// Creates dir and its missing parents with mode (before the umask); existing
// directories are left as they are. Fails with the path error of the first
// directory that cannot be made ("mkdir PATH: not a directory" when a file is
// in the way).
Result<void> MakeDirs(const std::string& dir, mode_t mode);

}  // namespace vizidu
