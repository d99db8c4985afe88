#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "host/prefix.h"

namespace vizidu::host {

// Mutations confined to claimed write prefixes under the temporary root
// (see prefix.h), each given the claimed directory and its target below it.
// Every directory below the prefix is reached with openat and O_NOFOLLOW,
// and every create, rename and removal is made relative to a
// directory descriptor, so no symbolic link on the way (there before or
// swapped in mid-request) can carry a change outside the prefix: a link on
// the way is refused with ELOOP. Thread-safe; concurrent mutations are
// ordered only by the file system.

// host.write_atomic: creates or replaces a regular file through a temporary
// file that is written, flushed and renamed into place, after which the
// directory is flushed too. A failure leaves no temporary file behind and the
// old target intact. {path, type, size, mtime_ns, atomic}.
Result<json::Value> WriteAtomic(const ClaimedDir& dir, const Target& target, const std::string& bytes);

// host.remove: deletes a regular file. {path, removed}.
Result<json::Value> Remove(const ClaimedDir& dir, const Target& target);

// host.rename: moves a non-directory within one prefix, replacing a
// non-directory destination. {path, type, size, mtime_ns, atomic}.
Result<json::Value> Rename(const ClaimedDir& dir, const Target& source, const Target& destination);

}  // namespace vizidu::host
