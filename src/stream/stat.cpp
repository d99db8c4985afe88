/*
 * Answers STAT from lstat, so a symbolic link is described itself, not its target. CheckPath comes
 * first, since an embedded NUL would make c_str() name a shorter path.
 */
#include <errno.h>
#include <sys/stat.h>

#include "stream/control.h"
#include "stream/metadata.h"
#include "stream/reply.h"
#include "stream/request_path.h"

namespace vizidu::stream {
void Server::handleStat(const json::Value& request, Reply& reply) {
  std::string path = StringMember(request, "path");
  if (Result<void> checked = CheckPath(path); !checked) return reply.fail(checked.error());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return reply.fail(Error::path("lstat", path, errno));
  reply.control(kStatOk, Metadata(st));
}

}  // namespace vizidu::stream
