#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "host/prefix.h"

namespace vizidu::dispatch {

// The members of host.* requests, decoded into what host/ takes. Each reader
// takes the member as json::Member finds it (null when absent) and fails with
// the plain text a client sees; the handlers call them in the order the
// members are checked, so the first bad member is the one reported.

// The most bytes one host.write_atomic may carry.
inline constexpr size_t kMaxWriteBytes = 16777216;

// A non-empty NUL-free string, else "<label> is not a non-empty NUL-free string".
Result<std::string> readString(const json::Value* value, std::string_view label);

// The path of a query: non-empty, NUL-free and absolute.
Result<std::string> absolutePath(const json::Value* value);

// host.read's path, offset and length, checked in that order.
struct ReadParams {
  std::string path;
  int64_t offset;
  int64_t length;
};
Result<ReadParams> decodeRead(const json::Value& params);

// The bytes of a write's content_base64: a string of strict, canonical,
// padded standard Base64 decoding to at most kMaxWriteBytes. The empty string
// is valid. Failures, checked in this order: not a string, not Base64, too
// long, not canonical.
Result<std::string> decodeContent(const json::Value* value);

// The write prefix as the client wrote it, passing host::CheckWritePrefix.
Result<std::string> prefixPath(const json::Value* value);

// A mutation path member and its target below the checked prefix.
Result<host::Target> relativeTarget(std::string_view prefix, const json::Value* value);

}  // namespace vizidu::dispatch
