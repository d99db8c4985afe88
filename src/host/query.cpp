#include "host/query.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/mode.h"
#include "base/path.h"

namespace vizidu::host {
namespace {

// A whole number within the signed 64-bit range, from a JSON number. Request
// numbers are doubles; integers built in-process are accepted as they are.
std::optional<int64_t> wholeNumber(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (!v->is_number_float()) return std::nullopt;
  double d = v->get<double>();
  // 2^63 is exact as a double; every double below it converts exactly.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// The names in the directory, without "." and "..".
Result<std::vector<std::string>> readNames(const std::string& dir) {
  Result<Directory> d = Directory::Open(dir);
  if (!d) return Fail(d.error());
  return d->Names();
}

}  // namespace

Result<std::string> absolutePath(const json::Value* value) {
  const std::string* p = value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
  if (p == nullptr || p->empty() || p->find('\0') != std::string::npos) {
    return Fail(Error::plain("host file path must be a non-empty NUL-free string"));
  }
  if ((*p)[0] != '/') return Fail(Error::plain("host file path must be absolute"));
  return *p;
}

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

Result<json::Value> Stat(const json::Value* value) {
  Result<std::string> p = absolutePath(value);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return Fail(Error::path("lstat", *p, errno));
  return metadata(*p, st);
}

Result<json::Value> List(const json::Value* value) {
  Result<std::string> p = absolutePath(value);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return Fail(Error::path("lstat", *p, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::plain("host path is not a directory: " + *p));
  Result<std::vector<std::string>> names = readNames(*p);
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());  // std::string compares bytes as unsigned
  json::Value entries = json::Value::array();
  for (const std::string& name : *names) {
    std::string entryPath = path::Join({*p, name});
    if (::lstat(entryPath.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished since the directory was read
      return Fail(Error::path("lstat", entryPath, errno));
    }
    entries.push_back(metadata(entryPath, st, name));
  }
  json::Value out = json::Value::object();
  out["path"] = *p;
  out["entries"] = std::move(entries);
  return out;
}

Result<OpenRange> OpenReadRange(const json::Value* pathValue, const json::Value* offsetValue,
                                const json::Value* lengthValue) {
  Result<std::string> p = absolutePath(pathValue);
  if (!p) return Fail(p.error());
  std::optional<int64_t> offset = wholeNumber(offsetValue);
  if (!offset || *offset < 0) return Fail(Error::plain("host read offset must be a non-negative integer"));
  std::optional<int64_t> length = wholeNumber(lengthValue);
  if (!length || *length < 1 || *length > kMaxReadLength) {
    return Fail(Error::plain("host read length must be between 1 and " + std::to_string(kMaxReadLength)));
  }
  // Non-blocking, so a named pipe without a writer cannot hold the request;
  // it is refused as not regular right after.
  UniqueFd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Error::path("open", *p, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::path("stat", *p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::plain("host path is not a regular file: " + *p));
  // Positioned before anything is read: a position the file system cannot
  // take (ext4 refuses from 2^44 on) is its own error, where a read there
  // would simply report the end of the file.
  if (::lseek(fd.get(), static_cast<off_t>(*offset), SEEK_SET) < 0) return Fail(Error::path("seek", *p, errno));
  return OpenRange{std::move(fd), std::move(*p), *offset, *length, static_cast<int64_t>(st.st_size)};
}

Result<json::Value> ReadRange(const json::Value* pathValue, const json::Value* offsetValue,
                              const json::Value* lengthValue) {
  Result<OpenRange> range = OpenReadRange(pathValue, offsetValue, lengthValue);
  if (!range) return Fail(range.error());
  // Held as bytes: the response writer encodes them as Base64 straight into
  // the response line.
  std::vector<std::uint8_t> buf(static_cast<size_t>(range->length));
  ssize_t n =
      RetryEintr([&] { return ::pread(range->fd.get(), buf.data(), buf.size(), static_cast<off_t>(range->offset)); });
  if (n < 0) return Fail(Error::path("read", range->path, errno));
  if (n == 0) return Fail(Error::plain("EOF"));
  buf.resize(static_cast<size_t>(n));

  json::Value out = json::Value::object();
  out["path"] = range->path;
  out["offset"] = range->offset;
  out["length"] = static_cast<int64_t>(n);
  out["eof"] = range->offset + n >= range->size;
  out["content_base64"] = json::Value::binary(std::move(buf));
  return out;
}

}  // namespace vizidu::host
