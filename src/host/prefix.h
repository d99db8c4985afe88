#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::host {

// Write prefixes: directories directly under the temporary root, named by the
// client as "/tmp/" + a fixed pattern, each bound by its marker file to the
// SHA-256 digest of the first capability that claimed it.

// The zelvo-* names of prefixes, markers and temporary files are part of the
// wire: clients name prefixes so and know the marker. Keep them.
inline constexpr std::string_view kMarkerName = ".zelvo-vfs-capability";

// "/private/tmp" when a status query on it succeeds, else "/tmp". The daemon
// asks once at start and keeps the answer for its lifetime.
std::string DetectTemporaryRoot();

// A write prefix as the client wrote it passes when it is "/tmp/" plus a name
// matching zelvo-vfs-write-poc-[A-Za-z0-9][A-Za-z0-9.-]{0,63}; anything else
// is EROFS.
Result<void> CheckWritePrefix(std::string_view prefix);

// The marker's content: the hex SHA-256 of the capability and a line feed.
std::string markerDigest(std::string_view capability);

// A mutation's target below a checked prefix: the path as the request has it
// and its components below the prefix.
struct Target {
  std::string path;
  std::vector<std::string> parts;
};

// EROFS unless path is prefix + "/" + one or more components that are none
// of "", "." and "..", and is not the marker itself. prefix has passed
// CheckWritePrefix; path is NUL-free.
Result<Target> RelativeTarget(std::string_view prefix, std::string path);

// A claimed prefix directory: opened without following links, owned by the
// daemon's user, mode 0700, holding the marker of the request's capability.
struct ClaimedDir {
  UniqueFd fd;
  std::string path;  // root joined with the prefix name; errors name paths below it
};

// Creates and claims the directory of prefix (which has passed
// CheckWritePrefix) under root if it is new and empty, and verifies the claim
// otherwise. The claim is exclusive: the marker appears whole or not at all,
// and a concurrent claimant verifies the marker it lost to.
Result<ClaimedDir> ClaimedPrefix(const std::string& root, std::string_view prefix, std::string_view capability);

}  // namespace vizidu::host
