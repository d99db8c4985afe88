#include "host/query.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/mode.h"
#include "base/path.h"

namespace vizidu::host {
namespace {

// The names in the directory, without "." and "..".
Result<std::vector<std::string>> readNames(const std::string& dir) {
  Result<Directory> d = Directory::Open(dir);
  if (!d) return Fail(d.error());
  return d->Names();
}

}  // namespace

json::Value metadata(std::string_view path, const struct stat& info, std::string_view name) {
  const uint32_t mode = ModeWord(info);
  const char* type = ModeTypeName(mode);
  json::Value out = json::Value::object();
  out["path"] = path;
  out["type"] = type;
  out["size"] = std::string_view(type) == "file" ? static_cast<int64_t>(info.st_size) : int64_t{0};
  out["mtime_ns"] = MtimeNs(info);
  out["mode"] = mode;
  if (!name.empty()) out["name"] = name;
  return out;
}

Result<json::Value> Stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::path("lstat", path, errno));
  return metadata(path, st);
}

Result<json::Value> List(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::path("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::plain("host path is not a directory: " + path));
  Result<std::vector<std::string>> names = readNames(path);
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());  // std::string compares bytes as unsigned
  json::Value entries = json::Value::array();
  for (const std::string& name : *names) {
    std::string entryPath = path::Join({path, name});
    if (::lstat(entryPath.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished since the directory was read
      return Fail(Error::path("lstat", entryPath, errno));
    }
    entries.push_back(metadata(entryPath, st, name));
  }
  json::Value out = json::Value::object();
  out["path"] = path;
  out["entries"] = std::move(entries);
  return out;
}

Result<OpenRange> OpenReadRange(const std::string& path, int64_t offset, int64_t length) {
  // Non-blocking, so a named pipe without a writer cannot hold the request;
  // it is refused as not regular right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Error::path("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::path("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::plain("host path is not a regular file: " + path));
  // Positioned before anything is read: a position the file system cannot
  // take (ext4 refuses from 2^44 on) is its own error, where a read there
  // would simply report the end of the file.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(Error::path("seek", path, errno));
  return OpenRange{std::move(fd), path, offset, length, static_cast<int64_t>(st.st_size)};
}

Result<int64_t> ReadPieces(const OpenRange& range, size_t piece, const PieceSink& take) {
  const size_t length = static_cast<size_t>(range.length);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[std::min(piece, length)]);
  if (!buf) return Fail(Error::plain("out of memory"));
  size_t total = 0;
  for (;;) {
    const size_t want = std::min(piece, length - total);
    const off_t at = static_cast<off_t>(range.offset + static_cast<int64_t>(total));
    ssize_t n = RetryEintr([&] { return ::pread(range.fd.get(), buf.get(), want, at); });
    if (n <= 0) {
      if (total > 0) break;  // the bytes already read are the answer
      if (n < 0) return Fail(Error::path("read", range.path, errno));
      return Fail(Error::plain("EOF"));
    }
    total += static_cast<size_t>(n);
    const bool more = static_cast<size_t>(n) == want && total < length;
    if (!take(std::string_view(buf.get(), static_cast<size_t>(n)), more) || !more) break;
  }
  return static_cast<int64_t>(total);
}

}  // namespace vizidu::host
