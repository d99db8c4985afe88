#include "stream/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "base/fd.h"
#include "base/mode.h"
#include "stream/control.h"
#include "stream/reply.h"

namespace vizidu::stream {

std::optional<Failure> CheckPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return Refused("path must be a non-empty absolute path");
  if (path.find('\0') != std::string_view::npos) return Refused("path must not contain NUL");
  return std::nullopt;
}

json::Value Metadata(const struct stat& st) {
  uint32_t mode = ModeWord(st);
  json::Value v = json::Value::object();
  v["type"] = ModeTypeName(mode);
  v["size"] = static_cast<int64_t>(st.st_size);
  v["mtime_ns"] = MtimeNs(st);
  v["mode"] = mode;
  return v;
}

namespace {

// Opens a regular file for reading. Never blocks on a named pipe or a device:
// the open does not wait for a writer, and anything but a regular file is
// refused once its type is known.
std::expected<UniqueFd, Failure> openRegular(const std::string& path, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(FailureOf(Error::path("open", path, errno)));
  if (::fstat(fd.get(), st) != 0) return std::unexpected(FailureOf(Error::path("stat", path, errno)));
  if (S_ISDIR(st->st_mode)) return std::unexpected(IsADirectory());
  if (!S_ISREG(st->st_mode)) return std::unexpected(NotARegularFile());
  // Reads of a regular file should block as usual on every file system.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A READ's checked numbers.
struct ReadRange {
  int64_t offset;
  int64_t length;
};

std::expected<ReadRange, Failure> readRange(const json::Value& request) {
  int64_t length = TruncInt64(AsFloat(request, "length"));
  if (length < 1 || length > static_cast<int64_t>(kMaxReadLength)) {
    return std::unexpected(ReadLengthOutOfRange());
  }
  int64_t offset = TruncInt64(AsFloat(request, "offset"));
  if (offset < 0) return std::unexpected(Refused("read offset must be a non-negative integer"));
  return ReadRange{offset, length};
}

// The bytes of the range, spliced when the output can take them that way,
// else read into memory; or the failure to answer.
std::expected<std::unique_ptr<ReadData>, Failure> readRangeData(const HandleEntry& entry, ReadRange range,
                                                                bool splice) {
  int fd = entry.descriptor.get();
  auto offset = static_cast<off_t>(range.offset);
  auto length = static_cast<size_t>(range.length);
  std::unique_ptr<ReadData> data = splice ? ReadData::Splice(fd, offset, length) : nullptr;
  if (!data) {
    Result<std::unique_ptr<ReadData>> read = ReadData::Pread(fd, offset, length);
    if (!read) return std::unexpected(FailureOf(Error::path("read", entry.path, read.error())));
    data = std::move(*read);
  }
  if (data->size() == 0) return std::unexpected(Refused(std::string(kEndOfInput)));
  return data;
}

// Whether the read reached the end of the file as it is now.
std::expected<bool, Failure> readReachedEnd(const HandleEntry& entry, ReadRange range, size_t count) {
  struct stat st;
  if (::fstat(entry.descriptor.get(), &st) != 0) {
    return std::unexpected(FailureOf(Error::path("stat", entry.path, errno)));
  }
  return range.offset + static_cast<int64_t>(count) >= st.st_size;
}

}  // namespace

void Server::handleOpen(const Frame& frame, Reply& reply) {
  Result<json::Value> request = DecodeControl(frame);
  if (!request) return reply.fail(Refused(request.error().text()));
  std::expected<RouteRequest, Failure> route = validateRoute(*request, true);
  if (!route) return reply.fail(route.error());
  std::string path = StringMember(*request, "path");
  if (std::optional<Failure> f = CheckPath(path)) return reply.fail(*f);
  struct stat st;
  std::expected<UniqueFd, Failure> fd = openRegular(path, &st);
  if (!fd) return reply.fail(fd.error());
  auto entry = std::make_shared<HandleEntry>();
  entry->descriptor = std::move(*fd);
  entry->path = path;
  entry->route = std::move(*route);
  uint64_t number = addHandle(std::move(entry));
  json::Value answer = Metadata(st);
  answer.erase("type");
  answer["handle"] = number;
  reply.control(kOpenOk, answer);
}

void Server::handleRead(const Frame& frame, Reply& reply) {
  Result<json::Value> request = DecodeControl(frame);
  if (!request) return reply.fail(Refused(request.error().text()));
  std::shared_ptr<HandleEntry> entry = getHandle(TruncHandle(AsFloat(*request, "handle")));
  if (!entry) return reply.fail(UnknownHandle());
  std::expected<ReadRange, Failure> range = readRange(*request);
  if (!range) return reply.fail(range.error());
  std::expected<std::unique_ptr<ReadData>, Failure> data = readRangeData(*entry, *range, spliceOutput_);
  if (!data) return reply.fail(data.error());
  std::expected<bool, Failure> end = readReachedEnd(*entry, *range, (*data)->size());
  entry.reset();  // a CLOSE that came meanwhile may now release the descriptor
  if (!end) return reply.fail(end.error());
  reply.data(**data, *end);
}

void Server::handleStat(const Frame& frame, Reply& reply) {
  Result<json::Value> request = DecodeControl(frame);
  if (!request) return reply.fail(Refused(request.error().text()));
  std::expected<RouteRequest, Failure> route = validateRoute(*request, false);
  if (!route) return reply.fail(route.error());
  std::string path = StringMember(*request, "path");
  if (std::optional<Failure> f = CheckPath(path)) return reply.fail(*f);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return reply.fail(FailureOf(Error::path("lstat", path, errno)));
  reply.control(kStatOk, Metadata(st));
}

void Server::handleClose(const Frame& frame, Reply& reply) {
  Result<json::Value> request = DecodeControl(frame);
  if (!request) return reply.fail(Refused(request.error().text()));
  uint64_t number = TruncHandle(AsFloat(*request, "handle"));
  std::shared_ptr<HandleEntry> entry = removeHandle(number);
  if (!entry) return reply.fail(UnknownHandle());
  entry.reset();  // closes now, or when the last READ using it finishes
  json::Value answer = json::Value::object();
  answer["handle"] = number;
  reply.control(kCloseOk, answer);
}

}  // namespace vizidu::stream
