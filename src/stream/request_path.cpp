#include "stream/request_path.h"

namespace vizidu::stream {

std::optional<Failure> CheckPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return Refused("path must be a non-empty absolute path");
  if (path.find('\0') != std::string_view::npos) return Refused("path must not contain NUL");
  return std::nullopt;
}

}  // namespace vizidu::stream
