#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "envsession/manager.h"
#include "inventory/inventory.h"

namespace vizidu::dispatch {

inline constexpr std::string_view kDaemonVersion = "0.13.0";

// Answers whether the requester has gone away. Consulted, never stored.
using CancelProbe = std::function<bool()>;

// The one dispatcher of a daemon. The inventory is read-only; every other
// member guards itself (see each member's note), so any number of
// connection threads may call Dispatch at once.
class RpcDispatcher {
 public:
  explicit RpcDispatcher(inventory::Inventory inventory);
  RpcDispatcher(const RpcDispatcher&) = delete;
  RpcDispatcher& operator=(const RpcDispatcher&) = delete;

  // Routes one request by its exact method name.
  Result<json::Value> Dispatch(std::string_view method, const json::Value& params, const CancelProbe& probe);

  const inventory::Inventory& Inventory() const { return inventory_; }
  // The environment sessions; the manager locks itself.
  envsession::Manager& Sessions() { return sessions_; }

  // Method handlers; each takes the request's params object.
  Result<json::Value> Ping(const json::Value& params, const CancelProbe& probe);
  // node.info: the node, its disk space, the selected runtime (a docker
  // container is inspected afresh) and the selected environments.
  Result<json::Value> NodeInfo(const json::Value& params, const CancelProbe& probe);
  // env.open, env.close, env.status: the environment sessions in Sessions().
  Result<json::Value> EnvOpen(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> EnvClose(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> EnvStatus(const json::Value& params, const CancelProbe& probe);

 private:
  const inventory::Inventory inventory_;
  envsession::Manager sessions_;
};

}  // namespace vizidu::dispatch
