#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::host {

// The most bytes one host.write_atomic may carry.
inline constexpr size_t kMaxWriteBytes = 16777216;

// The bytes of a write's content_base64: a string of strict, canonical,
// padded standard Base64 decoding to at most kMaxWriteBytes. The empty string
// is valid. Failures, checked in this order: not a string, not Base64, too
// long, not canonical.
Result<std::string> decodeContent(const json::Value* value);

}  // namespace vizidu::host
