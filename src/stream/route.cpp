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

std::expected<RouteRequest, Failure> Server::validateRoute(const json::Value& request, bool record) {
  RouteRequest route = readRoute(request);
  if (!expectedNode_.empty()) {
    if (route.Node != expectedNode_) return std::unexpected(PermissionDenied());
    if (route.Environment.empty()) return std::unexpected(Refused("request requires an explicit environment"));
  }
  if (route.Target == "docker") return std::unexpected(Refused("docker target not wired yet"));
  if (route.Target != "host") return std::unexpected(Refused("unsupported stream target"));
  if (!route.Container.empty()) return std::unexpected(Refused("host route requires container=null"));
  if (record && !route.Environment.empty()) {
    if (std::optional<Failure> f = recordRoute(route)) return std::unexpected(*f);
  }
  return route;
}

std::optional<Failure> Server::recordRoute(const RouteRequest& route) {
  std::lock_guard<std::mutex> lock(envRoutesMu_);
  auto [it, added] = envRoutes_.try_emplace(route.Environment, route);
  if (added) return std::nullopt;
  if (it->second.Target != route.Target || it->second.Container != route.Container) return PermissionDenied();
  return std::nullopt;
}

}  // namespace vizidu::stream
