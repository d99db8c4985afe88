#pragma once

#include <string_view>

#include "base/error.h"

namespace vizidu::stream {

// The rules every requested path passes: absolute, and free of NUL bytes.
// Nothing else is checked or changed.
Result<void> CheckPath(std::string_view path);

}  // namespace vizidu::stream
