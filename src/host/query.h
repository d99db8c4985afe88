#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"

namespace vizidu::host {

// Read-only views of the node's file system. Paths are used exactly as the
// client wrote them: not cleaned, not resolved, not confined. The caller has
// checked the request: every path is absolute and NUL-free, every offset is
// not negative, every length is between 1 and kMaxReadLength. Every function
// here is stateless and thread-safe.

// The most bytes one host.read returns.
inline constexpr int64_t kMaxReadLength = 16777216;

// {path, type, size, mtime_ns, mode} and, for listing entries, name. Sizes
// and times are stored as exact 64-bit integers.
json::Value metadata(std::string_view path, const struct stat& info, std::string_view name = {});

// host.stat: the metadata of the path itself (a final link is not followed).
Result<json::Value> Stat(const std::string& path);

// host.list: {path, entries} with entries in byte order of their names.
Result<json::Value> List(const std::string& path);

// host.read: {path, offset, length, eof, content_base64}; one read of at
// most length bytes at offset. Never waits on a named pipe. content_base64
// holds the bytes as a binary value, which the JSON writer emits as Base64.
Result<json::Value> ReadRange(const std::string& path, int64_t offset, int64_t length);

// A host.read with its file open, for answering it piece by piece; fails as
// ReadRange fails before reading.
struct OpenRange {
  UniqueFd fd;
  std::string path;  // as the answer names it
  int64_t offset;
  int64_t length;
  int64_t size;  // of the file when opened: the answer's eof compares with it
};
Result<OpenRange> OpenReadRange(const std::string& path, int64_t offset, int64_t length);

}  // namespace vizidu::host
