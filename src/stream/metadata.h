#pragma once

#include <sys/stat.h>

#include "base/json.h"

namespace vizidu::stream {

// type, size, mtime_ns and mode of one entry.
json::Value Metadata(const struct stat& st);

}  // namespace vizidu::stream
