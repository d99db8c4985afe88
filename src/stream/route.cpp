/*
 * Reads the route from a request and checks it against the session's node and the one accepted
 * target. When recording is asked for, the first route of an environment is kept and later ones
 * are compared with it.
 */
#include "stream/control.h"
#include "stream/server.h"

namespace vizidu::stream {
namespace {

RouteRequest readRoute(const json::Value& request) {
  RouteRequest route;
  route.Node = StringMember(request, "node");
  route.Environment = StringMember(request, "environment");
  route.Target = StringMember(request, "target");
  if (route.Target.empty()) route.Target = "host";
  route.Container = StringMember(request, "container");
  return route;
}

}  // namespace

Result<void> Server::checkRoute(const json::Value& request, bool record) {
  RouteRequest route = readRoute(request);
  // An empty expectedNode_ skips the environment check too, so the environment may still be empty
  // at the recording step below.
  if (!expectedNode_.empty()) {
    if (route.Node != expectedNode_) return Fail(PermissionDenied());
    if (route.Environment.empty()) return Fail(Refused("request requires an explicit environment"));
  }
  if (route.Target == "docker") return Fail(Refused("docker target not wired yet"));
  if (route.Target != "host") return Fail(Refused("unsupported stream target"));
  if (!route.Container.empty()) return Fail(Refused("host route requires container=null"));
  if (record && !route.Environment.empty()) {
    return recordRoute(route);
  }
  return {};
}

Result<void> Server::recordRoute(const RouteRequest& route) {
  std::lock_guard<std::mutex> lock(envRoutesMu_);
  // try_emplace leaves an existing entry as it is. One lock covers insert and compare, so of two
  // simultaneous first OPENs one sets the route.
  auto [it, added] = envRoutes_.try_emplace(route.Environment, route);
  if (added) return {};
  if (it->second.Target != route.Target || it->second.Container != route.Container) return Fail(PermissionDenied());
  return {};
}

}  // namespace vizidu::stream
