#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "stream/server.h"

namespace vizidu::stream {

// The rules every requested path passes: absolute, and free of NUL bytes.
// Nothing else is checked or changed.
std::optional<Failure> CheckPath(std::string_view path);

// type, size, mtime_ns and mode of one entry.
json::Value Metadata(const struct stat& st);

}  // namespace vizidu::stream
