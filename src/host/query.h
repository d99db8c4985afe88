#pragma once

#include <functional>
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

// A host.read with its file open and positioned; fails as the request fails
// before reading. Never waits on a named pipe.
struct OpenRange {
  UniqueFd fd;
  std::string path;  // as the answer names it
  int64_t offset;
  int64_t length;
  int64_t size;  // of the file when opened: the answer's eof compares with it
};
Result<OpenRange> OpenReadRange(const std::string& path, int64_t offset, int64_t length);

// host.read's one read of at most length bytes at offset, made piece by
// piece so that no buffer of the whole range is needed: take gets each piece
// as it is read, with whether another may follow, and stops the read by
// returning false. A piece shorter than asked ends the read, as it would end
// one read of the whole length: the end of the file, a file that gives short
// reads (most of /proc), or an error after some bytes. The count of bytes
// read; fails only when nothing was read, with the read's error, or "EOF" at
// or past the end of the file.
using PieceSink = std::function<bool(std::string_view bytes, bool more)>;
Result<int64_t> ReadPieces(const OpenRange& range, size_t piece, const PieceSink& take);

}  // namespace vizidu::host
