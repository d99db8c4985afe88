#pragma once

#include <optional>
#include <string_view>

#include "stream/failure.h"

namespace vizidu::stream {

// The rules every requested path passes: absolute, and free of NUL bytes.
// Nothing else is checked or changed.
std::optional<Failure> CheckPath(std::string_view path);

}  // namespace vizidu::stream
