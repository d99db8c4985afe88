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

Failure eio(std::string message) { return Failure{"EIO", std::move(message)}; }
Failure denied() { return Failure{"EACCES", "permission denied"}; }

}  // namespace

std::expected<RouteRequest, Failure> Server::validateRoute(const json::Value& request, bool record) {
  RouteRequest route = readRoute(request);
  if (!expectedNode_.empty()) {
    if (route.Node != expectedNode_) return std::unexpected(denied());
    if (route.Environment.empty()) return std::unexpected(eio("request requires an explicit environment"));
  }
  if (route.Target == "docker") return std::unexpected(eio("docker target not wired yet"));
  if (route.Target != "host") return std::unexpected(eio("unsupported stream target"));
  if (!route.Container.empty()) return std::unexpected(eio("host route requires container=null"));
  if (record && !route.Environment.empty()) {
    if (std::optional<Failure> f = recordRoute(route)) return std::unexpected(*f);
  }
  return route;
}

std::optional<Failure> Server::recordRoute(const RouteRequest& route) {
  std::lock_guard<std::mutex> lock(envRoutesMu_);
  auto [it, added] = envRoutes_.try_emplace(route.Environment, route);
  if (added) return std::nullopt;
  if (it->second.Target != route.Target || it->second.Container != route.Container) return denied();
  return std::nullopt;
}

}  // namespace vizidu::stream
