#include <errno.h>
#include <sys/stat.h>

#include "stream/control.h"
#include "stream/metadata.h"
#include "stream/reply.h"
#include "stream/request_path.h"

namespace vizidu::stream {
void Server::handleStat(const json::Value& request, Reply& reply) {
  std::expected<RouteRequest, Failure> route = validateRoute(request, false);
  if (!route) return reply.fail(route.error());
  std::string path = StringMember(request, "path");
  if (std::optional<Failure> f = CheckPath(path)) return reply.fail(*f);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return reply.fail(FailureOf(Error::path("lstat", path, errno)));
  reply.control(kStatOk, Metadata(st));
}

}  // namespace vizidu::stream
