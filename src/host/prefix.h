#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"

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

// A non-empty NUL-free string, else "<label> is not a non-empty NUL-free string".
Result<std::string> readString(const json::Value* value, std::string_view label);

// The write prefix as the client wrote it: "/tmp/" plus a name matching
// zelvo-vfs-write-poc-[A-Za-z0-9][A-Za-z0-9.-]{0,63}; anything else is EROFS.
Result<std::string> prefixPath(const json::Value* value);

// The marker's content: the hex SHA-256 of the capability and a line feed.
std::string markerDigest(std::string_view capability);

// The components of a mutation path below the prefix. EROFS unless the path
// is prefix + "/" + one or more components that are none of "", "." and
// "..", and is not the marker itself.
Result<std::vector<std::string>> relativeTarget(const json::Value* prefix, const json::Value* path);
// The same below a prefix prefixPath has already accepted.
Result<std::vector<std::string>> relativeTarget(const std::string& checkedPrefix, const json::Value* path);

// A claimed prefix directory: opened without following links, owned by the
// daemon's user, mode 0700, holding the marker of the request's capability.
struct ClaimedDir {
  UniqueFd fd;
  std::string path;  // root joined with the prefix name; errors name paths below it
};

// prefix is the write prefix as prefixPath accepted it.
using ClaimedAction = std::function<Result<json::Value>(const std::string& prefix, const ClaimedDir& dir)>;

// Validates the prefix and capability, creates and claims the directory under
// root if it is new and empty, verifies the claim otherwise, and runs action.
// The claim is exclusive: the marker appears whole or not at all, and a
// concurrent claimant verifies the marker it lost to.
Result<json::Value> claimedPrefix(const std::string& root, const json::Value* prefix, const json::Value* capability,
                                  const ClaimedAction& action);

}  // namespace vizidu::host
