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
Result<UniqueFd> openRegular(const std::string& path, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Error::path("open", path, errno));
  if (::fstat(fd.get(), st) != 0) return Fail(Error::path("stat", path, errno));
  if (S_ISDIR(st->st_mode)) return Fail(IsADirectory());
  if (!S_ISREG(st->st_mode)) return Fail(NotARegularFile());
  // Reads of a regular file should block as usual on every file system.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void Server::handleOpen(const json::Value& request, Reply& reply) {
  std::string path = StringMember(request, "path");
  if (Result<void> checked = CheckPath(path); !checked) return reply.fail(checked.error());
  struct stat st;
  Result<UniqueFd> fd = openRegular(path, &st);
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
