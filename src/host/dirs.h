#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::host {

// Directory descriptors reached without following symbolic links, so a link
// that is there before or swapped in during a request cannot redirect what is
// done relative to them. Every descriptor is close-on-exec.

// Opens name below parent as a directory without following a link. Fails
// with the bare ELOOP when name is a symbolic link, else with the bare errno
// of the open (ENOENT, ENOTDIR for a non-directory, ...).
Result<UniqueFd> OpenDirNoFollow(int parent, const std::string& name);

// The number of entries other than "." and ".." in the directory open as fd;
// a listing that fails counts what was read before, none if it cannot start.
size_t CountEntries(int fd);

// base + "/" + the components joined by "/": the path a failure names.
std::string PathBelow(const std::string& base, std::span<const std::string> components);

}  // namespace vizidu::host
