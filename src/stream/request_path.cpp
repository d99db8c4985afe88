/*
 * Tests for emptiness before reading path[0], and refuses NUL because a C string made from the
 * path would end there.
 */
#include "stream/request_path.h"

#include "stream/failure.h"

namespace vizidu::stream {

Result<void> CheckPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return Fail(Refused("path must be a non-empty absolute path"));
  if (path.find('\0') != std::string_view::npos) return Fail(Refused("path must not contain NUL"));
  return {};
}

}  // namespace vizidu::stream
