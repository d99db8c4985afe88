#pragma once

#include <cstdint>
#include <sys/stat.h>

namespace vizidu {

// The mode word: permission bits 0-8 plus type and special flags in the high
// bits (31 directory, 27 symlink, 26 device, 25 pipe, 24 socket, 23 setuid,
// 22 setgid, 21 char device, 20 sticky).
uint32_t ModeWord(const struct stat& st);

// "file", "directory", "symlink" or "other", as the mode word says.
const char* ModeTypeName(uint32_t mode);

// Modification time in nanoseconds since the epoch.
int64_t MtimeNs(const struct stat& st);

}  // namespace vizidu
