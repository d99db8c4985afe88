#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "base/fd.h"
#include "stream/control.h"
#include "stream/metadata.h"
#include "stream/reply.h"
#include "stream/request_path.h"

namespace vizidu::stream {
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

}  // namespace

void Server::handleOpen(const json::Value& request, Reply& reply) {
  std::expected<RouteRequest, Failure> route = validateRoute(request, true);
  if (!route) return reply.fail(route.error());
  std::string path = StringMember(request, "path");
  if (std::optional<Failure> f = CheckPath(path)) return reply.fail(*f);
  struct stat st;
  std::expected<UniqueFd, Failure> fd = openRegular(path, &st);
  if (!fd) return reply.fail(fd.error());
  auto entry = std::make_shared<HandleEntry>();
  entry->descriptor = std::move(*fd);
  entry->path = path;
  uint64_t number = addHandle(std::move(entry));
  json::Value answer = Metadata(st);
  answer.erase("type");
  answer["handle"] = number;
  reply.control(kOpenOk, answer);
}

}  // namespace vizidu::stream
